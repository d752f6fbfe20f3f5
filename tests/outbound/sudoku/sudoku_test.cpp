// Sudoku entries: the record and its mask block as written, the checks in
// order, the merged mask, the padding defaults and the tunnel's host.
#include <gtest/gtest.h>

#include <string>

#include "outbound/entry_fixture.hpp"
#include "outbound/options/build_context_fixture.hpp"
#include "outbound/sudoku/construct.hpp"
#include "support/hex.hpp"

namespace vexa::outbound::sudoku {
namespace {

using options::block_test::Context;

// Left without its closing brace so that more keys can be appended, as the http-mask-tls check at
// the end of ReadsEntries does.
const std::string kEntry = "{name: a, server: s, port: 443, key: k";

TEST(SudokuRecord, ReadsEntries) {
  using Case = entry_test::RecordCase<SudokuOption>;
  // A case that opens with a brace is a whole entry, which is how it can lack a field that kEntry
  // has; the others add keys to kEntry. The function makes the edits expected on the base record,
  // and nullptr stands where an error is expected instead.
  const Case cases[] = {
      {"", [](SudokuOption&) {}},
      {"{server: s, port: 1, key: k}", nullptr, "missing field `name`"},
      {"{name: a, key: k}", nullptr, "missing field `server`"},
      {"{name: a, server: s, port: 1}", nullptr, "missing field `key`"},
      {"{name: ~, server: s, port: ~, key: k}",
       [](SudokuOption& o) {
         // A null still counts as the field being present: name and port become empty and 0 rather
         // than missing, and refusing port 0 is left to prepare_sudoku.
         o.name = "";
         o.port = 0;
       }},
      {"{name: a, server: s, port: '8443', key: k}", [](SudokuOption& o) { o.port = 8443; }},
      // The switches and bounds take their own YAML kind only.
      {"http-mask: 'true'", nullptr, "invalid type: string \"true\", expected a boolean"},
      {"enable-pure-downlink: 1", nullptr, "invalid type: integer `1`, expected a boolean"},
      {"http-mask: false, enable-pure-downlink: ~, http-mask-tls: 1",
       [](SudokuOption& o) {
         // http-mask-tls takes the integer 1 as true, though enable-pure-downlink refuses the same
         // value just above. The null leaves enable-pure-downlink at its default.
         o.http_mask = false;
         o.http_mask_tls = true;
       }},
      {"padding-min: 10, padding-max: -5",
       [](SudokuOption& o) {
         // Reading checks only that the bounds fit an i32, so -5 is kept as written. The range of
         // 0 to 100 is enforced later, in prepare_sudoku.
         o.padding_min = 10;
         o.padding_max = -5;
       }},
      {"padding-min: '10'", nullptr, "invalid type: string \"10\", expected i32"},
      {"padding-max: 1.5", nullptr, "invalid type: floating point `1.5`, expected i32"},
      {"padding-min: 2147483648", nullptr, "invalid value: integer `2147483648`, expected i32"},
      {"padding-max: ~", [](SudokuOption&) {}},
      // The block: null is none, a mapping the defaults and what it names.
      {"httpmask: ~, custom-tables: ~", [](SudokuOption&) {}},
      {"httpmask: {}", [](SudokuOption& o) { o.httpmask = SudokuHttpMaskOptions{}; }},
      {"httpmask: [1]", nullptr, "invalid type: sequence, expected struct SudokuHttpMaskOptions"},
      {"http-mask: false, HttpMask: {DISABLE: true, Path_Root: r, other: [1], tls: ~}",
       [](SudokuOption& o) {
         // Keys match whatever their case and with _ for -, in the block as at the top level. The
         // unknown key is skipped, and the null tls stays at its default.
         o.http_mask = false;
         o.httpmask = SudokuHttpMaskOptions{.disable = true, .path_root = "r"};
       }},
      {"HTTP_MASK_HOST: h, http-mask-multiplex: 1, custom-tables: [t1, t2], interface-name: eth0",
       [](SudokuOption& o) {
         o.http_mask_host = "h";
         // The integer is kept as text. Whether "1" names a multiplex mode is not decided while
         // reading.
         o.http_mask_multiplex = "1";
         o.custom_tables = {"t1", "t2"};
         o.basic.interface_name = "eth0";
       }},
  };
  entry_test::check_record_cases<SudokuOption>(
      kEntry, SudokuOption{.name = "a", .server = "s", .port = 443, .key = "k"}, cases);
  // Here yes arrives as a string, not a boolean, and is refused even though the integer 1 passes
  // for this key.
  const auto weak_tls = entry_test::read_entry<SudokuOption>(kEntry + ", http-mask-tls: yes}");
  ASSERT_FALSE(weak_tls.has_value());
  EXPECT_EQ(weak_tls.error().reason(), "expected type 'bool', got unconvertible type 'string'");
}

// Lays the keys over four valid ones, so a case can replace the server or key as well as add to
// them. A record that can't be read is turned into the same error type as a refused setting, so
// callers compare one message either way. With keep false, a valid entry ends in the "not built
// yet" error instead of returning its settings.
base::Result<SudokuSettings> prepare(const std::string& keys, bool keep = true) {
  auto record = entry_test::read_entry<SudokuOption>(
      entry_test::entry_over({"name: a", "server: s", "port: 443", "key: k"}, keys));
  if (!record) return base::fail(base::BaseError::message(record.error().reason()));
  const Context ctx("sudoku", keep);
  return prepare_sudoku(std::move(*record), ctx.ctx);
}

TEST(SudokuSettings, RefusesInOrder) {
  // Several rows hold two faults and expect only the one checked first, so moving a check changes
  // the message. Server, port and key come first, then mask mode, path root, multiplex, AEAD
  // method and padding. Mode and multiplex are trimmed and lowercased before they are checked and
  // quoted, so ' Bogus ' is reported as bogus; the AEAD method is not, so AES-128-GCM is refused.
  const entry_test::EntryRefusal cases[] = {
      {"server: '', port: 0, key: ''", "server is required"},
      {"port: 0, key: ''", "invalid port: 0"},
      {"key: '', aead-method: nope", "key is required"},
      {"http-mask-mode: ' Bogus ', path-root: a/b",
       "invalid http-mask-mode: bogus, must be one of: legacy, stream, poll, auto, ws"},
      {"httpmask: {mode: nope}", "invalid http-mask-mode: nope, must be one of: legacy, stream, poll, auto, ws"},
      {"path-root: a/b, http-mask-multiplex: nope", "invalid http-mask-path-root: must be a single path segment"},
      {"path-root: /a/b/", "invalid http-mask-path-root: must be a single path segment"},
      {"path-root: 'a b'", "invalid http-mask-path-root: contains invalid character  "},
      {"httpmask: {path-root: 'x.y'}", "invalid http-mask-path-root: contains invalid character ."},
      {"http-mask-multiplex: ' NOPE', aead-method: x",
       "invalid http-mask-multiplex: nope, must be one of: off, auto, on"},
      {"aead-method: AES-128-GCM, padding-min: 101",
       "invalid aead-method: AES-128-GCM, must be one of: aes-128-gcm, chacha20-poly1305, none"},
      // Bounds are checked only past the defaults: 101 alone moves the
      // maximum along and still fails as a minimum.
      {"padding-min: 101", "padding-min must be between 0 and 100, got 101"},
      {"padding-min: -1", "padding-min must be between 0 and 100, got -1"},
      {"padding-max: 101, padding-min: 0", "padding-max must be between 0 and 100, got 101"},
      {"padding-min: 50, padding-max: 40", "padding-max (40) must be >= padding-min (50)"},
      {"aead-method: none, enable-pure-downlink: false", "bandwidth optimized downlink requires AEAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const auto s = prepare(c.entry);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), c.error);
  }
  // A right entry reaches the tables not built yet, at the entry's type.
  EXPECT_EQ(prepare("aead-method: none", false).error().message(),
            "sudoku: outbound not built yet (Sudoku tables, SSH keys)");
  // The same two outcomes reached from a whole entry with its type, which shows that the type
  // leads to these checks and that their messages come through unchanged.
  const entry_test::EntryRefusal dispatched[] = {
      {"{name: a, type: sudoku, server: s, port: 1, key: k}",
       "sudoku: outbound not built yet (Sudoku tables, SSH keys)"},
      {"{name: a, type: sudoku, server: s, port: 1, key: k, padding-min: 101}",
       "padding-min must be between 0 and 100, got 101"},
  };
  entry_test::expect_refusals(dispatched);
}

TEST(SudokuSettings, PaddingAndCipherDefaults) {
  struct Case {
    std::string keys;
    std::int64_t min, max;
  };
  // The defaults are 10 and 30. When only one bound is given, the other moves just far enough to
  // keep the minimum within the maximum: a maximum of 5 pulls the minimum down to 5, a minimum of
  // 50 pushes the maximum up to 50, and a maximum of 20 leaves the 10 alone. Two given bounds are
  // never adjusted, which is why 50 with 40 is refused above. A written 0 is a value, not a
  // request for the default.
  const Case cases[] = {
      {"", 10, 30},
      {"padding-max: 5", 5, 5},
      {"padding-max: 20", 10, 20},
      {"padding-min: 50", 50, 50},
      {"padding-min: 20", 20, 30},
      {"padding-min: 0, padding-max: 0", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    const auto s = prepare(c.keys);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(s->client.padding_min, c.min);
    EXPECT_EQ(s->client.padding_max, c.max);
  }
  // The method none is accepted only because enable-pure-downlink defaults to true; RefusesInOrder
  // shows it refused with false. The IPv6 server is given bare and gets its brackets when joined
  // with the port.
  const auto s = prepare("server: '2001:db8::1', aead-method: none, routing-mark: 7");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->base.kind, AdapterType::Sudoku);
  EXPECT_EQ(s->base.addr, "[2001:db8::1]:443");
  EXPECT_EQ(s->base.routing_mark, 7u);
  EXPECT_EQ(s->client.aead_method, "none");
  EXPECT_EQ(s->client.client_parameter, 23);
  EXPECT_TRUE(s->client.pure_downlink);
  EXPECT_EQ(prepare("")->client.aead_method, "chacha20-poly1305");
}

// The flat keys and the block merged, then the mask they choose: none, the
// legacy one inside the client, or a tunnel.
TEST(SudokuSettings, MaskFromFlatKeysAndBlock) {
  // With no mode given the mask is the legacy one, whose endpoint is the server and port whatever
  // http-mask-host says. The path root loses its spaces and outer slashes, leaving api; an inner
  // slash, as in /a/b/, is refused.
  const auto legacy = prepare("path-root: ' /api/ ', http-mask-host: ignored");
  ASSERT_TRUE(legacy.has_value()) << legacy.error().message();
  EXPECT_FALSE(legacy->tunnel.has_value());
  EXPECT_EQ(legacy->client.mask_disabled, false);
  EXPECT_EQ(legacy->client.mask_endpoint, "s:443");
  EXPECT_EQ(legacy->client.mask_mode, "legacy");
  EXPECT_EQ(legacy->client.mask_path_root, "api");

  struct Case {
    std::string keys;
    bool client_mask;  // the legacy mask is on
    std::optional<SudokuTunnel> tunnel;
    // Only on sets this: the ' On ' row expects true, while the Auto row keeps false.
    bool multiplex = false;
  };
  // Derived from the key k that prepare puts in each entry, so the expected tunnels carry the same
  // value.
  const auto key = proto::sudoku::httpmask_auth_key("k");
  // A tunnel's host falls back to the server and port, s:443. A given host keeps a port such as
  // 8080 but loses :80, with or without TLS, so [::1]:80 becomes [::1]. The last field is the host
  // name without a port and is filled only when TLS is on.
  const Case cases[] = {
      {"http-mask: true, http-mask-mode: LEGACY", true, std::nullopt},
      {"http-mask: false, http-mask-mode: stream", false, std::nullopt},
      {"httpmask: {disable: true}", false, std::nullopt},
      // The block turns the flat switch back on.
      {"http-mask: false, httpmask: {}", true, std::nullopt},
      {"http-mask-mode: ' Stream ', http-mask-host: 'h:8080', http-mask-multiplex: ' On '", false,
       SudokuTunnel{TunnelMode::Stream, key, "h:8080", "", false, ""}, true},
      {"http-mask-mode: poll, http-mask-multiplex: Auto", false,
       SudokuTunnel{TunnelMode::Poll, key, "s:443", "", false, ""}},
      // An empty block host clears the flat one; an empty block mode keeps
      // the flat mode, an empty block path root the flat root.
      {"http-mask-mode: ws, http-mask-host: h, path-root: r, httpmask: {host: '', tls: true}", false,
       SudokuTunnel{TunnelMode::Ws, key, "s:443", "r", true, "s"}},
      {"http-mask-mode: legacy, httpmask: {mode: auto, host: '[::1]:80', path-root: p, multiplex: on}", false,
       SudokuTunnel{TunnelMode::Auto, key, "[::1]", "p", false, ""}, true},
      {"http-mask-tls: true, http-mask-mode: stream, http-mask-host: 'sni.example:80'", false,
       SudokuTunnel{TunnelMode::Stream, key, "sni.example", "", true, "sni.example"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    const auto s = prepare(c.keys);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    // Rows with a tunnel expect false here too: the tunnel does the masking, so the client's own
    // legacy mask has to be off.
    EXPECT_EQ(!s->client.mask_disabled, c.client_mask);
    EXPECT_EQ(s->tunnel, c.tunnel);
    EXPECT_EQ(s->multiplex, c.multiplex);
  }
}

}  // namespace
}  // namespace vexa::outbound::sudoku

// ShadowsocksR entries, and vexa entries read with the same record: the
// record as written, the cipher and its key, where the plugins stop.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/option_record.hpp"
#include "config/yaml_document.hpp"
#include "outbound/options/build_context_fixture.hpp"
#include "outbound/entry_fixture.hpp"
#include "outbound/ssr/construct.hpp"
#include "support/hex.hpp"

namespace vexa::outbound::ssr {
namespace {

using options::block_test::Context;
using proto::shadowsocks::StreamCipherKind;

// Entries are taken through three stages here: decoding the YAML text into a record, preparing
// settings from it, and building the outbound, by itself or through the dispatch on the entry's
// type. Decoding checks only presence and types, so an unknown cipher passes there and is refused
// while preparing; plugin names are refused after that. The tables pin the exact error texts and,
// where two things are wrong at once, which one is reported. The text below has no closing brace,
// so that a case can add keys to it.
const std::string kEntry = "{name: a, server: s, port: 1, password: p, cipher: none, obfs: plain, protocol: origin";

config::Decoded<ShadowSocksROption> decode(const std::string& keys) {
  return entry_test::read_entry<ShadowSocksROption>(entry_test::entry_text(kEntry, keys));
}

// Must hold the same values as kEntry: the record cases decode that text and compare the result
// with this record after the case's edit.
ShadowSocksROption minimal() {
  return ShadowSocksROption{
      .name = "a", .server = "s", .port = 1, .password = "p", .cipher = "none", .obfs = "plain", .protocol = "origin"};
}

// A case gives the text, then either an edit that turns the minimal record into the expected one,
// or no edit and the error. Text with its own opening brace stands as a whole entry, while bare
// keys are added to kEntry. In the last case the unknown key group is passed over without an
// error.
TEST(ShadowsocksRRecord, ReadsEntries) {
  using Case = entry_test::RecordCase<ShadowSocksROption>;
  const Case cases[] = {
      {"", [](ShadowSocksROption&) {}},
      {"{name: a, server: s, port: 1, password: p, cipher: c}", nullptr, "missing field `obfs`"},
      {"{name: a, server: s, port: 1, password: p, cipher: c, obfs: o}", nullptr, "missing field `protocol`"},
      {"{name: a, server: s, port: 1, cipher: c, obfs: o, protocol: x}", nullptr, "missing field `password`"},
      {"{name: a, server: s, port: '443', password: 1234, cipher: none, obfs: plain, protocol: ~}",
       [](ShadowSocksROption& o) {
         // Scalars are converted loosely: the quoted '443' becomes a number and the bare 1234
         // becomes text.
         o.port = 443;
         o.password = "1234";
         // A null value counts as present, so the field is empty and no missing field is reported;
         // the plugin check refuses the empty name later.
         o.protocol = "";
       }},
      {"{name: a, server: s, port: 70000, password: p, cipher: none, obfs: plain, protocol: origin}", nullptr,
       "value out of range for uint16: 70000"},
      {"OBFS_PARAM: bing.com, protocol-param: 5, udp: 1",
       [](ShadowSocksROption& o) {
         // The key matches without regard to case, and with an underscore where other entries here
         // write a hyphen.
         o.obfs_param = "bing.com";
         o.protocol_param = "5";
         // The number 1 is taken as true, whereas a list is refused in the next case.
         o.udp = true;
       }},
      {"udp: [1]", nullptr, "expected type 'bool', got unconvertible type 'slice'"},
      {"mptcp: true, group: x", [](ShadowSocksROption& o) { o.basic.mptcp = true; }},
  };
  entry_test::check_record_cases<ShadowSocksROption>(kEntry, minimal(), cases);
}

TEST(ShadowsocksRSettings, CipherKeyAndIv) {
  struct Case {
    std::string cipher;
    std::optional<StreamCipherKind> kind;  // none: refused
    std::size_t key_len = 0;
    std::uint8_t iv_len = 0;
  };
  // The names are not treated alike: dummy and the real ciphers are accepted in upper case too,
  // but none only as written, so NONE is refused. Both none and dummy still get a 16-byte key,
  // with no IV.
  const Case cases[] = {
      {"none", StreamCipherKind::Dummy, 16, 0},
      {"dummy", StreamCipherKind::Dummy, 16, 0},
      {"DUMMY", StreamCipherKind::Dummy, 16, 0},
      {"NONE", std::nullopt},
      {"aes-128-ctr", StreamCipherKind::Aes128Ctr, 16, 16},
      {"AES-192-CFB", StreamCipherKind::Aes192Cfb, 24, 16},
      {"aes-256-cfb", StreamCipherKind::Aes256Cfb, 32, 16},
      {"rc4-md5", StreamCipherKind::Rc4Md5, 16, 16},
      {"chacha20-ietf", StreamCipherKind::ChaCha20Ietf, 32, 12},
      {"xchacha20", StreamCipherKind::XChaCha20, 32, 24},
      {"chacha20", StreamCipherKind::ChaCha20, 32, 8},
      {"aes-128-gcm", std::nullopt},
      {"", std::nullopt},
  };
  // The plugins are not built yet: the hook lets the settings through.
  const Context ctx("ssr", true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher);
    auto record = minimal();
    record.cipher = c.cipher;
    // Set to "password" so that the derived key can be held against the known bytes below.
    record.password = "password";
    const auto s = prepare_ssr(record, ctx.ctx, AdapterType::ShadowsocksR);
    if (!c.kind) {
      ASSERT_FALSE(s.has_value());
      // The message repeats the cipher as the entry spelled it, not in a lowered form.
      EXPECT_EQ(s.error().message(), "ssr: " + c.cipher + " is not none or a supported stream cipher in ssr");
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(s->cipher, *c.kind);
    EXPECT_EQ(s->iv_len, c.iv_len);
    // openssl enc -aes-256-cbc -nosalt -md md5 -P -pass pass:password
    const auto full = testing::hex("5f4dcc3b5aa765d61d8327deb882cf992b95990a9151374abd8ff8c5a7a0fe08");
    // The derivation chains MD5 blocks of 16 bytes, so a shorter key is a prefix of a longer one
    // and a single 32-byte value serves all rows: 16 bytes are the first block, 24 add half of the
    // second.
    EXPECT_EQ(s->key, base::Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(c.key_len)));
  }
}

TEST(ShadowsocksRSettings, TheRecordPassesThrough) {
  // Sets a value unlike the default for each field that is checked, so one that was not carried
  // over would show.
  const auto record = decode(
      "{name: n, server: '::1', port: 8443, password: p, cipher: aes-128-cfb, obfs: http_simple, obfs-param: "
      "h.example, "
      "protocol: auth_aes128_md5, protocol-param: '1:k', udp: true, routing-mark: 9, ip-version: ipv6}");
  ASSERT_TRUE(record.has_value()) << record.error().message();
  const Context ctx("ssr", true);
  const auto s = prepare_ssr(*record, ctx.ctx, AdapterType::ShadowsocksR);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->base.kind, AdapterType::ShadowsocksR);
  EXPECT_EQ(s->base.name, "n");
  // The joined address puts brackets around an IPv6 host, because its colons would run into the
  // port; the server field keeps the bare form.
  EXPECT_EQ(s->base.addr, "[::1]:8443");
  EXPECT_TRUE(s->base.udp);
  EXPECT_EQ(s->base.routing_mark, 9u);
  EXPECT_EQ(s->ip_version, constant::DnsPrefer::Ipv6);
  EXPECT_EQ(s->server, "::1");
  EXPECT_EQ(s->port, 8443);
  EXPECT_EQ(s->obfs, "http_simple");
  EXPECT_EQ(s->obfs_param, "h.example");
  EXPECT_EQ(s->protocol, "auth_aes128_md5");
  EXPECT_EQ(s->protocol_param, "1:k");
}

TEST(ShadowsocksRBuild, TheCipherThenThePluginNames) {
  // Without the hook flag used above, so the plugin names are really checked.
  const Context ctx("ssr");
  // The unedited record has to build first; only then is a refusal below due to the edit alone.
  auto built = build_ssr(minimal(), ctx.ctx);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  EXPECT_EQ((*built)->adapter_type(), AdapterType::ShadowsocksR);
  struct Case {
    std::function<void(ShadowSocksROption&)> edit;
    std::string error;
  };
  // Together the rows fix the order of checks: cipher, obfs, protocol. Plugin names must match in
  // case, unlike most cipher names, and an empty name leaves two spaces in the message.
  const Case cases[] = {
      {[](ShadowSocksROption& o) { o.cipher = "rc4"; }, "ssr: rc4 is not none or a supported stream cipher in ssr"},
      {[](ShadowSocksROption& o) { o.cipher = "aes-256-cfb8"; },
       "ssr: aes-256-cfb8 is not none or a supported stream cipher in ssr"},
      // The cipher is checked before the plugins.
      {[](ShadowSocksROption& o) {
         o.cipher = "rc4";
         o.obfs = "x";
       },
       "ssr: rc4 is not none or a supported stream cipher in ssr"},
      {[](ShadowSocksROption& o) { o.obfs = "HTTP_SIMPLE"; }, "Obfs HTTP_SIMPLE not supported"},
      {[](ShadowSocksROption& o) {
         // Both plugin names are empty, yet only obfs is named, since it is checked before the
         // protocol.
         o.obfs = "";
         o.protocol = "";
       },
       "Obfs  not supported"},
      {[](ShadowSocksROption& o) { o.protocol = ""; }, "protocol  not supported"},
      {[](ShadowSocksROption& o) { o.protocol = "Origin"; }, "protocol Origin not supported"},
  };
  for (const auto& c : cases) {
    // A new copy for each case, so that edits do not add up.
    auto option = minimal();
    c.edit(option);
    auto refused = build_ssr(option, ctx.ctx);
    ASSERT_FALSE(refused.has_value()) << c.error;
    EXPECT_EQ(refused.error().message(), c.error);
  }
}

TEST(ShadowsocksREntries, ThroughTheDispatch) {
  // Leaves out the type, the cipher and the closing brace, which each case adds for itself.
  const std::string ssr = "{name: a, server: s, port: 1, password: p, obfs: plain, protocol: origin";
  // For a vexa entry the missing field is reported ahead of the server's format, so the record is
  // read before the server name is parsed. The last two rows are complete and therefore get as far
  // as the format error. The protocol auth_sha1 is refused although auth_sha1_v4 exists: names
  // match whole, not by prefix.
  const entry_test::EntryRefusal cases[] = {
      {"{name: a, type: ssr, server: s, port: 1, password: p, cipher: none, obfs: plain, protocol: auth_sha1}",
       "protocol auth_sha1 not supported"},
      {ssr + ", type: ssr, cipher: NONE}", "ssr: NONE is not none or a supported stream cipher in ssr"},
      {"{name: a, type: ssr, server: s, port: 1, password: p, cipher: none}", "missing field `obfs`"},
      // A vexa entry reads as an ssr one.
      {"{name: a, type: vexa, server: s, port: 1, password: p, cipher: none}", "missing field `obfs`"},
      {ssr + ", type: vexa, cipher: none}",
       "parse vexa server error: invalid vexa server format: s (expected format: prefix-encrypted[-|.]domain)"},
      {"{name: a, type: vexa, server: nodots, port: 1, password: p, cipher: none, obfs: plain, protocol: origin}",
       "parse vexa server error: invalid vexa server format: nodots (expected format: prefix-encrypted[-|.]domain)"},
  };
  entry_test::expect_refusals(cases);
}

}  // namespace
}  // namespace vexa::outbound::ssr

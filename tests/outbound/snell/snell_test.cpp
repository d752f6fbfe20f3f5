// Snell entries: the record as written, its checks in order, the settings.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/option_record.hpp"
#include "config/yaml_document.hpp"
#include "outbound/options/build_context_fixture.hpp"
#include "outbound/snell/construct.hpp"
#include "outbound/entry_fixture.hpp"

namespace vexa::outbound::snell {
namespace {

using options::block_test::Context;
using proto::shadowsocks::ObfsMode;
using proto::shadowsocks::ObfsSettings;

// Follows Snell entries through three stages: text or nodes decoded into a SnellOption, that
// record turned into settings by prepare_snell, and entries with a `type` key sent through the
// dispatch. Either of the first two stages can refuse an entry, so the cases pin the exact error
// text as well as the values. The text here has no closing brace because the cases supply further
// keys; a case that opens with its own brace stands as a complete entry instead, which is how the
// missing `port` and `psk` can be tested.
const std::string kEntry = "{name: a, server: s, port: 1, psk: k";

config::Decoded<SnellOption> decode(const config::Node& entry) { return config::decode_option<SnellOption>(entry); }
config::Decoded<SnellOption> decode(const std::string& keys) {
  return entry_test::read_entry<SnellOption>(entry_test::entry_text(kEntry, keys));
}

TEST(SnellRecord, ReadsEntries) {
  using Case = entry_test::RecordCase<SnellOption>;
  // Each case is the expected change to the base record, or nullptr with the error text. An empty
  // change, as for `obfs-opts: ~`, means the key must leave the record as if it had not been
  // written.
  const Case cases[] = {
      {"", [](SnellOption&) {}},
      {"{name: a, server: s}", nullptr, "missing field `port`"},
      {"{name: a, server: s, port: 1}", nullptr, "missing field `psk`"},
      {"{PSK: k, name: a, server: s, port: '1', udp: 1, version: '3'}",
       [](SnellOption& o) {
         // Key case is ignored and scalars are converted: `PSK` fills psk, '1' becomes port 1, the
         // integer 1 becomes true and the quoted '3' becomes 3.
         o.udp = true;
         o.version = 3;
       }},
      {"version: 2147483648", nullptr, "value out of range for int32: 2147483648"},
      {"version: -1", [](SnellOption& o) { o.version = -1; }},
      {"obfs-opts: ~", [](SnellOption&) {}},
      {"obfs-opts: {}", [](SnellOption& o) { o.obfs_opts = ObfsOpts{}; }},
      {"obfs-opts: {mode: 5, host: h, other: [1]}",
       [](SnellOption& o) {
         // An unquoted 5 is taken as the text "5" for `mode`, while `host: 1234` below is refused,
         // so the two keys do not share one rule. The unknown key `other` is passed over.
         o.obfs_opts = ObfsOpts{"5", "h"};
       }},
      {"obfs-opts: {mode: ~, host: ~}", [](SnellOption& o) { o.obfs_opts = ObfsOpts{}; }},
      {"obfs-opts: {host: 1234}", nullptr, "invalid type: integer `1234`, expected a string"},
      {"obfs-opts: {host: true}", nullptr, "invalid type: boolean `true`, expected a string"},
      {"obfs-opts: tls", nullptr, "invalid type: string \"tls\", expected struct ObfsOpts"},
      {"Obfs_Opts: {Mode: tls}",
       [](SnellOption& o) {
         // `Obfs_Opts` matches `obfs-opts`, so underscore and hyphen count as the same. The absent
         // host stays nullopt, which is distinct from an empty string; the settings test depends
         // on that difference.
         o.obfs_opts = ObfsOpts{"tls", std::nullopt};
       }},
      {"routing-mark: '0x10', dialer-proxy: d",
       [](SnellOption& o) {
         // The quoted '0x10' is parsed as hexadecimal, giving 16.
         o.basic.routing_mark = 16;
         o.basic.dialer_proxy = "d";
       }},
  };
  entry_test::check_record_cases<SnellOption>(kEntry, SnellOption{.name = "a", .server = "s", .port = 1, .psk = "k"},
                                              cases);

  // A tagged null is the block written out; under `host` it is no text.
  const auto tagged_null = config::Node::tagged("!t", config::Node::null());
  // Builds the same four required keys as nodes, so that the tagged null reaches the decoder
  // exactly as made here.
  const auto entry = [](config::Node obfs) {
    return config::Node::mapping({{config::Node::string("name"), config::Node::string("a")},
                                  {config::Node::string("server"), config::Node::string("s")},
                                  {config::Node::string("port"), config::Node::integer(1)},
                                  {config::Node::string("psk"), config::Node::string("k")},
                                  {config::Node::string("obfs-opts"), std::move(obfs)}});
  };
  const auto block = decode(entry(tagged_null));
  ASSERT_TRUE(block.has_value()) << block.error().message();
  EXPECT_EQ(block->obfs_opts, ObfsOpts{});
  EXPECT_EQ(decode(entry(config::Node::mapping({{config::Node::string("host"), tagged_null}}))).error().reason(),
            "invalid type: unit value, expected a string");
}

TEST(SnellSettings, ObfuscationVersionAndUdp) {
  struct Case {
    // Keys added to the base entry. When `error` is set, the expected obfs and version are not
    // compared.
    std::string keys;
    std::optional<ObfsSettings> obfs;
    // The version expected after preparation, not the one written: `version: 0` and a missing
    // version both come out as 1.
    std::uint8_t version = 1;
    std::string error = {};
  };
  const std::string host(proto::shadowsocks::kDefaultObfsHost);
  const Case cases[] = {
      {"", std::nullopt, 1},
      {"version: 0", std::nullopt, 1},
      {"version: 2", std::nullopt, 2},
      {"version: 3, udp: true", std::nullopt, 3},
      {"obfs-opts: {mode: '', host: h}", std::nullopt, 1},
      {"obfs-opts: {mode: tls}", ObfsSettings{ObfsMode::Tls, host}, 1},
      {"obfs-opts: {mode: http, host: ''}", ObfsSettings{ObfsMode::Http, ""}, 1},
      {"obfs-opts: {mode: http, host: h}, version: 2", ObfsSettings{ObfsMode::Http, "h"}, 2},
      {"obfs-opts: {mode: HTTP}", std::nullopt, 0, "snell obfs mode error: HTTP"},
      {"obfs-opts: {mode: websocket}, version: 9", std::nullopt, 0, "snell obfs mode error: websocket"},
      {"version: 4", std::nullopt, 0, "snell version 4 invalid (only v1/v2/v3 supported)"},
      {"version: 5, udp: true", std::nullopt, 0, "snell version 5 invalid (only v1/v2/v3 supported)"},
      {"version: -1", std::nullopt, 0, "snell version -1 invalid (only v1/v2/v3 supported)"},
      {"udp: true", std::nullopt, 0, "snell version 1 not support UDP"},
      {"version: 2, udp: true", std::nullopt, 0, "snell version 2 not support UDP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    const auto record = decode(c.keys);
    // Decoding has to succeed even for the refused cases, since their errors belong to
    // prepare_snell: `version: -1` is a valid record and an invalid setting.
    ASSERT_TRUE(record.has_value()) << record.error().message();
    const Context ctx("snell");
    const auto s = prepare_snell(*record, ctx.ctx);
    if (!c.error.empty()) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(s->obfs, c.obfs);
    EXPECT_EQ(s->version, c.version);
    // Pool settings exist for version 2 and for no other version in the table.
    EXPECT_EQ(s->pool.has_value(), c.version == 2);
  }
}

TEST(SnellSettings, AddressAndDialOptions) {
  const auto record = decode(
      "{name: n, server: '2001:db8::1', port: 443, psk: secret, version: 3, udp: true, tfo: true, "
      "interface-name: wan, routing-mark: 7, ip-version: ipv4, dialer-proxy: other}");
  ASSERT_TRUE(record.has_value()) << record.error().message();
  const Context ctx("snell");
  const auto s = prepare_snell(*record, ctx.ctx);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->base.kind, AdapterType::Snell);
  EXPECT_EQ(s->base.name, "n");
  // An IPv6 server is bracketed before the port is joined on, so the colons of 2001:db8::1 cannot
  // run into `:443`.
  EXPECT_EQ(s->base.addr, "[2001:db8::1]:443");
  EXPECT_TRUE(s->base.udp);
  EXPECT_TRUE(s->base.tfo);
  EXPECT_EQ(s->base.interface, "wan");
  EXPECT_EQ(s->base.routing_mark, 7u);
  EXPECT_EQ(s->base.dialer_proxy, "other");
  // The preference is carried over as written, although the server here is an IPv6 literal.
  EXPECT_EQ(s->ip_version, constant::DnsPrefer::Ipv4);
  EXPECT_EQ(s->port, 443);
  EXPECT_EQ(s->psk, "secret");
  const auto v2 = prepare_snell(*decode("version: 2"), ctx.ctx);
  ASSERT_TRUE(v2.has_value());
  // The entry has no pool keys, so these 15 seconds and 10 connections are what version 2 gets by
  // itself.
  EXPECT_EQ(v2->pool, (SnellPoolSettings{.duration = std::chrono::seconds(15), .count = 10}));
}

TEST(SnellEntries, ThroughTheDispatch) {
  // One refusal from each stage: the missing psk fails while decoding, and udp on version 2 fails
  // in prepare_snell. Both texts must come through the dispatch.
  const entry_test::EntryRefusal cases[] = {
      {"{name: a, type: snell, server: s, port: 1}", "missing field `psk`"},
      {"{name: a, type: snell, server: s, port: 1, psk: k, version: 2, udp: true}", "snell version 2 not support UDP"},
  };
  entry_test::expect_refusals(cases);
  for (const char* entry : {"{name: a, type: snell, server: s, port: 1, psk: k}",
                            "{name: a, type: snell, server: s, port: 1, psk: k, version: 2}",
                            "{name: a, type: snell, server: s, port: 1, psk: k, version: 3, udp: true}"}) {
    EXPECT_EQ(entry_test::dispatch_outcome(entry), "built") << entry;
  }
}

}  // namespace
}  // namespace vexa::outbound::snell

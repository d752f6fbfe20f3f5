// Shadowsocks entries read into their record, the plugin block with them.
#include "outbound/ss/option.hpp"

#include <gtest/gtest.h>

#include <string>

#include "config/option_record.hpp"
#include "config/yaml_document.hpp"
#include "outbound/entry_fixture.hpp"

namespace vexa::outbound::ss {
namespace {

// The closing brace is missing so that keys can be added behind the five required ones. Since
// `cipher` is already here, a case that adds it again creates a duplicate. A case that must leave
// out or change a required key writes its whole entry.
const std::string kEntry = "{name: a, server: s, port: 1, password: p, cipher: aes-128-gcm";

// Takes a finished tree instead of text, for the entries below that YAML text cannot express.
config::Decoded<ShadowSocksOption> decode(const config::Node& entry) {
  return config::decode_option<ShadowSocksOption>(entry);
}

// Must agree with the values in `kEntry`, because expected records are written as changes to this
// one. Its plugin block is the one an entry without `plugin-opts` gets, with `mux` off.
ShadowSocksOption minimal() {
  return ShadowSocksOption{.name = "a", .server = "s", .port = 1, .password = "p", .cipher = "aes-128-gcm"};
}

using RecordCase = entry_test::RecordCase<ShadowSocksOption>;

// A case gives either a change to the minimal record or, with nullptr in its place, the reason the
// read must fail with.
void check(const std::vector<RecordCase>& cases) {
  entry_test::check_record_cases<ShadowSocksOption>(kEntry, minimal(), cases);
}

// Covers the top level of an entry: which fields are required, how loosely values are converted,
// and how key names are matched. With several faults one is reported: the entry lacking both
// password and cipher names the password, and a missing name goes before the bad `tfo`.
TEST(ShadowSocksRecord, ReadsEntries) {
  check({
      // Only the five required keys: everything else off, the plugin block
      // without its `mux` default.
      {kEntry + "}", [](ShadowSocksOption&) {}},
      {"{name: a, server: s, port: 1}", nullptr, "missing field `password`"},
      {"{server: s, port: 1, password: p, cipher: c, tfo: nope}", nullptr, "missing field `name`"},
      {"{name: a, server: s, port: '8388', password: 1234, cipher: ~}",
       [](ShadowSocksOption& o) {
         // Conversion runs both ways for these fields: the quoted '8388' becomes a number and the
         // bare 1234 becomes a text.
         o.port = 8388;
         o.password = "1234";
         // A null cipher counts as present and reads as an empty text, so it does not raise the
         // missing field error. It is the later settings stage that refuses it.
         o.cipher = "";
       }},
      {"{name: a, server: s, port: ~, password: p, cipher: aes-128-gcm}", [](ShadowSocksOption& o) { o.port = 0; }},
      {"udp: 1, UDP_OVER_TCP: true, udp-over-tcp-version: '2', plugin: obfs, client-fingerprint: chrome",
       [](ShadowSocksOption& o) {
         // Unlike the switches in the plugin block, `udp` accepts the integer 1 as true.
         o.udp = true;
         // UDP_OVER_TCP reaches the same field as udp-over-tcp: case is ignored and underscores
         // count as hyphens.
         o.udp_over_tcp = true;
         // The field holds 16 bits, so '2' is read as 2 and 65536, one past the maximum, fails at
         // this stage already.
         o.udp_over_tcp_version = 2;
         o.plugin = "obfs";
         o.client_fingerprint = "chrome";
       }},
      {"udp-over-tcp-version: 65536", nullptr, "value out of range for uint16: 65536"},
      // The plugin block present, even empty or null, turns `mux` on.
      {"plugin-opts: {}", [](ShadowSocksOption& o) { o.plugin_opts = PluginOpts{}; }},
      {"Plugin_Opts: ~", [](ShadowSocksOption& o) { o.plugin_opts = PluginOpts{}; }},
      {"plugin-opts: [a]", nullptr, "invalid type: sequence, expected struct PluginOpts"},
      {"kcp: ~", [](ShadowSocksOption&) {}},
      {"kcp: {Snd_Wnd: 64}", [](ShadowSocksOption& o) { o.kcp = options::KcpClientDto{.snd_wnd = 64}; }},
      {"kcp: 1", nullptr, "invalid type: integer `1`, expected struct KcpClientDto"},
      // The dialer keys go to the common block; keys nobody knows are dropped.
      {"tfo: true, Interface_Name: eth0, obfs: x",
       [](ShadowSocksOption& o) {
         o.basic.tfo = true;
         o.basic.interface_name = "eth0";
       }},
      {"tfo: 'yes'", nullptr, "expected type 'bool', got unconvertible type 'string'"},
      // A tagged key is not normalised but still names its field.
      {"!t cipher: x", nullptr, "duplicate field `cipher`"},
      {"5: x", nullptr, "invalid type: integer `5`, expected field identifier"},
  });
}

// The block as an entry writes it.
TEST(PluginOptsBlock, ReadsAsWritten) {
  // Builds the expected change for a block that is present. It first puts in a fresh PluginOpts,
  // whose `mux` is on, because the minimal record has it off; without that step each case would
  // have to set it. `change` is captured by value since the returned function outlives this call.
  auto with = [](auto change) {
    return [change](ShadowSocksOption& o) {
      o.plugin_opts = PluginOpts{};
      change(o.plugin_opts);
    };
  };
  // The fields of the block follow different rules: switches and `host` refuse other types, while
  // the remaining texts and the version convert. A null is accepted for some fields and refused
  // for others, so both sides are listed.
  check({
      {"plugin-opts: {mux: false, tls: true, skip-cert-verify: true, V2ray_Http_Upgrade: true, "
       "v2ray-http-upgrade-fast-open: true}",
       with([](PluginOpts& p) {
         // Written out as false, it overrides the default that the mere presence of the block
         // sets.
         p.mux = false;
         p.tls = true;
         p.skip_cert_verify = true;
         p.v2ray_http_upgrade = true;
         p.v2ray_http_upgrade_fast_open = true;
       })},
      // The switches take a YAML boolean only.
      {"plugin-opts: {tls: 1}", nullptr, "invalid type: integer `1`, expected a boolean"},
      {"plugin-opts: {mux: 'true'}", nullptr, "invalid type: string \"true\", expected a boolean"},
      {"plugin-opts: {skip-cert-verify: ~}", nullptr, "invalid type: unit value, expected a boolean"},
      // Texts are weak, `host` strict.
      {"plugin-opts: {mode: ~, path: 8080, password: 1234, fingerprint: ab, certificate: c, private-key: k, "
       "version: '2'}",
       with([](PluginOpts& p) {
         // The unquoted 8080 becomes a text. `mode: ~` has no line here because null leaves the
         // mode as it is in a fresh block.
         p.path = "8080";
         p.password = "1234";
         p.fingerprint = "ab";
         p.certificate = "c";
         p.private_key = "k";
         p.version = 2;
       })},
      {"plugin-opts: {version: 70000}", nullptr, "value out of range for uint16: 70000"},
      {"plugin-opts: {host: ~}", with([](PluginOpts&) {})},
      {"plugin-opts: {host: ''}", with([](PluginOpts& p) { p.host = ""; })},
      {"plugin-opts: {host: 1234}", nullptr, "invalid type: integer `1234`, expected a string"},
      // Headers: strict texts, sorted by name, names normalised with the
      // entry's keys.
      {"plugin-opts: {headers: {b-name: '2', a-name: '1', X_Custom_Header: v}}", with([](PluginOpts& p) {
         // The entry lists b-name before a-name, so this also proves the sorting. X_Custom_Header
         // shows that header names are lowercased and lose their underscores like ordinary keys.
         p.headers = {{"a-name", "1"}, {"b-name", "2"}, {"x-custom-header", "v"}};
       })},
      {"plugin-opts: {headers: ~}", with([](PluginOpts&) {})},
      {"plugin-opts: {headers: {a: 1}}", nullptr, "invalid type: integer `1`, expected a string"},
      {"plugin-opts: {headers: [a]}", nullptr, "invalid type: sequence, expected a map"},
      // ALPN: in the order written; an empty list is a list.
      {"plugin-opts: {alpn: [h2, h3]}", with([](PluginOpts& p) {
         // The outer braces are for the field and the inner ones for its list. An unset list and
         // an empty one must stay different, because shadow-tls fills in its default protocols
         // only when none was written.
         p.alpn = {{"h2", "h3"}};
       })},
      {"plugin-opts: {alpn: []}", with([](PluginOpts& p) { p.alpn = std::vector<std::string>{}; })},
      {"plugin-opts: {alpn: ~}", with([](PluginOpts&) {})},
      {"plugin-opts: {alpn: h2}", nullptr, "invalid type: string \"h2\", expected a sequence"},
      {"plugin-opts: {alpn: [h2, 1]}", nullptr, "invalid type: integer `1`, expected a string"},
      {"plugin-opts: {alpn: [~]}", nullptr, "invalid type: unit value, expected a string"},
      // The ECH block is always there; its `enable` is strict too.
      {"plugin-opts: {ech-opts: ~}", with([](PluginOpts&) {})},
      {"plugin-opts: {ech-opts: {enable: true, config: 1234, Query_Server_Name: q, other: [1]}}",
       with(
           [](PluginOpts& p) { p.ech_opts = EchOptsDto{.enable = true, .config = "1234", .query_server_name = "q"}; })},
      {"plugin-opts: {ech-opts: {enable: 1}}", nullptr, "invalid type: integer `1`, expected a boolean"},
      {"plugin-opts: {ech-opts: on}", nullptr, "invalid type: string \"on\", expected struct EchOptsDto"},
      {"plugin-opts: {obfs-host: [x], mode: websocket}", with([](PluginOpts& p) { p.mode = "websocket"; })},
  });
}

// Tagged scalars cannot be written as YAML text here (a tag keeps a scalar
// a text), so these entries are built as trees.
TEST(PluginOptsBlock, TaggedScalarsAreTheValueWrittenOut) {
  // Builds the five required fields as text nodes and puts the value under test last. The port is
  // the text "1" too, which works because numbers are also read from text.
  const auto entry = [](std::string_view key, config::Node block_value) {
    std::vector<config::NodeEntry> e;
    // The first element spells out the pair type and the braced ones after it take the same type.
    for (const auto& [k, v] :
         {std::pair{"name", "a"}, {"server", "s"}, {"port", "1"}, {"password", "p"}, {"cipher", "aes-128-gcm"}})
      e.push_back({config::Node::string(k), config::Node::string(v)});
    e.push_back({config::Node::string(key), std::move(block_value)});
    return config::Node::mapping(std::move(e));
  };
  // A function and not a shared node, because each use hands its node over by move.
  const auto tagged_null = [] { return config::Node::tagged("!t", config::Node::null()); };
  // Puts a single key inside `plugin-opts`, so the block is always present in these entries.
  const auto in_opts = [&](std::string_view key, config::Node v) {
    return entry("plugin-opts", config::Node::mapping({{config::Node::string(key), std::move(v)}}));
  };

  // A tagged null gives the same block as an empty one, with `mux` on.
  auto got = decode(entry("plugin-opts", tagged_null()));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->plugin_opts == PluginOpts{});
  // Here the tag makes a difference: a plain `alpn: ~` leaves the list unset, while the tagged
  // null gives an empty list.
  got = decode(in_opts("alpn", tagged_null()));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->plugin_opts.alpn, std::vector<std::string>{});
  got = decode(in_opts("ech-opts", tagged_null()));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->plugin_opts.ech_opts == EchOptsDto{});
  got = decode(in_opts("headers", tagged_null()));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->plugin_opts.headers.empty());
  // The strict fields turn the tagged null away. For `host` that differs from a plain null, which
  // is accepted as not written.
  EXPECT_EQ(decode(in_opts("host", tagged_null())).error().reason(), "invalid type: unit value, expected a string");
  EXPECT_EQ(decode(in_opts("tls", tagged_null())).error().reason(), "invalid type: unit value, expected a boolean");
  // The tag is looked through and the boolean beneath it counts, so even a strict switch accepts
  // it.
  got = decode(in_opts("tls", config::Node::tagged("!t", config::Node::boolean(true))));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->plugin_opts.tls);
  // As with `alpn`, the tagged null yields a default block, whereas a plain `kcp: ~` leaves the
  // record as if the key were absent.
  got = decode(entry("kcp", tagged_null()));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->kcp == options::KcpClientDto{});
}

}  // namespace
}  // namespace vexa::outbound::ss

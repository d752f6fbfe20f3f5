/*
 * Feeds short YAML documents to unmarshal_raw_config and checks the RawConfig or the error text
 * that comes out. parse_ok and parse_error wrap that call, so a test states just its document and
 * the result it wants. The first tests fix the defaults and the refusals with their path and
 * position; the later ones cover scalars turned into text, sections that override part of their
 * defaults, both forms of a tunnel entry, merged mappings and deprecation warnings. Error texts
 * are compared whole, so a change of wording, path or position fails here.
 */
#include "config/raw_config.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vexa::config {
namespace {

// The streamed message is evaluated only when the expectation fails, so error() is not touched on
// a good parse. A refused document is recorded as a failure and yields a default RawConfig, which
// lets the caller run on without reading an absent value.
RawConfig parse_ok(std::string_view text) {
  auto c = unmarshal_raw_config(text);
  EXPECT_TRUE(c) << text << "\n-> " << c.error().message();
  return c ? std::move(*c) : RawConfig{};
}

// The mirror of parse_ok: a document that loads against expectation is recorded as a failure and
// gives an empty message, so the comparison in the caller fails as well.
std::string parse_error(std::string_view text) {
  auto c = unmarshal_raw_config(text);
  EXPECT_FALSE(c) << text;
  return c ? std::string() : c.error().message();
}

using Strings = std::vector<std::string>;

// Holds the defaults in one place for the documents that must leave them untouched. A changed
// default has to be changed here too, and the tests of partly written sections lean on some of the
// same values.
void expect_defaults(const RawConfig& c) {
  EXPECT_TRUE(c.proxies.empty());
  // No mode at all is distinct from an empty one: a written '' is kept as an empty text, as the
  // weak typing test shows.
  EXPECT_FALSE(c.mode);
  EXPECT_EQ(c.port, 0);
  EXPECT_EQ(c.mixed_port, 0);
  EXPECT_FALSE(c.allow_lan);
  EXPECT_EQ(c.bind_address, "*");
  EXPECT_TRUE(c.ipv6);
  EXPECT_TRUE(c.use_system_hosts);
  EXPECT_EQ(c.find_process_mode, constant::FindProcessMode::Strict);
  EXPECT_EQ(c.geo_update_interval, 24);
  EXPECT_TRUE(c.hosts.is_map() && c.hosts.entries().empty());
  // Absent, not empty: a written [] gives a list that is present with no items, so the two cases
  // stay distinguishable to the reader of the config.
  EXPECT_FALSE(c.lan_allowed_ips);
  EXPECT_FALSE(c.external_controller_cors);
  EXPECT_TRUE(c.secret.empty());
  EXPECT_TRUE(c.tunnels.empty());
  EXPECT_TRUE(c.sub_rules.empty());

  EXPECT_FALSE(c.tun.enable);
  EXPECT_EQ(c.tun.stack, TunStack::Gvisor);
  EXPECT_EQ(c.tun.dns_hijack, Strings{"0.0.0.0:53"});
  EXPECT_EQ(c.tun.inet6_address, Strings{"fdfe:dcba:9876::1/126"});
  EXPECT_TRUE(c.tun.auto_route && c.tun.auto_detect_interface && c.tun.recvmsgx);
  EXPECT_FALSE(c.tun.sendmsgx || c.tun.gso || c.tun.strict_route);
  EXPECT_EQ(c.tun.mtu, 0u);

  EXPECT_FALSE(c.dns.enable);
  EXPECT_TRUE(c.dns.use_hosts);
  EXPECT_EQ(c.dns.fake_ip_ttl, 1);
  EXPECT_EQ(c.dns.fake_ip_filter_mode, FakeIpFilterMode::Blacklist);
  EXPECT_FALSE(c.dns.enhanced_mode);
  EXPECT_EQ(c.dns.nameserver.size(), 2u);
  // Checks the scheme and the ending but not the host between them, so the default resolver can be
  // replaced by another of the same kind without touching this test.
  EXPECT_TRUE(c.dns.nameserver[0].starts_with("https://") && c.dns.nameserver[0].ends_with("/dns-query"));
  EXPECT_TRUE(c.dns.nameserver[1].starts_with("tls://") && c.dns.nameserver[1].ends_with(":853"));
  EXPECT_EQ(c.dns.default_nameserver.size(), 4u);
  EXPECT_EQ(c.dns.fake_ip_filter.size(), 3u);
  EXPECT_TRUE(c.dns.fallback_filter.geoip);
  EXPECT_EQ(c.dns.fallback_filter.geoip_code, "CN");
  EXPECT_TRUE(c.dns.nameserver_policy.is_map());

  EXPECT_FALSE(c.sniffer.enable);
  EXPECT_TRUE(c.sniffer.sniff.empty());
  EXPECT_TRUE(c.profile.store_selected);
  EXPECT_FALSE(c.profile.store_fake_ip);
  EXPECT_TRUE(c.tls.custom_certifactes.empty());
  EXPECT_TRUE(c.geox_url.geoip.ends_with("/geoip.dat"));
  EXPECT_TRUE(c.geox_url.mmdb.ends_with("/geoip.nuvodb"));
  EXPECT_TRUE(c.geox_url.asn.ends_with("/GeoLite2-ASN.mmdb"));
  EXPECT_TRUE(c.geox_url.geosite.ends_with("/geosite.dat"));
}

TEST(RawConfig, EmptyDocumentsGiveEveryDefault) {
  for (const char* text : {"", "{}", "# only comments\n# here\n", "null", "~",
                           // Unknown keys, keys of the controller's record and
                           // other letter cases are skipped.
                           "log-level: debug\ninterface-name: eth0\nPort: 7890\nunknown: {deep: [[1]]}\n",
                           "tun: {}\ndns: {}\nprofile: {}\nsniffer: {}\ngeox-url: {}\ntls: {}\n"}) {
    // The expectations sit in a shared helper, so without this trace a failure would not tell
    // which document caused it.
    SCOPED_TRACE(text);
    expect_defaults(parse_ok(text));
  }
}

// A message is the dotted path to the value, with [n] for list items counted from 0, then the
// reason, then a line and column counted from 1. In "tun: {mtu: -1}" the value starts at column
// 12, which is what tun.mtu reports. A key with nothing after it is placed at its colon: "rules:"
// gives column 6.
TEST(RawConfig, RefusedDocumentsNameThePathAndPosition) {
  // The outer mapping and 128 lists make 129 levels, one more than is accepted. The three
  // characters "a: " come first, so the 128th bracket stands at 3 + 128 = 131, the column in the
  // expected message.
  const std::string nested_128 = "a: " + std::string(128, '[') + std::string(128, ']');
  // The same fault can be worded differently by type: -1 is an invalid value for u32 but an
  // invalid type for u64 and usize. Enum names are not trimmed, so ' system' is refused. A tunnel
  // line needs three or four parts between commas; its network part is split at slashes, so "tcp/"
  // leaves an empty name and two blanks in the message. An IPv6 address needs brackets, which is
  // why ::1:53 is refused.
  const std::pair<std::string, std::string> cases[] = {
      {"port: \"7890\"", "port: invalid type: string \"7890\", expected i64 at line 1 column 7"},
      {"port: [1]", "port: invalid type: sequence, expected i64 at line 1 column 7"},
      {"allow-lan: yes", "allow-lan: invalid type: string \"yes\", expected a boolean at line 1 column 12"},
      {"allow-lan: 'true'", "allow-lan: invalid type: string \"true\", expected a boolean at line 1 column 12"},
      {"find-process-mode: never", "find-process-mode: invalid find process mode at line 1 column 20"},
      {"rules:", "rules: invalid type: unit value, expected a sequence at line 1 column 6"},
      {"sub-rules: {a: x}", "sub-rules.a: invalid type: string \"x\", expected a sequence at line 1 column 16"},
      {"proxies: [1]", "proxies[0]: invalid type: integer `1`, expected a YAML mapping at line 1 column 11"},
      {"proxy-providers: {p: x}",
       "proxy-providers.p: invalid type: string \"x\", expected a YAML mapping at line 1 column 22"},
      {"hosts: []", "hosts: invalid type: sequence, expected a YAML mapping at line 1 column 8"},
      {"tun:", "tun: invalid type: unit value, expected struct RawTun at line 1 column 4"},
      {"tun: {mtu: 4294967296}", "tun.mtu: invalid value: integer `4294967296`, expected u32 at line 1 column 12"},
      {"tun: {mtu: -1}", "tun.mtu: invalid value: integer `-1`, expected u32 at line 1 column 12"},
      {"tun: {stack: lwip}", "tun.stack: invalid tun stack at line 1 column 14"},
      {"tun: {stack: ' system'}", "tun.stack: invalid tun stack at line 1 column 14"},
      {"tun: {exclude-dst-port: [65536]}",
       "tun.exclude-dst-port[0]: invalid value: integer `65536`, expected u16 at line 1 column 26"},
      {"tun: {dns-hijack: }", "tun.dns-hijack: invalid type: unit value, expected a sequence at line 1 column 17"},
      {"tun: {dns-hijack: 'any:53'}",
       "tun.dns-hijack: invalid type: string \"any:53\", expected a sequence at line 1 column 19"},
      {"dns:", "dns: invalid type: unit value, expected struct RawDNS at line 1 column 4"},
      {"dns: [a]", "dns: invalid type: sequence, expected struct RawDNS at line 1 column 6"},
      {"dns: {enhanced-mode: fakeip}", "dns.enhanced-mode: invalid mode at line 1 column 22"},
      {"dns: {enhanced-mode: hosts}", "dns.enhanced-mode: invalid mode at line 1 column 22"},
      {"dns: {enhanced-mode: ''}", "dns.enhanced-mode: invalid mode at line 1 column 22"},
      {"dns: {enhanced-mode: }", "dns.enhanced-mode: invalid mode at line 1 column 20"},
      {"dns: {fake-ip-filter-mode: black-list}", "dns.fake-ip-filter-mode: invalid mode at line 1 column 28"},
      {"dns: {fake-ip-ttl: 2147483648}",
       "dns.fake-ip-ttl: invalid value: integer `2147483648`, expected i32 at line 1 column 20"},
      {"dns: {ipv6-timeout: -1}", "dns.ipv6-timeout: invalid type: integer `-1`, expected u64 at line 1 column 21"},
      {"dns: {cache-max-size: -1}",
       "dns.cache-max-size: invalid type: integer `-1`, expected usize at line 1 column 23"},
      {"dns: {use-hosts: }", "dns.use-hosts: invalid type: unit value, expected a boolean at line 1 column 16"},
      {"dns: {fake-ip-filter: x}",
       "dns.fake-ip-filter: invalid type: string \"x\", expected a sequence at line 1 column 23"},
      {"dns: {nameserver-policy: }",
       "dns.nameserver-policy: invalid type: unit value, expected a YAML mapping at line 1 column 24"},
      {"dns: {fallback-filter: }",
       "dns.fallback-filter: invalid type: unit value, expected struct RawFallbackFilter at line 1 column 22"},
      {"dns: {nameserver: [a, {x: 1}]}", "dns.nameserver[1]: invalid type: map, expected a string at line 1 column 23"},
      {"# comment\n\n\ndns: {ipv6: x}", "dns.ipv6: invalid type: string \"x\", expected a boolean at line 4 column 13"},
      {"sniffer: [a]", "sniffer: invalid type: sequence, expected struct RawSniffer at line 1 column 10"},
      {"sniffer: {sniff: {TLS: {ports: 443}}}",
       "sniffer.sniff.TLS.ports: invalid type: integer `443`, expected a sequence at line 1 column 32"},
      {"profile:", "profile: invalid type: unit value, expected struct RawProfile at line 1 column 8"},
      {"tls: {custom-certifactes: pem}",
       "tls.custom-certifactes: invalid type: string \"pem\", expected a sequence at line 1 column 27"},
      {"geox-url:", "geox-url: invalid type: unit value, expected struct GeoXUrl at line 1 column 9"},
      {"external-controller-cors: {allow-origins: x}",
       "external-controller-cors.allow-origins: invalid type: string \"x\", expected a sequence at line 1 column 43"},
      {"tunnels:", "tunnels: invalid type: unit value, expected a sequence at line 1 column 8"},
      {"tunnels:\n- tcp,127.0.0.1:53", "tunnels[0]: invalid tunnel config tcp,127.0.0.1:53 at line 2 column 3"},
      {"tunnels:\n- a,b,c,d,e", "tunnels[0]: invalid tunnel config a,b,c,d,e at line 2 column 3"},
      {"tunnels:\n- TCP,a:1,b:2", "tunnels[0]: invalid tunnel network TCP at line 2 column 3"},
      {"tunnels:\n- tcp/sctp,a:1,b:2", "tunnels[0]: invalid tunnel network sctp at line 2 column 3"},
      {"tunnels:\n- tcp/,a:1,b:2", "tunnels[0]: invalid tunnel network  at line 2 column 3"},
      {"tunnels:\n- tcp,::1:53,b:2", "tunnels[0]: invalid tunnel target or address ::1:53 at line 2 column 3"},
      {"tunnels:\n- tcp,a:1,127.0.0.1", "tunnels[0]: invalid tunnel target or address 127.0.0.1 at line 2 column 3"},
      {"tunnels:\n- udp,a:1,[::1]53", "tunnels[0]: invalid tunnel target or address [::1]53 at line 2 column 3"},
      {"tunnels:\n- udp,a[b]:53,c:1", "tunnels[0]: invalid tunnel target or address a[b]:53 at line 2 column 3"},
      {"tunnels:\n- {network: tcp}",
       "tunnels[0].network: invalid type: string \"tcp\", expected a sequence at line 2 column 13"},
      {"tunnels:\n- {address: 53}",
       "tunnels[0].address: invalid type: integer `53`, expected a string at line 2 column 13"},
      {"tunnels:\n- 5", "tunnels[0]: invalid type: integer `5`, expected struct Inner at line 2 column 3"},
      {"- a", "invalid type: sequence, expected struct RawConfig at line 1 column 1"},
      {"hello", "invalid type: string \"hello\", expected struct RawConfig at line 1 column 1"},
      {"a: 1\n---\nb: 2",
       "deserializing from YAML containing more than one document is not supported at line 2 column 1"},
      {"m: {<<: 5}", "expected a mapping or list of mappings for merging, but found scalar"},
      {"port: 1\nport: 2", "duplicate entry with key \"port\" at line 2 column 1"},
      {"tun:\n  mtu: 1\n  mtu: 2", "tun: duplicate entry with key \"mtu\" at line 3 column 3"},
      {"a: *nope", "unknown anchor at line 1 column 4"},
      {nested_128, "recursion limit exceeded at line 1 column 131"},
  };
  // The cases carry no name of their own, so the document is printed to identify the one that
  // failed.
  for (const auto& [text, message] : cases) EXPECT_EQ(parse_error(text), message) << text;
}

// A typed error points at the value in the user's file: where it is written,
// also when it reaches its key through a merge key or an alias.
TEST(RawConfig, TypedErrorsPointAtTheValueAsWritten) {
  const std::pair<std::string, std::string> cases[] = {
      {"# c\n\nmixed-port: \"7890\"\n", "mixed-port: invalid type: string \"7890\", expected i64 at line 3 column 13"},
      {"tun:\n  enable: true\n  mtu: 4294967296\n",
       "tun.mtu: invalid value: integer `4294967296`, expected u32 at line 3 column 8"},
      {"dns:\n  enhanced-mode: redirect\n", "dns.enhanced-mode: invalid mode at line 2 column 18"},
      {"base: &b\n  mtu: x\n  stack: gvisor\ntun:\n  <<: *b\n  enable: true\n",
       "tun.mtu: invalid type: string \"x\", expected u32 at line 2 column 8"},
      {"a: &b {stack: \"lwip\"}\nx: 1\ntun: {<<: [{mtu: 9000}, *b]}\n",
       "tun.stack: invalid tun stack at line 1 column 15"},
      {"p: &p 'yes'\nallow-lan: *p\n",
       "allow-lan: invalid type: string \"yes\", expected a boolean at line 1 column 7"},
      {"r: &r\n  - a\n  - [b]\nrules: *r\n", "rules[1]: invalid type: sequence, expected a string at line 3 column 5"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(parse_error(text), message) << text;
}

// The main list's lines share one buffer: every item comes back as the
// text it stands for, in order, short or long, empty or written as
// another scalar, with the lines around it whole.
TEST(RawConfig, RuleLinesComeBackAsTheirTextsInOrder) {
  const RawConfig c = parse_ok(
      "rules:\n"
      "  - DOMAIN-SUFFIX,a.example.com,DIRECT\n"
      "  - ''\n"
      "  - 0x1F\n"
      "  - true\n"
      "  - ~\n"
      "  - MATCH\n"
      "  - !!str 12\n"
      "  - DOMAIN,b,REJECT\n");
  // A plain scalar comes back in its normal spelling, not as typed: 0x1F becomes 31 and ~ becomes
  // null. The !!str tag makes 12 a text, which reads the same.
  const Strings want = {
      "DOMAIN-SUFFIX,a.example.com,DIRECT", "", "31", "true", "null", "MATCH", "12", "DOMAIN,b,REJECT"};
  // Ends the test on a wrong count, because the loop below indexes c.rules by the size of want.
  ASSERT_EQ(c.rules.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(c.rules[i], want[i]) << i;
  // A list read from a document must equal one built from separate strings, so equality may depend
  // on the lines alone and not on how the list was filled.
  EXPECT_EQ(c.rules, TextLines(want));
}

TEST(RawConfig, WeakTypingFollowsTheWrittenBackText) {
  const RawConfig c = parse_ok(
      "port: 0x1ED2\n"
      "socks-port: -1\n"
      "secret: 0x1F\n"
      "external-controller: 1e3\n"
      "global-client-fingerprint: 007\n"
      "bind-address:\n"
      "allow-lan: TRUE\n"
      "mode: ''\n"
      "find-process-mode: ALWAYS\n"
      "rules: []\n"
      "lan-allowed-ips: []\n"
      "external-controller-cors: ~\n"
      "tun: {device: 7, include-uid-range: ['1000:1999']}\n");
  // Hexadecimal is accepted for integer fields: 0x1ED2 = 4096 + 3584 + 208 + 2 = 7890.
  EXPECT_EQ(c.port, 7890);
  EXPECT_EQ(c.socks_port, -1);
  EXPECT_EQ(c.secret, "31");
  // A text field takes the scalar as it would be written back: 1e3 is a float, so it gains a
  // decimal point and comes out as 1000.0.
  EXPECT_EQ(c.external_controller, "1000.0");
  // 007 keeps its leading zeros, unlike 0x1F above, which was read as a number and rewritten as
  // 31.
  EXPECT_EQ(c.global_client_fingerprint, "007");
  // A key with no value is a null, and a text field that is not optional receives the word null.
  // It does not fall back to its default, here "*".
  EXPECT_EQ(c.bind_address, "null");
  EXPECT_TRUE(c.allow_lan);
  EXPECT_EQ(c.mode, std::optional<std::string>(""));
  EXPECT_EQ(c.find_process_mode, constant::FindProcessMode::Always);
  EXPECT_TRUE(c.rules.empty());
  // Stops before the next line would read through an absent list.
  ASSERT_TRUE(c.lan_allowed_ips);
  EXPECT_TRUE(c.lan_allowed_ips->empty());
  EXPECT_FALSE(c.external_controller_cors);
  EXPECT_EQ(c.tun.device, "7");
  EXPECT_EQ(c.tun.include_uid_range, Strings{"1000:1999"});
  // The same null that becomes a text in secret leaves mode absent, because mode is optional.
  // Making a text field optional therefore changes what an empty key means.
  EXPECT_FALSE(parse_ok("mode: null").mode);
  EXPECT_EQ(parse_ok("secret:").secret, "null");
}

TEST(RawConfig, Sections) {
  const RawConfig c = parse_ok(
      "tun:\n"
      "  stack: MIXED\n"
      "  dns-hijack: []\n"
      "  include-uid: [1000, 1001]\n"
      "  iproute2-table-index: 5000000000\n"
      "  inet4-address: [10.0.0.1/30]\n"
      "  auto-route: false\n"
      "dns:\n"
      "  enhanced-mode: Fake-IP\n"
      "  fake-ip-filter-mode: Rule\n"
      "  fake-ip-ttl: -5\n"
      "  fake-ip-filter: []\n"
      "  use-hosts: false\n"
      "  listen:\n"
      "  nameserver: [8.8.8.8]\n"
      "  Enable: true\n"
      "  fallback-filter: {geoip-code: US}\n"
      "  nameserver-policy: {'+.a.com': [1.1.1.1], b.com: 8.8.8.8}\n"
      "sniffer:\n"
      "  Enable: true\n"
      "  override-destination: true\n"
      "  sniff: {TLS: {}, HTTP: {ports: [80, 8080-8090], override-destination: false}}\n"
      "profile: {store-selected: false}\n"
      "tls: {custom-certificates: [x]}\n"
      "external-controller-cors: {allow-origins: [], allow-private-network: }\n"
      "geox-url: {mmdb: 'http://m', GeoIP: x, asn: }\n");
  // Enum values ignore letter case, as MIXED here and Fake-IP and Rule below show. Keys do not,
  // which the two Enable lines in this document rely on.
  EXPECT_EQ(c.tun.stack, TunStack::Mixed);
  EXPECT_TRUE(c.tun.dns_hijack.empty());
  EXPECT_EQ(c.tun.include_uid, (std::vector<std::uint32_t>{1000, 1001}));
  // The value lies above 4294967295, so a field of 32 bits could not hold it.
  EXPECT_EQ(c.tun.iproute2_table_index, 5000000000);
  EXPECT_FALSE(c.tun.auto_route);
  EXPECT_EQ(c.dns.enhanced_mode, constant::DnsMode::FakeIp);
  EXPECT_EQ(c.dns.fake_ip_filter_mode, FakeIpFilterMode::Rule);
  EXPECT_EQ(c.dns.fake_ip_ttl, -5);
  EXPECT_TRUE(c.dns.fake_ip_filter.empty());
  EXPECT_FALSE(c.dns.use_hosts);
  EXPECT_EQ(c.dns.listen, "null");
  EXPECT_EQ(c.dns.nameserver, Strings{"8.8.8.8"});
  // The document says Enable with a capital, which is an unknown key and is skipped, so the
  // default false remains. The sniffer section repeats the check.
  EXPECT_FALSE(c.dns.enable);
  // The section gives just geoip-code, and geoip keeps its default of true: a partly written
  // section is laid over its defaults, not read into an empty one.
  EXPECT_TRUE(c.dns.fallback_filter.geoip);
  EXPECT_EQ(c.dns.fallback_filter.geoip_code, "US");
  ASSERT_EQ(c.dns.nameserver_policy.entries().size(), 2u);
  // The policy stays a raw mapping in document order, and its values may differ in shape: a list
  // under the first key, a single text under the second.
  EXPECT_EQ(c.dns.nameserver_policy.entries()[0].key.as_string(), "+.a.com");
  EXPECT_FALSE(c.sniffer.enable);
  EXPECT_TRUE(c.sniffer.override_destination);
  ASSERT_EQ(c.sniffer.sniff.size(), 2u);
  EXPECT_TRUE(c.sniffer.sniff.at("TLS").ports.empty());
  // An entry without override-destination leaves it unset, even though the section above it says
  // true. The HTTP entry shows the other case, a written false that is present and distinct from
  // unset.
  EXPECT_FALSE(c.sniffer.sniff.at("TLS").override_destination);
  // Ports are kept as texts: the number 80 is turned into one, and the range 8080-8090 is neither
  // split nor expanded at this stage.
  EXPECT_EQ(c.sniffer.sniff.at("HTTP").ports, (Strings{"80", "8080-8090"}));
  EXPECT_EQ(c.sniffer.sniff.at("HTTP").override_destination, std::optional<bool>(false));
  EXPECT_FALSE(c.profile.store_selected);
  // The key that is read is spelled custom-certifactes, as in the refusal cases above. The
  // document uses another spelling, which is skipped like any unknown key.
  EXPECT_TRUE(c.tls.custom_certifactes.empty());
  ASSERT_TRUE(c.external_controller_cors);
  EXPECT_EQ(c.external_controller_cors->allow_origins, std::optional<Strings>(Strings{}));
  // A null is accepted for this key, whereas dns.use-hosts refuses one with a type error.
  EXPECT_FALSE(c.external_controller_cors->allow_private_network);
  EXPECT_EQ(c.geox_url.mmdb, "http://m");
  // GeoIP differs from the expected key by its capitals, so the default stays. Comparing with a
  // fresh RawConfig keeps the default address out of this test.
  EXPECT_EQ(c.geox_url.geoip, RawConfig{}.geox_url.geoip);
  EXPECT_EQ(c.geox_url.asn, "null");
  EXPECT_EQ(parse_ok("tun: {stack: System}").tun.stack, TunStack::System);
  // The accepted word and the enumerator differ here: redir-host in the file selects Mapping.
  EXPECT_EQ(parse_ok("dns: {enhanced-mode: redir-host}").dns.enhanced_mode, constant::DnsMode::Mapping);
}

TEST(RawConfig, TunnelEntries) {
  const RawConfig c = parse_ok(
      "tunnels:\n"
      "- tcp/udp,127.0.0.1:5353,10.0.0.1:53\n"
      "- udp,[::1]:53, :53,DIRECT\n"
      "- tcp,localhost:,a:1,\n"
      "- {network: [sctp], address: no-port, target: x, extra: 1}\n"
      "- {network: ~, proxy: p}\n"
      "- ~\n"
      "- !tagged tcp,a:1,b:2\n");
  // Seven entries in, seven out: the null entry counts as a tunnel too. The checks below index the
  // list, so a wrong count must end the test here.
  ASSERT_EQ(c.tunnels.size(), 7u);
  // The text form splits its first part at slashes, so one line can serve several networks.
  EXPECT_EQ(c.tunnels[0].network, (Strings{"tcp", "udp"}));
  EXPECT_EQ(c.tunnels[0].address, "127.0.0.1:5353");
  EXPECT_EQ(c.tunnels[0].target, "10.0.0.1:53");
  EXPECT_EQ(c.tunnels[0].proxy, "");
  EXPECT_EQ(c.tunnels[1].target, " :53");  // blanks around commas stay
  EXPECT_EQ(c.tunnels[1].proxy, "DIRECT");
  // The trailing comma makes an empty fourth part, which gives the same empty proxy as the
  // three-part first line. The address "localhost:" also shows that a port may be empty as long as
  // the colon is there.
  EXPECT_EQ(c.tunnels[2].proxy, "");
  EXPECT_EQ(c.tunnels[3].network, Strings{"sctp"});  // the mapping form is taken as written
  EXPECT_EQ(c.tunnels[3].address, "no-port");
  // A null network gives an empty list in the mapping form, while a null for the tunnels key
  // itself is refused.
  EXPECT_TRUE(c.tunnels[4].network.empty());
  EXPECT_EQ(c.tunnels[4].proxy, "p");
  // A null entry is not an error either; it becomes a tunnel whose fields are empty.
  EXPECT_TRUE(c.tunnels[5].network.empty() && c.tunnels[5].address.empty());
  // The tag before the text is ignored and the line behind it is parsed as usual.
  EXPECT_EQ(c.tunnels[6].target, "b:2");
  EXPECT_TRUE(parse_ok("tunnels: []").tunnels.empty());
}

TEST(RawConfig, RawMappingsKeepMergedAndUnknownKeys) {
  const RawConfig c = parse_ok(
      "common: &common {type: ss, cipher: aes-128-gcm, udp: true}\n"
      "proxies:\n"
      "- <<: *common\n"
      "  name: a\n"
      "  udp: false\n"
      "  x-custom: [1]\n"
      "proxy-providers:\n"
      "  p1: {type: file, path: ./p.yaml}\n"
      "hosts:\n"
      "  z.com: 1.1.1.1\n"
      "  a.com: [2.2.2.2]\n");
  ASSERT_EQ(c.proxies.size(), 1u);
  const Node& p = c.proxies[0];
  // The merge is resolved while loading: the merged keys appear as ordinary entries and "<<"
  // itself is gone, so later readers need no knowledge of it.
  EXPECT_EQ(p.find("<<"), nullptr);
  EXPECT_EQ(p.find("type")->as_string(), "ss");
  // The mapping's own udp: false wins over the true it would get from common, although the merge
  // key is written first.
  EXPECT_FALSE(p.find("udp")->as_bool());
  EXPECT_TRUE(p.find("x-custom")->is_seq());
  EXPECT_EQ(c.proxy_providers.at("p1").find("path")->as_string(), "./p.yaml");
  ASSERT_EQ(c.hosts.entries().size(), 2u);
  // Hosts keep the order of the document; sorted by name, a.com would come first.
  EXPECT_EQ(c.hosts.entries()[0].key.as_string(), "z.com");
}

TEST(RawConfig, DeprecationWarnings) {
  // Warnings are drawn from the parsed config, so a document that sets nothing must give none.
  EXPECT_TRUE(deprecation_warnings(parse_ok("{}")).empty());
  EXPECT_EQ(deprecation_warnings(parse_ok("global-client-fingerprint: chrome")),
            Strings{"The `global-client-fingerprint` configuration is deprecated, please set `client-fingerprint` "
                    "directly on the proxy instead"});
}

}  // namespace
}  // namespace vexa::config

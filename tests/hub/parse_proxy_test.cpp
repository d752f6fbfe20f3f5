// Entries of `proxies:` through the dispatch: which types load, the texts
// that refuse an entry, the dialer each one gets and the `smux` block.
#include "hub/parse_proxy.hpp"

#include <gtest/gtest.h>

#include "config/raw_config.hpp"
#include "config/yaml_document.hpp"
#include "hub/applied.hpp"
#include "group/proxy.hpp"
#include "outbound/leaf.hpp"
#include "tunnel/registry.hpp"

namespace vexa::hub {
namespace {

using test::Applied;

// The document's one proxy applied: "loaded", or the apply's refusal.
std::string applied(Applied& a, const std::string& entry) {
  const auto r = a.apply("proxies:\n  - " + entry + "\nrules:\n  - MATCH,DIRECT\n");
  return r ? std::string("loaded") : r.error().message();
}

TEST(ProxyEntry, RefusedEntries) {
  struct Case {
    std::string yaml;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"{name: a, server: 127.0.0.1, port: 1}", "proxy 0: missing type"},
      {"{name: a, type: SS, server: 127.0.0.1, port: 1}", "proxy 0: unsupport proxy type: SS"},
      {"{name: a, type: nope}", "proxy 0: unsupport proxy type: nope"},
      {"{name: a, type: trojan, server: 127.0.0.1, port: 1, password: p, ech-opts: {enable: true, config: AAEC}}",
       "proxy 0: trojan: outbound not built yet (ECH)"},
      {"{name: a, type: direct}", "loaded"},
      {"{name: a, type: http, server: 127.0.0.1}", "proxy 0: missing field `port`"},
      {"{type: socks5, server: 127.0.0.1, port: 1}", "proxy 0: missing field `name`"},
      {"{type: dns}", "proxy 0: missing field `name`"},
      {"{name: a, type: http, server: 127.0.0.1, port: 1, Headers: [a]}", "proxy 0: 'headers' expected a map"},
      {"{name: a, type: socks5, server: 127.0.0.1, port: 1, udp: 1}", "loaded"},
  };
  Applied a;
  for (const auto& c : cases) EXPECT_EQ(applied(a, c.yaml), c.want) << c.yaml;
}

// Ports are read weakly: numbers of any kind and numeric texts in the
// strict unsigned syntax.
TEST(ProxyEntry, PortValues) {
  struct Case {
    std::string port;
    std::string want;  // the port, or the refusal after "proxy 0: "
  };
  const std::vector<Case> cases = {
      {"443", "443"},
      {"'443'", "443"},
      {"'0x1bb'", "443"},
      {"'0443'", "291"},
      {"443.9", "443"},
      {"~", "0"},
      {"'+443'", "cannot parse as int: invalid syntax: leading '+' rejected by ParseUint"},
      {"'-1'", "cannot parse as int: invalid syntax: leading '-' rejected by ParseUint"},
      {"-1", "value out of range for uint16: 18446744073709551615"},
      {"70000", "value out of range for uint16: 70000"},
      {"'70000'", "cannot parse as int: value out of range: 70000"},
      {"''", "cannot parse as int: invalid syntax: empty"},
      {"' 443'", "cannot parse as int: invalid syntax: invalid digit found in string"},
      {"'4_43'", "cannot parse as int: invalid syntax: invalid digit found in string"},
      {"'0x'", "cannot parse as int: invalid syntax: no digits after base prefix"},
      {"'99999999999999999999'", "cannot parse as int: invalid syntax: number too large to fit in target type"},
      {"true", "expected type 'uint16', got unconvertible type 'bool'"},
      {"[1]", "expected type 'uint16', got unconvertible type 'slice'"},
      {"!t 443", "expected type 'uint16', got unconvertible type 'tagged'"},
  };
  Applied a;
  for (const auto& c : cases) {
    const std::string got = applied(a, "{name: a, type: http, server: 127.0.0.1, port: " + c.port + "}");
    const bool number = c.want.front() >= '0' && c.want.front() <= '9';
    if (number) {
      ASSERT_EQ(got, "loaded") << c.port;
      EXPECT_EQ(tunnel::lookup_proxy("a")->addr(), "127.0.0.1:" + c.want) << c.port;
    } else {
      EXPECT_EQ(got, "proxy 0: " + c.want) << c.port;
    }
  }
}

// parse_proxy on its own, with the handles an apply would give it.
class ParseProxy : public ::testing::Test {
 protected:
  base::Result<outbound::OutboundAdapterPtr> parse(const std::string& entry, const ParseProxyOptions& options = {}) {
    auto node = config::load_yaml(entry);
    EXPECT_TRUE(node.has_value()) << entry;
    return parse_proxy(node ? *node : config::Node(), options, deps);
  }
  std::string outcome(const std::string& entry, const ParseProxyOptions& options = {}) {
    const auto r = parse(entry, options);
    if (!r) return r.error().message();
    return *r ? std::string(outbound::adapter_type_name((*r)->adapter_type())) : "none";
  }
  // The runtime dialer an outbound was given, if that is what it has.
  static const rt::RuntimeDialer* runtime_dialer(const outbound::OutboundAdapterPtr& o) {
    const auto* leaf = dynamic_cast<const outbound::LeafAdapter*>(o.get());
    return leaf ? dynamic_cast<const rt::RuntimeDialer*>(leaf->base().dialer.get()) : nullptr;
  }

  vexa::testing::TestRuntime t{1};
  OutboundDeps deps{.runtime = t.runtime_ptr()};
  const std::string http = "{name: h, type: http, server: 127.0.0.1, port: 1";
};

TEST_F(ParseProxy, TypeIsReadAsWritten) {
  struct Case {
    std::string entry;
    std::string want;
  };
  const Case cases[] = {
      {"{name: h, Type: http, server: s, port: 1}", "missing type"},
      {"{name: h, type: 5, server: s, port: 1}", "missing type"},
      {"{name: h, type: [http], server: s, port: 1}", "missing type"},
      {"[{type: http}]", "missing type"},
      {"~", "missing type"},
      // Tags are looked through to find the type, but the record then keeps
      // the key with the others it does not know, where a tag is refused.
      {"{name: h, type: !t http, server: s, port: 1}",
       "untagged and internally tagged enums do not support enum input"},
      {"{name: h, type: !t vmess, server: s, port: 1}",
       "untagged and internally tagged enums do not support enum input"},
      {"{name: h, type: Vmess}", "unsupport proxy type: Vmess"},
      {"{name: h, type: 'http '}", "unsupport proxy type: http "},
      {"{name: h, type: ''}", "unsupport proxy type: "},
      {"{name: h, type: hysteria3}", "unsupport proxy type: hysteria3"},
      {"{name: h, type: ss2022, server: s, port: 1, password: p, cipher: aes-128-gcm}", "Shadowsocks"},
      {"{name: d, type: direct}", "Direct"},
      {"{name: r, type: reject}", "Reject"},
      {"{name: r, type: reject, server: s, port: [1]}", "Reject"},  // other types' keys mean nothing here
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.entry), c.want) << c.entry;
}

// The block counts only as a plain mapping of text keys, and only once the
// outbound is built; an enabled one is checked and then waits for the
// multiplexer.
TEST_F(ParseProxy, SmuxBlock) {
  struct Case {
    std::string smux;
    std::string want;
  };
  const Case cases[] = {
      {"true", "Http"},
      {"~", "Http"},
      {"[enabled]", "Http"},
      {"!t {enabled: true}", "untagged and internally tagged enums do not support enum input"},  // a leftover key
      {"{1: x, enabled: true}", "Http"},
      {"{}", "Http"},
      {"{enabled: false, protocol: nope, max-connections: -1}", "Http"},
      {"{enabled: false, brutal-opts: {enabled: true, up: x}}", "Http"},
      {"{enabled: true, protocol: H2MUX}", "unknown protocol: H2MUX"},
      {"{enabled: true, protocol: smux, brutal-opts: {enabled: true}}",
       "singmux: brutal congestion control not implemented (Linux-only) [L-SINGMUX-BRUTAL-DEFERRED]"},
      // Enabled: the entry is wrapped and keeps its type.
      {"{enabled: true, brutal-opts: {enabled: false, up: 1, down: 2}}", "Http"},
      {"{enabled: 1, protocol: yamux}", "Http"},
      {"{enabled: false, padding: [1]}", "expected type 'bool', got unconvertible type 'slice'"},
      {"{enabled: false, brutal-opts: [1]}", "invalid type: sequence, expected struct BrutalOptionDto"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(http + ", smux: " + c.smux + "}"), c.want) << c.smux;
  // The entry's own refusal comes first.
  EXPECT_EQ(outcome("{name: h, type: http, server: s, smux: {enabled: true, protocol: nope}}"), "missing field `port`");
}

TEST_F(ParseProxy, DialerChoice) {
  const std::string registry_missing =
      "dialer-proxy requires proxy registry injection (ParseProxyOptions::proxy_registry not set)";
  EXPECT_EQ(outcome(http + ", dialer-proxy: up}"), registry_missing);
  EXPECT_EQ(outcome("{name: d, type: dns, dialer-proxy: up}"), registry_missing) << "before the relay is looked up";
  const ParseProxyOptions with_registry{.proxy_registry = [](std::string_view) { return outbound::ProxyPtr(); }};
  EXPECT_EQ(outcome(http + ", dialer-proxy: up}", with_registry), "Http") << "the name is looked up at dial time";

  // A direct entry never goes through another proxy.
  const auto direct = parse("{name: d, type: direct, dialer-proxy: nope, routing-mark: 9, tfo: true}");
  ASSERT_TRUE(direct.has_value()) << direct.error().message();
  const auto* dialer = runtime_dialer(*direct);
  ASSERT_NE(dialer, nullptr);
  EXPECT_TRUE(dialer->options().use_secondary_resolver);
  EXPECT_EQ(dialer->options().routing_mark, 9u);
  EXPECT_EQ((*direct)->proxy_info().dialer_proxy, "");
  EXPECT_EQ((*direct)->proxy_info().routing_mark, 9u);
  EXPECT_TRUE((*direct)->proxy_info().tfo);
  EXPECT_TRUE((*direct)->support_udp());

  // The entry's dial options reach the runtime dialer.
  const auto h = parse(http + ", ip-version: IPv6-Prefer, interface-name: eth9, routing-mark: -2}");
  ASSERT_TRUE(h.has_value()) << h.error().message();
  dialer = runtime_dialer(*h);
  ASSERT_NE(dialer, nullptr);
  EXPECT_EQ(dialer->options().ip_preference, constant::DnsPrefer::Ipv6Prefer);
  EXPECT_EQ(dialer->options().interface_name, "eth9");
  EXPECT_EQ(dialer->options().routing_mark, 0xFFFFFFFEu);
  EXPECT_FALSE(dialer->options().use_secondary_resolver);
  EXPECT_FALSE(dialer->options().system_lookup_only);

  // An override is every outbound's dialer, whatever the entry says.
  const auto override = std::make_shared<rt::RuntimeDialer>(t.runtime_ptr(), rt::RuntimeDialerOptions{});
  const ParseProxyOptions overridden{.dialer_override = override};
  const std::string entries[] = {http + ", dialer-proxy: up}", "{name: d, type: direct}"};
  for (const std::string& entry : entries) {
    const auto o = parse(entry, overridden);
    ASSERT_TRUE(o.has_value()) << o.error().message();
    EXPECT_EQ(runtime_dialer(*o), override.get()) << entry;
  }

  const outbound::options::BasicOption basic;
  const auto name_servers = dialer_for(basic, {}, t.runtime_ptr(), DialerFlags{.bypass_injected_resolver = true});
  ASSERT_TRUE(name_servers.has_value());
  EXPECT_TRUE(dynamic_cast<const rt::RuntimeDialer&>(**name_servers).options().system_lookup_only);

  // Entries of one load that dial alike share one dialer; any option apart
  // gives one of its own, with that option.
  rt::DialerShare share;
  outbound::options::BasicOption marked;
  marked.routing_mark = 7;
  const auto a = dialer_for(basic, {}, t.runtime_ptr(), {}, &share);
  const auto b = dialer_for(basic, {}, t.runtime_ptr(), {}, &share);
  const auto c = dialer_for(marked, {}, t.runtime_ptr(), {}, &share);
  const auto d = dialer_for(basic, {}, t.runtime_ptr(), DialerFlags{.use_secondary_resolver = true}, &share);
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
  EXPECT_NE(*a, *d);
  EXPECT_NE(*c, *d);
  EXPECT_EQ(dynamic_cast<const rt::RuntimeDialer&>(**c).options().routing_mark, 7u);
  EXPECT_TRUE(dynamic_cast<const rt::RuntimeDialer&>(**d).options().use_secondary_resolver);
  EXPECT_NE(*dialer_for(basic, {}, t.runtime_ptr()), *a);
}

// What an apply hands every entry of its document.
TEST(ParseProxyOptionsOfADocument, CarryTheGlobalFingerprintAndTheRegistry) {
  auto raw = config::unmarshal_raw_config("global-client-fingerprint: chrome\n");
  ASSERT_TRUE(raw.has_value());
  const ParseProxyOptions options = parse_options_of(*raw);
  EXPECT_EQ(options.global_client_fingerprint, "chrome");
  EXPECT_TRUE(static_cast<bool>(options.proxy_registry));
  EXPECT_FALSE(options.downloaded);
  EXPECT_EQ(options.dialer_override, nullptr);
}

}  // namespace
}  // namespace vexa::hub

// Proxy entries: which types load, the texts that refuse an entry, and the
// records the loadable ones decode to.
#include "config/raw_proxy.hpp"

#include <gtest/gtest.h>

#include "config/raw_config.hpp"

namespace vexa::config {
namespace {

// The index 0 passed on is the number seen in the "proxy 0: " prefix. A document that fails to
// load gets the prefix "document: " instead, so it can't pass for a refusal of the entry itself.
base::Result<ProxyOption> entry(const std::string& yaml) {
  auto raw = unmarshal_raw_config("proxies:\n  - " + yaml + "\n");
  if (!raw) return base::fail(base::BaseError::message("document: " + raw.error().message()));
  EXPECT_EQ(raw->proxies.size(), 1u);
  return parse_proxy_entry(raw->proxies.at(0), 0);
}

TEST(ProxyEntry, RefusedEntries) {
  struct Case {
    std::string yaml;
    std::string want;
  };
  // The type is judged before the other fields: nope lacks server and port, yet the type is what
  // gets reported. Type names match by exact case, so SS is unknown, while keys fold case: Headers
  // is reported as 'headers'. The udp flag is strict here and refuses the integer 1, which a
  // group's disable-udp accepts.
  const std::vector<Case> cases = {
      {"{name: a, server: 127.0.0.1, port: 1}", "proxy 0: missing type"},
      {"{name: a, type: SS, server: 127.0.0.1, port: 1}", "proxy 0: unsupport proxy type: SS"},
      {"{name: a, type: nope}", "proxy 0: unsupport proxy type: nope"},
      {"{name: a, type: vmess, server: 127.0.0.1, port: 1}", "proxy 0: vmess: outbound not built yet"},
      {"{name: a, type: direct}", "proxy 0: direct: outbound not built yet"},
      {"{name: a, type: http, server: 127.0.0.1}", "proxy 0: missing field `port`"},
      {"{type: socks5, server: 127.0.0.1, port: 1}", "proxy 0: missing field `name`"},
      {"{type: dns}", "proxy 0: missing field `name`"},
      {"{name: a, type: http, server: 127.0.0.1, port: 1, Headers: [a]}", "proxy 0: 'headers' expected a map"},
      {"{name: a, type: socks5, server: 127.0.0.1, port: 1, udp: 1}",
       "proxy 0: invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) {
    const auto r = entry(c.yaml);
    EXPECT_EQ(r ? std::string("loaded") : r.error().message(), c.want) << c.yaml;
  }
}

// Ports are read weakly: numbers of any kind and numeric texts in the
// strict unsigned syntax.
TEST(ProxyEntry, PortValues) {
  struct Case {
    std::string port;
    std::string want;  // the port, or the refusal after "proxy 0: "
  };
  // A leading 0 means octal, so '0443' is 4*64 + 4*8 + 3 = 291. The number -1 is first taken as a
  // 64-bit unsigned value and then fails the range check, which is why the message shows
  // 18446744073709551615. The number 70000 and the text '70000' fail at different steps, the range
  // check and the text parser, and so have different messages. A null reads as 0.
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
  for (const auto& c : cases) {
    // The port text goes in unchanged, so the quotes inside a case decide whether YAML sees a
    // number or a string.
    const auto r = entry("{name: a, type: http, server: 127.0.0.1, port: " + c.port + "}");
    const std::string got = r ? std::to_string(std::get<HttpOption>(*r).port) : r.error().message();
    // The first character tells the two kinds of expectation apart: a digit means a port compared
    // as it stands, anything else a refusal that still needs its prefix. A refusal text in the
    // table must therefore not begin with a digit.
    EXPECT_EQ(got, c.want.front() >= '0' && c.want.front() <= '9' ? c.want : "proxy 0: " + c.want) << c.port;
  }
}

TEST(ProxyEntry, HttpRecordKeepsHeaderOrderAndFoldsKeyCase) {
  // Server and PORT reach their fields in spite of their case, but header names keep theirs. The
  // header value 1 is a number in YAML and becomes the text "1".
  const auto r = entry(
      "{name: h, type: http, Server: ::1, PORT: 3128, username: u, password: p, sni: s, interface-name: eth0,"
      " routing-mark: 7, tfo: true, headers: {Zeta: 1, Alpha: two}}");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const auto& o = std::get<HttpOption>(*r);
  EXPECT_EQ(o.name, "h");
  EXPECT_EQ(o.server, "::1");
  EXPECT_EQ(o.port, 3128);
  EXPECT_EQ(o.username, "u");
  EXPECT_EQ(o.password, "p");
  EXPECT_EQ(o.sni, "s");
  EXPECT_EQ(o.interface_name, "eth0");
  EXPECT_EQ(o.routing_mark, 7u);
  EXPECT_TRUE(o.tfo);
  EXPECT_FALSE(o.tls);
  // HeaderList is compared in order, so a container that sorted by name would fail here with Alpha
  // ahead of Zeta.
  EXPECT_EQ(o.headers, (HeaderList{{"Zeta", "1"}, {"Alpha", "two"}}));
}

TEST(ProxyEntry, Socks5Record) {
  const auto r = entry("{name: s, type: socks5, server: 127.0.0.1, port: 1080, udp: true, dialer-proxy: x}");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const auto& o = std::get<Socks5Option>(*r);
  EXPECT_EQ(o.port, 1080);
  EXPECT_TRUE(o.udp);
  EXPECT_EQ(o.dialer_proxy, "x");
  EXPECT_TRUE(o.username.empty());
}

TEST(ProxyEntry, DnsRecordTakesTheCommonOptions) {
  // A dns entry loads without server and port, which the http cases require, but it still needs a
  // name. Routing-Mark shows that key case is folded for this type too.
  const auto r = entry("{name: dnsout, type: dns, Routing-Mark: 3, dialer-proxy: x}");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const auto& o = std::get<DnsOption>(*r);
  EXPECT_EQ(o.name, "dnsout");
  EXPECT_EQ(o.routing_mark, 3u);
  EXPECT_EQ(o.dialer_proxy, "x");
}

}  // namespace
}  // namespace vexa::config

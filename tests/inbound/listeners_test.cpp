// Listener entries read from a document, their view, and the apply that
// reconciles the running listeners with a new document.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/raw_config.hpp"
#include "hub/apply_listeners.hpp"
#include "inbound/inbound_fixture.hpp"
#include "inbound/registry.hpp"
#include "inbound/tunnels.hpp"
#include "support/ports.hpp"

namespace vexa::inbound::test {
namespace {

// A document that fails to parse is recorded as a non-fatal failure and an empty config is
// returned. ASSERT_TRUE cannot be used here, because it returns without a value and so needs a
// void function. The calling test therefore goes on with defaults.
config::RawConfig raw(const std::string& yaml) {
  auto r = config::unmarshal_raw_config(yaml);
  EXPECT_TRUE(r.has_value()) << yaml;
  return r ? std::move(*r) : config::RawConfig{};
}

// Wraps one flow mapping as the sole item of a list, so "{type: socks}" is parsed as "listeners:\n
// - {type: socks}\n". The emptiness check keeps listeners[0] from being read when the document
// gave no entry.
std::expected<ListenerConfig, std::string> entry(const std::string& yaml) {
  auto r = raw("listeners:\n  - " + yaml + "\n");
  if (r.listeners.empty()) return std::unexpected(std::string("no entry"));
  return parse_listener(r.listeners[0]);
}

TEST(ListenerEntry, ViewAndAddresses) {
  auto c = entry("{name: s1, type: socks}");
  ASSERT_TRUE(c.has_value()) << c.error();
  // The view keeps omitted fields as empty strings. The defaults for address and port show up only
  // in address_text below.
  EXPECT_EQ(c->render(),
            R"({"name":"s1","listen":"","port":"","special_rules":"","special_proxy":"","type":"socks","udp":true})");
  EXPECT_EQ(c->address_text(), "0.0.0.0:0");

  c = entry("{name: m, type: mixed, listen: '::', port: '7890-7892,8000', Udp: 'false', rule: r1, proxy: DIRECT}");
  ASSERT_TRUE(c.has_value()) << c.error();
  // The range 7890-7892 expands to three ports, followed by 8000, in the order written, and each
  // one repeats the bracketed IPv6 address.
  EXPECT_EQ(c->address_text(), "[::]:7890,[::]:7891,[::]:7892,[::]:8000");
  EXPECT_FALSE(c->udp);
  EXPECT_EQ(c->rule, "r1");

  auto a = entry("{name: h, type: http, port: 7890}");
  auto b = entry("{name: h, type: http, port: '7890', udp: true}");
  ASSERT_TRUE(a && b);
  // Port 7890 compares equal as a number and as text. The udp key makes no difference on an http
  // listener, whose udp stays false.
  EXPECT_TRUE(a->same_as(*b));
  EXPECT_FALSE(a->udp);
  auto d = entry("{name: h, type: http, port: 7890, listen: 0.0.0.0}");
  EXPECT_FALSE(a->same_as(*d));
  auto users = entry("{name: h, type: http, port: 7890, users: [{username: u, password: p}]}");
  ASSERT_TRUE(users.has_value());
  // Users are left out of the rendered view, so equal views do not mean equal listeners. Whoever
  // decides on a rebind has to use same_as.
  EXPECT_EQ(users->render(), a->render());
  EXPECT_FALSE(users->same_as(*a));  // a change of users rebinds
}

TEST(ListenerEntry, Refusals) {
  // Messages are compared in full, so a change of wording has to be made here too. The key `type`
  // must be lower case, unlike `Udp` in the test above, and so must its value.
  const std::pair<std::string, std::string> cases[] = {
      {"{name: a}", "inbound listener missing `type` field"},
      {"{Type: socks}", "inbound listener missing `type` field"},
      {"{type: HTTP}",
       "unsupported inbound type: HTTP ([L-IIIG-INBOUND-TYPE-DEFERRED]; only "
       "socks/http/mixed/shadowsocks/trojan/vless/vmess/tuic/hysteria2 wired)"},
      {"{type: socks, listen: localhost}", "ParseAddr(\"localhost\"): unable to parse IP"},
      {"{type: socks, listen: '127.0.0.1%eth0'}", "ParseAddr(\"127.0.0.1%eth0\"): unable to parse IP"},
      {"{type: http, users: {u: p}}", "inbound `users` must be a list of {username, password}"},
      {"{type: http, users: [u]}", "inbound `users` entry must be a mapping {username, password}"},
      {"{type: http, name: [a]}", "expected a string scalar, got Sequence [String(\"a\")]"},
      {"{type: socks, certificate: x.pem}",
       "inbound server-side TLS field `certificate` not yet supported ([L-IIIG-INBOUND-TLS-DEFERRED]); vexa-tls is "
       "client-only"},
      {"{type: vmess, port: 1}", "inbound type vmess is not built yet"},
  };
  for (const auto& [yaml, message] : cases) {
    auto c = entry(yaml);
    ASSERT_FALSE(c.has_value()) << yaml;
    EXPECT_EQ(c.error(), message) << yaml;
  }
  auto ok = entry("{type: socks, certificate: '', users: [{username: 123, password: 456}]}");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  // Unquoted numbers are taken as text for credentials, and an empty certificate counts as none,
  // so the TLS refusal in the table above does not apply.
  EXPECT_EQ(ok->users, (std::vector<access::AuthUser>{{"123", "456"}}));
  // Floats name users in exponent form.
  ok = entry("{type: socks, users: [{username: 1.5, password: -8080.0}, {username: .inf, password: 1e-400}]}");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  // -8080.0 is -8.08 times ten to the third, hence -8.08E+03. 1e-400 is too small for a double and
  // becomes zero, hence 0E+00.
  EXPECT_EQ(ok->users, (std::vector<access::AuthUser>{{"1.5E+00", "-8.08E+03"}, {"inf", "0E+00"}}));
}

TEST(ListenerSet, BuildErrorsAndLegacyPorts) {
  // The error carries the zero-based position of the entry, while a duplicate is reported by its
  // name, even when the two types differ.
  EXPECT_EQ(build_listener_configs(raw("listeners:\n  - {name: a}\n").listeners).error(),
            "listener 0: inbound listener missing `type` field");
  EXPECT_EQ(
      build_listener_configs(raw("listeners:\n  - {name: s1, type: socks}\n  - {name: s1, type: http}\n").listeners)
          .error(),
      "listener s1 is the duplicate name");
  auto legacy = legacy_port_listeners(7890, 0, 17890, false, "*");
  ASSERT_EQ(legacy.size(), 2u);
  EXPECT_EQ(legacy[0].name, "DEFAULT-HTTP");
  EXPECT_EQ(legacy[1].address_text(), "127.0.0.1:17890");
  EXPECT_EQ(legacy_port_listeners(0, 0, 1, true, "*")[0].address_text(), "0.0.0.0:1");
  // 70000 is above 65535 and gives no listener, rather than wrapping round to 4464.
  EXPECT_TRUE(legacy_port_listeners(0, 70000, 0, true, "*").empty());
  EXPECT_TRUE(legacy_port_listeners(1, 2, 3, true, "router.lan").empty());

  std::vector<ListenerConfig> set =
      *build_listener_configs(raw("listeners:\n  - {name: DEFAULT-MIXED, type: http}\n").listeners);
  // The name decides: the document's own DEFAULT-MIXED is already in the set, so the legacy
  // listener of that name is not added and the http kind stays.
  add_legacy_listeners(set, legacy_port_listeners(0, 0, 17890, false, "*"));
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].kind, ServerKind::Http);
}

TEST(InboundSettings, ApplyErrors) {
  // The prefix length is read strictly: 08 is refused for its leading zero instead of being taken
  // as 8.
  EXPECT_EQ(hub::apply_inbound_settings(raw("lan-allowed-ips: [10.0.0.0/08]\n")).error().message(),
            "invalid lan-allowed-ips CIDR 10.0.0.0/08");
  EXPECT_EQ(hub::apply_inbound_settings(raw("skip-auth-prefixes: [x]\n")).error().message(),
            "invalid skip-auth-prefixes CIDR x");
  EXPECT_EQ(
      hub::apply_inbound_settings(raw("listeners:\n  - {name: a, type: http, listen: localhost}\n")).error().message(),
      "listener 0: ParseAddr(\"localhost\"): unable to parse IP");
  ASSERT_TRUE(hub::apply_inbound_settings(raw("authentication: ['u:p']\n")).has_value());
  ASSERT_TRUE(access::global_authenticator_store()->get());
  EXPECT_TRUE(access::global_authenticator_store()->get()->verify("u", "p"));
  // A document without authentication clears the process-wide store instead of keeping the old
  // users. This also stops u:p from carrying over into later tests.
  ASSERT_TRUE(hub::apply_inbound_settings(raw("{}\n")).has_value());
  EXPECT_FALSE(access::global_authenticator_store()->get());
}

class ApplyTest : public InboundTest {
 protected:
  // The registries of listeners and tunnels outlive a test, and the next apply would reconcile
  // against whatever was left in them. This destructor runs before the base fixture's, so
  // everything is closed while the base is still whole.
  ~ApplyTest() override {
    close_all_listeners();
    close_all_tunnels();
  }
  // A failed assertion returns from this helper only; the test that called it carries on.
  void apply(const std::string& yaml) {
    auto r = hub::apply_listeners(raw(yaml), engine, deps());
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  // Builds a new snapshot on each call, so a test has to call it again after an apply to see the
  // change.
  static std::map<std::string, std::vector<base::SocketAddr>> bound() {
    std::map<std::string, std::vector<base::SocketAddr>> out;
    for (auto& l : bound_listeners()) out[l.name] = l.addrs;
    return out;
  }
};

// The users text is pasted inside the mapping of a, right after its port, so it must start with a
// comma. b never gets users, which lets a test change a alone.
std::string doc(std::uint16_t p1, std::uint16_t p2, const std::string& users = "") {
  return "listeners:\n  - {name: a, type: socks, listen: 127.0.0.1, port: " + std::to_string(p1) + users +
         "}\n  - {name: b, type: mixed, listen: 127.0.0.1, port: " + std::to_string(p2) + "}\n";
}

TEST_F(ApplyTest, ReconcilesOnlyWhatChanged) {
  auto echo = echo_server();
  const auto p1 = testing::free_tcp_port(), p2 = testing::free_tcp_port(), p3 = testing::free_tcp_port();
  apply(doc(p1, p2));
  ASSERT_EQ(bound().size(), 2u);

  // A connection through b survives an apply of the same document.
  Client kept(p2);
  // Greeting and request go out together: version 5 with one method, 0 for no authentication, then
  // CONNECT to an IPv4 address and the echo port.
  kept.send(byte_string({5, 1, 0}) + byte_string({5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(echo.port()));
  // 2 bytes choose the method and 10 answer the CONNECT: 4 of header, 4 of address and 2 of port.
  ASSERT_EQ(kept.receive(12).size(), 12u);
  apply(doc(p1, p2));
  kept.send("same");
  EXPECT_EQ(kept.receive(4), "same");

  // New users on a rebind a; b keeps its socket and its connection.
  apply(doc(p1, p2, ", users: [{username: u, password: p}]"));
  {
    Client c(p1);
    c.send(byte_string({5, 1, 0}));
    // The client offers only method 0, yet the answer is 2, user name and password, which shows
    // that a now runs with the new users.
    EXPECT_EQ(c.receive(2), byte_string({5, 2}));
  }
  kept.send("kept");
  EXPECT_EQ(kept.receive(4), "kept");

  // A changed port moves a; removing b closes its listener.
  apply("listeners:\n  - {name: a, type: socks, listen: 127.0.0.1, port: " + std::to_string(p3) + "}\n");
  EXPECT_EQ(bound().size(), 1u);
  EXPECT_EQ(bound()["a"][0].port, p3);
  // Binding the old ports again shows that the sockets are really closed, not just gone from the
  // registry.
  EXPECT_TRUE(testing::can_bind_loopback(p2));
  EXPECT_TRUE(testing::can_bind_loopback(p1));
}

TEST_F(ApplyTest, BusyPortBindsNothingAndIsLogged) {
  Server busy(nullptr);
  const auto free = testing::free_tcp_port();
  // The port list is quoted because a bare comma would end the value inside the flow mapping. The
  // apply still has to succeed, since the helper asserts it, even though one of the ports is
  // taken.
  apply("listeners:\n  - {name: s1, type: socks, listen: 127.0.0.1, port: '" + std::to_string(free) + "," +
        std::to_string(busy.port()) + "'}\n");
  // A listener binds all of its addresses or none: the free port must not stay open when its
  // neighbour fails.
  EXPECT_TRUE(bound().empty());
  EXPECT_TRUE(testing::can_bind_loopback(free));
}

// A listener on the IPv6 wildcard serves IPv4 clients too (a dual-stack
// socket), the way users expect "::" to mean every address.
TEST_F(ApplyTest, Ipv6WildcardServesIpv4Clients) {
  const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (probe < 0) GTEST_SKIP() << "no IPv6 on this machine";
  ::close(probe);
  auto echo = echo_server();
  const auto p = testing::free_tcp_port();
  apply("listeners:\n  - {name: w, type: socks, listen: '::', port: " + std::to_string(p) + "}\n");
  ASSERT_EQ(bound().size(), 1u);
  Client c(p);  // from 127.0.0.1
  c.send(byte_string({5, 1, 0}) + byte_string({5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(echo.port()));
  ASSERT_EQ(c.receive(12).size(), 12u);
  c.send("four");
  EXPECT_EQ(c.receive(4), "four");
}

TEST_F(ApplyTest, LegacyMixedPort) {
  const auto p = testing::free_tcp_port();
  apply("mixed-port: " + std::to_string(p) + "\n");
  auto b = bound();
  ASSERT_EQ(b.size(), 1u);
  // mixed-port alone listens on loopback only.
  EXPECT_EQ(b["DEFAULT-MIXED"][0].to_string(), "127.0.0.1:" + std::to_string(p));
}

TEST_F(ApplyTest, TunnelsForwardAndReject) {
  auto echo = echo_server();
  UdpClient udp_echo;
  std::atomic<bool> stop{false};
  // The thread holds udp_echo and stop by reference, so both are declared before it and it is
  // joined before they go out of scope.
  std::thread echo_thread([&] { udp_echo.echo_until(stop); });
  UdpClient client;
  const auto udp_exchange = [&](std::uint16_t port, const std::string& payload) {
    client.send_to(port, payload);
    return client.receive();
  };
  const auto tcp_port = testing::free_tcp_port(), udp_port = testing::free_tcp_port(),
             blocked = testing::free_tcp_port();
  const auto target = [](std::uint16_t p) { return "127.0.0.1:" + std::to_string(p); };
  const std::string yaml = "tunnels:\n  - tcp," + target(tcp_port) + "," + target(echo.port()) + "\n  - udp," +
                           target(udp_port) + "," + target(udp_echo.port()) + "\n  - tcp/udp," + target(blocked) + "," +
                           target(echo.port()) + ",REJECT\n";
  apply(yaml);
  const auto forwards = bound_tunnels();
  // One tcp, one udp and two from tcp/udp make four forwards.
  ASSERT_EQ(forwards.size(), 4u);
  EXPECT_EQ(forwards[0].label.substr(0, 4), "tcp/");
  EXPECT_EQ(forwards[3].label.substr(0, 4), "udp/");

  Client c(tcp_port);
  c.send("via tunnel");
  EXPECT_EQ(c.receive(10), "via tunnel");
  EXPECT_EQ(udp_exchange(udp_port, "dgram"), "dgram");
  Client r(blocked);
  r.send("x");
  // REJECT does not refuse the TCP connection itself: the client gets in and is then closed. A
  // datagram simply gets no answer.
  EXPECT_TRUE(r.closed_by_peer());
  EXPECT_EQ(udp_exchange(blocked, "dgram"), "");

  // The same section again keeps the forwards and their connections.
  apply(yaml);
  c.send("again");
  EXPECT_EQ(c.receive(5), "again");
  // A missing section counts as an empty one, so the forwards are closed.
  apply("{}\n");
  EXPECT_TRUE(bound_tunnels().empty());
  // The flag has to be set before the join, which would otherwise wait for a loop that has no
  // reason to end.
  stop = true;
  echo_thread.join();
}

}  // namespace
}  // namespace vexa::inbound::test

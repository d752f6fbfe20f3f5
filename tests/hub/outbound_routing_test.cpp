// `proxies:` entries applied from a document: a MATCH rule sends a
// connection through a scripted HTTP or SOCKS5 proxy on loopback, and bad
// entries fail the apply with their texts.
#include <gtest/gtest.h>

#include "hub/applied.hpp"
#include "statistic/tracker.hpp"
#include "support/http_exchange.hpp"
#include "support/loopback_server.hpp"
#include "support/test_inbound.hpp"
#include "support/test_runtime.hpp"
#include "tunnel/engine.hpp"
#include "tunnel/registry.hpp"

namespace vexa::hub {
namespace {

using testing::read_n;
using testing::write_all;

// Reads the client's opening bytes up to `request_end`, answers `grant`,
// then echoes until the client goes.
std::function<void(int)> proxy_then_echo(std::vector<std::pair<std::size_t, std::string>> steps,
                                         std::shared_ptr<std::string> seen) {
  // The steps move into the returned handler, which outlives this call, while `seen` stays shared
  // with the test so that it can compare the bytes afterwards.
  return [steps = std::move(steps), seen](int fd) {
    // Each step waits for its full request length before it replies, so the script stays in step
    // with the client: a length too large would leave both sides waiting for each other.
    for (const auto& [length, reply] : steps) {
      *seen += read_n(fd, length);
      write_all(fd, reply);
    }
    for (;;) {
      // One byte at a time, so a message of any length is echoed without waiting for more; an
      // empty read is taken as the end of the connection.
      const std::string b = read_n(fd, 1);
      if (b.empty()) return;
      write_all(fd, b);
    }
  };
}

using test::Applied;

TEST(OutboundRouting, MatchRuleReachesTheOriginThroughEachProxyType) {
  // The expected header bytes in full, order included. The authorization line is there because the
  // http entry below sets a username and password.
  const std::string connect =
      "CONNECT 127.0.0.1:18080 HTTP/1.1\r\nHost: 127.0.0.1:18080\r\nUser-Agent: Go-http-client/1.1\r\n"
      "Proxy-Connection: Keep-Alive\r\nProxy-Authorization: Basic dTpw\r\n\r\n";
  const std::string socks_connect("\x05\x01\x00\x01\x7f\x00\x00\x01\x46\xa0", 10);
  struct Case {
    std::string entry;
    // How many bytes to read and what to answer. HTTP needs one exchange; SOCKS5 needs two, a
    // 3-byte greeting and then the 10-byte connect request.
    std::vector<std::pair<std::size_t, std::string>> steps;
    std::string want_seen;
  };
  const std::vector<Case> cases = {
      {"{name: px, type: http, server: 127.0.0.1, port: PORT, username: u, password: p}",
       {{connect.size(), "HTTP/1.0 200 Connection established\r\n\r\n"}},
       connect},
      {"{name: px, type: socks5, server: 127.0.0.1, port: PORT}",
       {{3, std::string("\x05\x00", 2)}, {10, std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x01", 10)}},
       std::string("\x05\x01\x00", 3) + socks_connect},
  };
  // One runtime for all cases: the published registry keeps using it.
  Applied a;
  // Every case applies its own document under the same name `px`, so a later apply has to replace
  // the outbound of the one before.
  for (const auto& c : cases) {
    auto seen = std::make_shared<std::string>();
    testing::Server peer(proxy_then_echo(c.steps, seen));
    std::string entry = c.entry;
    // The peer's port is known only once it exists, so the entry carries PORT as text until here.
    entry.replace(entry.find("PORT"), 4, std::to_string(peer.port()));
    const auto applied = a.apply("proxies:\n  - " + entry + "\nrules:\n  - MATCH,px\n");
    ASSERT_TRUE(applied.has_value()) << applied.error().message();
    const auto order = tunnel::proxy_order_snapshot();
    EXPECT_NE(std::find(order.begin(), order.end(), "px"), order.end());
    // Taken after the apply, so that the inbound runs on the engine holding this case's rule.
    const auto engine = tunnel::current_engine();
    ASSERT_NE(engine, nullptr);
    testing::TestInbound in(a.t.runtime(), a.t.strand(), engine, {"", base::IpAddr::v4(127, 0, 0, 1), 18080});
    const int fd = testing::connect_loopback(in.tcp_port(), 20);
    ASSERT_GE(fd, 0);
    write_all(fd, "ping");
    // The echo starts only after the last step, so once "ping" is back the whole handshake has
    // been recorded and `seen` can be compared.
    EXPECT_EQ(read_n(fd, 4), "ping") << c.entry;
    ::close(fd);
    EXPECT_EQ(*seen, c.want_seen) << c.entry;
    in.close();
    // The handler loops until a read comes back empty, so tracked connections are closed before
    // `peer` goes out of scope and the next case begins.
    statistic::TrackerManager::global()->close_all();
  }
}

TEST(OutboundRouting, EntriesThatFailTheApply) {
  struct Case {
    std::string proxies;
    std::string want;
  };
  // Each entry breaks a single rule: DIRECT is taken without being declared in the document, and a
  // username of 256 bytes is one over the limit of 255.
  const std::vector<Case> cases = {
      {"  - {name: DIRECT, type: socks5, server: 127.0.0.1, port: 1}", "proxy DIRECT is the duplicate name"},
      {"  - {name: a, type: socks5, server: 127.0.0.1, port: 1}\n  - {name: a, type: http, server: 127.0.0.1, port: 2}",
       "proxy a is the duplicate name"},
      {"  - {name: a, type: socks5, server: 127.0.0.1, port: 1, username: " + std::string(256, 'u') + "}",
       "proxy 0: socks5: username or password longer than 255 bytes"},
      {"  - {name: a, type: http, server: 127.0.0.1, port: 1, tls: true, sni: 'a b'}",
       "proxy 0: http outbound: invalid SNI/ServerName a b: invalid dns name"},
      {"  - {name: a, type: socks5, server: 127.0.0.1, port: 1, dialer-proxy: b}",
       "proxy [a] dialer-proxy [b] not found"},
      {"  - {name: a, type: http, server: 127.0.0.1}", "proxy 0: missing field `port`"},
      {"  - {name: a}", "proxy 0: missing type"},
      // No dns section: nothing answers for a dns outbound.
      {"  - {name: dnsout, type: dns}",
       "proxy 0: dns: local DNS resolver not configured (set_global_dns_relay) [L-DNS-OUTBOUND-RELAY-WIRE-UP]"},
  };
  Applied a;
  for (const auto& c : cases) {
    // The rule names DIRECT and not the entry, so a refusal comes from the proxies section and not
    // from a rule with an unknown target.
    const auto r = a.apply("proxies:\n" + c.proxies + "\nrules:\n  - MATCH,DIRECT\n");
    ASSERT_FALSE(r.has_value()) << c.proxies;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace vexa::hub

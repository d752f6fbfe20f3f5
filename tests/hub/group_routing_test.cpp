// `proxy-groups:` applied from a document: a MATCH rule sends a connection
// through a group to a scripted proxy on loopback, the implicit GLOBAL, and
// the texts that refuse a group.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "group/group.hpp"
#include "hub/applied.hpp"
#include "statistic/tracker.hpp"
#include "support/http_exchange.hpp"
#include "support/http_test_server.hpp"
#include "support/loopback_server.hpp"
#include "support/process.hpp"
#include "support/test_inbound.hpp"
#include "support/test_runtime.hpp"
#include "tunnel/engine.hpp"
#include "tunnel/registry.hpp"

namespace vexa::hub {
namespace {

using testing::read_n;
using testing::write_all;

using test::Applied;

// A SOCKS5 server without login that grants every CONNECT, then echoes.
void socks_echo(int fd) {
  (void)read_n(fd, 3);
  // The length is given because the reply holds a zero byte, at which a plain literal would end.
  // The three bytes read before it are a greeting that offers one method.
  write_all(fd, std::string("\x05\x00", 2));
  (void)read_n(fd, 10);
  write_all(fd, std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x01", 10));
  for (;;) {
    // Reading one byte at a time echoes input at once, however short it is; an empty read means
    // the client has closed.
    const std::string b = read_n(fd, 1);
    if (b.empty()) return;
    write_all(fd, b);
  }
}

// The route under test is MATCH to outer, outer to g, and g to s2. Two identical servers stand
// behind s1 and s2, so only their accept counts tell which member carried the connection.
TEST(GroupRouting, MatchRuleReachesThePeerThroughTheSelectedMember) {
  testing::Server first(socks_echo);
  testing::Server second(socks_echo);
  Applied a;
  // The group outer comes before g, the group it refers to, so the apply has to resolve members
  // whatever their order in the text.
  const std::string yaml =
      "proxies:\n  - {name: s1, type: socks5, server: 127.0.0.1, port: " + std::to_string(first.port()) +
      "}\n  - {name: s2, type: socks5, server: 127.0.0.1, port: " + std::to_string(second.port()) +
      "}\nproxy-groups:\n  - {name: outer, type: select, proxies: [g]}\n"
      "  - {name: g, type: select, proxies: [s1, s2], routing-mark: 5}\nrules:\n  - MATCH,outer\n";
  const auto applied = a.apply(yaml);
  ASSERT_TRUE(applied.has_value()) << applied.error().message();
  auto g = tunnel::lookup_proxy("g");
  ASSERT_NE(g, nullptr);
  // s2 is the second member listed, so reaching it shows that the selection was followed and not
  // just the first entry taken.
  ASSERT_TRUE(g->adapter()->as_selectable()->set("s2").has_value());
  const auto global = tunnel::lookup_proxy("GLOBAL");
  ASSERT_NE(global, nullptr);
  // GLOBAL appears nowhere in the document. Its members are the two built-ins, then the proxies,
  // then the groups, each in document order.
  EXPECT_EQ(global->adapter()->group_info()->all,
            (std::vector<std::string>{"DIRECT", "REJECT", "s1", "s2", "outer", "g"}));
  const auto order = tunnel::proxy_order_snapshot();
  EXPECT_EQ(std::vector<std::string>(order.end() - 2, order.end()), (std::vector<std::string>{"outer", "g"}));

  const auto engine = tunnel::current_engine();
  // Nothing has to listen on port 18080: socks_echo grants the CONNECT without dialling and echoes
  // the bytes itself.
  testing::TestInbound in(a.t.runtime(), a.t.strand(), engine, {"", base::IpAddr::v4(127, 0, 0, 1), 18080});
  const int fd = testing::connect_loopback(in.tcp_port(), 20);
  ASSERT_GE(fd, 0);
  write_all(fd, "ping");
  EXPECT_EQ(read_n(fd, 4), "ping");
  bool seen = false;
  // The tracker is process-wide, so the test looks for one connection with this chain and does not
  // expect a list of exactly one. The client socket is still open at this point.
  for (const auto& info : statistic::TrackerManager::global()->snapshot().connections)
    if (info->chains == std::vector<std::string>{"s2", "g", "outer"}) seen = true;
  EXPECT_TRUE(seen) << "chain list: leaf first, outer group last";
  ::close(fd);
  EXPECT_EQ(first.accepted(), 0);
  EXPECT_EQ(second.accepted(), 1);
  in.close();
  statistic::TrackerManager::global()->close_all();
}

// Each text is put into a document whose only rule is MATCH,DIRECT, so the group is the one thing
// that can be refused. One Applied serves all the cases, so the good documents at the end also
// show that earlier refusals do not block a later apply.
TEST(GroupRouting, EntriesThatFailTheApply) {
  struct Case {
    std::string groups;
    std::vector<std::string> want;  // one of
  };
  const std::string loop = "loop is detected in ProxyGroup, please check following ProxyGroups: ";
  // The loop case accepts two texts because A and B form a cycle that may be reported from either
  // end.
  const std::vector<Case> cases = {
      {"  - {name: g}", {"proxy group[0]: format error"}},
      {"  - {name: g, type: ''}", {"proxy group[0]: format error"}},
      {"  - {type: select}", {"proxy group 0: missing name"}},
      {"  - {name: g, type: select, proxies: [m]}", {"proxy group[0]: g: 'm' not found"}},
      {"  - {name: g, type: select}", {"proxy group[0]: g: `use` or `proxies` missing"}},
      {"  - {name: g, type: select, use: [pp]}", {"proxy group[0]: g: 'pp' not found"}},
      {"  - {name: A, type: select, proxies: [B]}\n  - {name: B, type: select, proxies: [A]}",
       {loop + "[A B]", loop + "[B A]"}},
      {"  - {name: g, type: relay, proxies: [DIRECT]}",
       {"proxy group[0]: unsupported type: The group [g] with relay type was removed, please using dialer-proxy "
        "instead"}},
      {"  - {name: g, type: Select, proxies: [DIRECT]}", {"proxy group[0]: unsupported type: Select"}},
      {"  - {name: g, type: load-balance, proxies: [DIRECT], strategy: x}",
       {"proxy group[0]: unsupported strategy: x"}},
      {"  - {name: g, type: select, proxies: [DIRECT], filter: '('}",
       {"proxy group[0]: group filter compile error: ("}},
      {"  - {name: g, type: select, proxies: [DIRECT], expected-status: 'x'}", {"proxy group[0]: g: intRanges error"}},
      {"  - {name: DIRECT, type: select, proxies: [REJECT]}", {"proxy group DIRECT: the duplicate name"}},
  };
  Applied a;
  for (const auto& c : cases) {
    const auto r = a.apply("proxy-groups:\n" + c.groups + "\nrules:\n  - MATCH,DIRECT\n");
    ASSERT_FALSE(r.has_value()) << c.groups;
    const std::string got = r.error().message();
    // A substring match lets the message carry more text around the expected part.
    EXPECT_TRUE(std::ranges::any_of(c.want, [&](const std::string& w) { return got.find(w) != std::string::npos; }))
        << got;
  }
  for (const char* ok : {"  - {name: g, type: fallback, include-all: true}",
                         "  - {name: g, type: url-test, proxies: [DIRECT], tolerance: 50, url: 'http://127.0.0.1:9/'}",
                         "  - {name: g, type: load-balance, proxies: [DIRECT, REJECT], strategy: sticky-sessions}"}) {
    const auto r = a.apply(std::string("proxy-groups:\n") + ok + "\nrules:\n  - MATCH,g\n");
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // result that holds a value.
    EXPECT_TRUE(r.has_value()) << ok << ": " << r.error().message();
  }
}

// A group's periodic health check runs once its document is applied, with no
// dashboard asking, and stops when a later document drops the group: left
// running, it would probe the old members for the life of the process. The
// later document comes while the second pass waits on two members that say
// nothing: the cut pass lets go of both at once (each probe has 20 s left),
// and the process goes on.
TEST(GroupRouting, AppliedGroupsProbeOnTheirOwnUntilReplaced) {
  testing::HttpTestServer server(
      [](const std::string&) { return testing::ScriptedReply{"HTTP/1.1 204 No Content\r\n\r\n"}; });
  // A SOCKS5 proxy that answers the probes of the first pass itself and
  // says nothing from then on, until the client lets go.
  std::atomic<int> connections{0};
  // Counts the silent connections whose blocked read has ended, which is how the test sees the
  // client let go.
  std::atomic<int> let_go{0};
  testing::Server silent([&](int fd) {
    // s1 and s2 share this server, so the first pass makes connections 1 and 2, which are
    // answered; 3 and 4 belong to the second pass and hang.
    if (++connections > 2) {
      (void)read_n(fd, 1 << 20);
      ++let_go;
      return;
    }
    (void)read_n(fd, 3);
    write_all(fd, std::string("\x05\x00", 2));
    (void)read_n(fd, 10);
    write_all(fd, std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x01", 10));
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      const std::string b = read_n(fd, 1);
      if (b.empty()) return;
      head += b;
    }
    write_all(fd, "HTTP/1.1 204 No Content\r\n\r\n");
  });
  Applied a;
  // Only the probes through DIRECT arrive at this server, since those through s1 and s2 are
  // answered by the scripted proxy. One pass therefore adds one request.
  const auto probes = [&] { return server.requests().size(); };
  // Waits at most 100 times 50 ms, or 5 s, and returns the count reached, which may be below n.
  const auto wait_for = [&](std::size_t n) {
    for (int i = 0; i < 100 && probes() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return probes();
  };
  // The text ends with the brace that closes the proxy entry opened below.
  const std::string silent_at = "type: socks5, server: 127.0.0.1, port: " + std::to_string(silent.port()) + "}";
  ASSERT_TRUE(a.apply("proxies:\n  - {name: s1, " + silent_at + "\n  - {name: s2, " + silent_at +
                      "\nproxy-groups:\n  - {name: f, type: fallback, proxies: [DIRECT, s1, s2], lazy: false, "
                      "interval: 1, timeout: 20000, url: '" +
                      server.url("/gen204") + "'}\nrules:\n  - MATCH,f\n")
                  .has_value());
  EXPECT_GE(wait_for(2), 2u) << "the first pass at the apply, the next one an interval later";
  // Replacing the document before connections 3 and 4 exist would leave nothing to cut, and let_go
  // could not reach 2.
  ASSERT_TRUE(testing::eventually([&] { return connections.load() >= 4; }, std::chrono::seconds(10)))
      << "the second pass waits on both silent members";

  ASSERT_TRUE(a.apply("rules:\n  - MATCH,DIRECT\n").has_value());
  // The 10 s limit is below the 20 s probe timeout, so a probe that merely timed out would come
  // too late to pass.
  EXPECT_TRUE(testing::eventually([&] { return let_go.load() >= 2; }, std::chrono::seconds(10)))
      << "a probe of the replaced check still holds its member";
  // Lets a request already on its way arrive before the counts are taken as the baseline.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::size_t after = probes();
  const int connected = connections.load();
  // With an interval of 1 s, a check still running would start at least two passes in this time.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(probes(), after) << "the replaced group's check still probes";
  EXPECT_EQ(connections.load(), connected) << "the replaced group's check still probes";
  ASSERT_TRUE(a.apply("rules:\n  - MATCH,DIRECT\n").has_value()) << "the process goes on applying";
}

}  // namespace
}  // namespace vexa::hub

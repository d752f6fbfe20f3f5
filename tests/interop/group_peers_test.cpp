// Proxy groups over real proxies on loopback: dante, microsocks and
// tinyproxy, each leaving from its own address (127.0.0.2, .3 and .4) so
// that a fixture HTTP server can answer each member's probes with its own
// delay and tell which member a fetch came through. Fallback leaves a
// stopped member and returns to it, url-test follows the delays within its
// tolerance, round-robin takes the members in turn and select follows set.
#include <gtest/gtest.h>

#include <set>

#include "group/group.hpp"
#include "group/proxy.hpp"
#include "interop/proxy_peers.hpp"
#include "tunnel/registry.hpp"
#include "tunnel/tunnel_fixture.hpp"

namespace vexa::tunnel::test {
namespace {

using testing::AppliedVexa;
using testing::loopback;
using testing::ProxyPeer;

constexpr const char* kDanteAddress = "127.0.0.2";
constexpr const char* kMicrosocksAddress = "127.0.0.3";
constexpr const char* kTinyproxyAddress = "127.0.0.4";

class GroupPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!curl_path()) GTEST_SKIP() << "curl is not installed";
    dante = ProxyPeer::dante({}, kDanteAddress);
    microsocks = ProxyPeer::microsocks({}, kMicrosocksAddress);
    tinyproxy = ProxyPeer::tinyproxy({}, kTinyproxyAddress);
    if (!dante || !microsocks || !tinyproxy) GTEST_SKIP() << "a peer is not installed or did not start";
  }

  // The three members and `groups`, everything sent to `target`.
  base::Result<> apply(const std::string& groups, const std::string& target) {
    const auto port = [](const std::unique_ptr<ProxyPeer>& p) { return std::to_string(p->port()); };
    return vexa.apply("proxies:\n  - {name: d, type: socks5, server: 127.0.0.1, port: " + port(dante) +
                      "}\n  - {name: m, type: socks5, server: 127.0.0.1, port: " + port(microsocks) +
                      "}\n  - {name: tp, type: http, server: 127.0.0.1, port: " + port(tinyproxy) +
                      "}\nproxy-groups:\n" + groups + "rules:\n  - MATCH," + target + "\n");
  }

  // A group entry probing the fixture every second, each probe given
  // `timeout_ms`.
  std::string group(const std::string& name, const std::string& type, const std::string& members,
                    const std::string& extra = "", int timeout_ms = 2000) const {
    return "  - {name: " + name + ", type: " + type + ", proxies: [" + members + "], url: '" + fixture.url() +
           "', interval: 1, lazy: false, timeout: " + std::to_string(timeout_ms) + extra + "}\n";
  }

  static std::string now(const std::string& group) {
    auto g = lookup_proxy(group);
    if (!g || !g->adapter()->group_info()) return "no group " + group;
    return g->adapter()->group_info()->now.value_or("");
  }

  std::uint16_t delay_of(const std::string& member) const {
    auto p = lookup_proxy(member);
    return p ? p->last_delay_for(fixture.url()) : group::kNoDelay;
  }

  // Fetches a page of the fixture through the mixed port; the address the
  // fixture saw it come from.
  std::string fetch_source() {
    const std::string page = "/page-" + std::to_string(++fetches);
    const auto r =
        curl({"--noproxy", "", "-x", "socks5h://" + loopback(vexa.mixed_port()), fixture.server().url(page)});
    if (r.status != 0) return "curl failed: " + r.err;
    const auto heads = fixture.server().requests();
    const auto peers = fixture.server().request_peers();
    for (std::size_t i = heads.size(); i-- > 0;)
      if (heads[i].starts_with("GET " + page + " ")) return peers[i];
    return "not seen";
  }

  std::unique_ptr<ProxyPeer> dante, microsocks, tinyproxy;
  testing::DelayFixture fixture;
  AppliedVexa vexa;
  int fetches = 0;
};

// A pass that ended less than a second ago is not run again, so at an
// interval of one second the probing passes come every other tick: the
// group leaves a member that stops just after its probe two seconds later,
// plus the probe's own time on a loaded machine. The bound still tells the
// first probing pass after the stop from the next one, two seconds on.
constexpr auto kLeaveLimit = 3500ms;

TEST_F(GroupPeers, FallbackLeavesAStoppedMemberAndReturnsToIt) {
  ASSERT_TRUE(apply(group("fb", "fallback", "d, m"), "fb").has_value());
  ASSERT_TRUE(eventually([&] { return delay_of("d") != group::kNoDelay; }, 10s)) << "no pass";
  EXPECT_EQ(now("fb"), "d");
  EXPECT_EQ(fetch_source(), kDanteAddress);

  dante->stop();
  const auto stopped = SteadyClock::now();
  ASSERT_TRUE(eventually([&] { return now("fb") == "m"; }, 10s));
  const auto left_after = SteadyClock::now() - stopped;
  EXPECT_LE(left_after, kLeaveLimit) << "left the stopped member only after "
                                     << std::chrono::duration_cast<std::chrono::milliseconds>(left_after).count()
                                     << " ms";
  EXPECT_EQ(fetch_source(), kMicrosocksAddress);

  ASSERT_TRUE(dante->restart());
  EXPECT_TRUE(eventually([&] { return now("fb") == "d"; }, 5s)) << "back after the next pass";
  EXPECT_EQ(fetch_source(), kDanteAddress);
}

// Dante spends about a second on each new connection here, more than the
// delays compared, so url-test is shown over microsocks and tinyproxy.
// A loaded machine adds its own delay to a probe (half a second has been
// seen on the first one through tinyproxy): the fixture's delays are a
// second apart so that the recorded ones keep their order, the tolerance
// is well above that gap, and the probes' limit well above the slow one.
TEST_F(GroupPeers, UrlTestFollowsTheDelaysWithinItsTolerance) {
  constexpr auto kFast = 10ms, kSlow = 1000ms;
  constexpr int kProbeLimit = 5000;
  fixture.set_delay(kTinyproxyAddress, kFast);
  fixture.set_delay(kMicrosocksAddress, kSlow);
  const std::string groups = group("ut", "url-test", "m, tp", "", kProbeLimit) +
                             group("held-first", "url-test", "tp, m", ", tolerance: 3000", kProbeLimit) +
                             group("held-second", "url-test", "m, tp", ", tolerance: 3000", kProbeLimit);
  ASSERT_TRUE(apply(groups, "ut").has_value());
  ASSERT_TRUE(eventually([&] { return delay_of("tp") != group::kNoDelay && delay_of("m") != group::kNoDelay; }, 10s))
      << "no pass";
  EXPECT_EQ(now("ut"), "tp") << "10 ms over 1000 ms; recorded: tp " << delay_of("tp") << ", m " << delay_of("m");
  EXPECT_EQ(now("held-first"), "tp");
  EXPECT_EQ(now("held-second"), "tp");
  EXPECT_EQ(fetch_source(), kTinyproxyAddress);

  fixture.set_delay(kTinyproxyAddress, kSlow);
  fixture.set_delay(kMicrosocksAddress, kFast);
  // The next pass records the swap; the choice follows once the group's
  // cached one (10 s) has expired.
  ASSERT_TRUE(eventually([&] { return delay_of("m") < delay_of("tp"); }, 10s));
  ASSERT_TRUE(eventually([&] { return now("ut") == "m"; }, 15s));
  EXPECT_EQ(fetch_source(), kMicrosocksAddress);
  // The gap is smaller than the tolerance: the current choice holds,
  // whether it is listed first or not.
  EXPECT_EQ(now("held-first"), "tp");
  EXPECT_EQ(now("held-second"), "tp");
}

TEST_F(GroupPeers, RoundRobinTakesTheMembersInTurn) {
  ASSERT_TRUE(apply(group("lb", "load-balance", "d, m, tp", ", strategy: round-robin"), "lb").has_value());
  std::vector<std::string> sources;
  for (int i = 0; i < 6; ++i) sources.push_back(fetch_source());
  EXPECT_EQ(std::set<std::string>(sources.begin(), sources.begin() + 3),
            (std::set<std::string>{kDanteAddress, kMicrosocksAddress, kTinyproxyAddress}))
      << sources[0] << " " << sources[1] << " " << sources[2];
  for (std::size_t i = 3; i < sources.size(); ++i) EXPECT_EQ(sources[i], sources[i - 3]) << i;
}

TEST_F(GroupPeers, SelectFollowsSet) {
  ASSERT_TRUE(apply(group("sel", "select", "d, m, tp"), "sel").has_value());
  EXPECT_EQ(fetch_source(), kDanteAddress) << "the first member until one is set";
  auto sel = lookup_proxy("sel")->adapter()->as_selectable();
  ASSERT_NE(sel, nullptr);
  for (const auto& [member, address] : std::vector<std::pair<std::string, std::string>>{
           {"m", kMicrosocksAddress}, {"tp", kTinyproxyAddress}, {"d", kDanteAddress}}) {
    ASSERT_TRUE(sel->set(member).has_value()) << member;
    EXPECT_EQ(now("sel"), member);
    EXPECT_EQ(fetch_source(), address) << member;
  }
  const auto refused = sel->set("nope");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "proxy not exist");
}

}  // namespace
}  // namespace vexa::tunnel::test

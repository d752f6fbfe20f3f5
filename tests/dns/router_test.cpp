#include "tunnel/router.hpp"

#include <gtest/gtest.h>

#include "dns/enhancer.hpp"
#include "group/proxy.hpp"
#include "outbound/builtin.hpp"
#include "rt/rand.hpp"
#include "support/test_runtime.hpp"
#include "tunnel/dns_resolver.hpp"
#include "tunnel/engine.hpp"

namespace vexa::tunnel {
namespace {

// A matcher with one fixed answer and one rule record.
class FixedMatcher final : public RuleMatcher {
 public:
  FixedMatcher(group::ProxyPtr proxy, std::string payload) : proxy_(std::move(proxy)), payload_(std::move(payload)) {}

  io::Task<MatchResult> match_metadata(constant::Metadata& metadata) override {
    ++calls;
    co_return RouteChoice{proxy_, rules::RuleType::DomainSuffix, payload_};
  }
  io::Task<MatchResult> match_protected(constant::Metadata& metadata, bool) override {
    co_return co_await match_metadata(metadata);
  }
  std::vector<RuleRecord> rules_snapshot() const override { return {RuleRecord{0, rules::RuleType::Match, "", "A"}}; }
  void set_rule_extra(std::size_t, bool) override {}
  void set_mode(TunnelMode) override {}

  int calls = 0;

 private:
  group::ProxyPtr proxy_;
  std::string payload_;
};

// The engine slot is process-wide and can be filled only once, so one test
// walks the router from before the first install through a reload.
TEST(GlobalEngineRouter, FollowsTheInstalledEngineFromBeforeTheFirstApply) {
  vexa::testing::TestRuntime t;
  GlobalEngineRouter router;
  constant::Metadata md;
  md.host = "dns.example";
  md.network = constant::NetworkKind::Udp;

  ASSERT_EQ(current_engine(), nullptr);
  const char* kNotInstalled = "GlobalEngineRouter: tunnel engine not installed (proxy-routed DNS before apply_config)";
  auto early = t.run(router.match_metadata(md));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), kNotInstalled);
  auto early_protected = t.run(router.match_protected(md, true));
  ASSERT_FALSE(early_protected);
  EXPECT_EQ(early_protected.error().message(), kNotInstalled);

  auto clock = std::make_shared<base::SystemWallClock>();
  auto direct = std::make_shared<group::ProxyWrapper>(outbound::builtin_direct(nullptr, t.runtime_ptr()), clock,
                                                      t.runtime_ptr(), false);
  auto engine_with = [&](std::shared_ptr<FixedMatcher> matcher) {
    EngineOptions o;
    o.matcher = std::move(matcher);
    o.dns = std::make_shared<dns::NoopDnsEnhancer>();
    o.hosts = std::make_shared<HostsLookup>(std::make_shared<rt::SystemRand>());
    o.runtime = t.runtime_ptr();
    o.rand = std::make_shared<rt::SystemRand>();
    o.clock = clock;
    return Engine::create(std::move(o));
  };

  auto first = std::make_shared<FixedMatcher>(direct, "first.example");
  ASSERT_TRUE(install_engine(engine_with(first)));
  auto routed = t.run(router.match_metadata(md));
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->proxy, direct);
  EXPECT_EQ(routed->rule, rules::RuleType::DomainSuffix);
  EXPECT_EQ(routed->payload, "first.example");
  EXPECT_TRUE(router.rules_snapshot().empty());

  // A reload swaps the matcher; the router, built before it, follows.
  auto second = std::make_shared<FixedMatcher>(direct, "second.example");
  EXPECT_FALSE(install_engine(engine_with(second)));
  routed = t.run(router.match_metadata(md));
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->payload, "second.example");
  EXPECT_EQ(first->calls, 1);
  EXPECT_EQ(second->calls, 1);

  // The protected check runs on the forwarded answer: DIRECT is no route
  // for a protected flow; unprotected it passes.
  auto refused = t.run(router.match_protected(md, true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "protected UDP route unavailable");
  auto allowed = t.run(router.match_protected(md, false));
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->payload, "second.example");
}

}  // namespace
}  // namespace vexa::tunnel

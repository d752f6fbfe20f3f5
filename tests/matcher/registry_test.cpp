#include "tunnel/registry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "matcher/matcher_fixture.hpp"
#include "support/emulation.hpp"
#include "tunnel/matcher.hpp"

namespace vexa::tunnel {
namespace {

using test::FakeOutbound;

// Runs in a fresh process (the thread-safe death-test style re-executes the
// binary for this test alone), so the registry there has never been filled.
TEST(RegistryDeathTest, BeforeTheFirstUpdateNothingIsFound) {
  if (auto reason = vexa::testing::self_exec_unavailable()) GTEST_SKIP() << *reason;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ok = !lookup_proxy("DIRECT") && proxies_snapshot().empty() && providers_snapshot().empty() &&
                  proxy_order_snapshot().empty();
        testing::TestRuntime rt;
        auto matcher = std::make_shared<Matcher>(MatcherOptions{});
        constant::Metadata md;
        const auto got = rt.run(matcher->match_metadata(md));
        ok = ok && !got && got.error().message() == "proxy DIRECT not found";
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Registry, UpdateReplacesTheWholeContent) {
  testing::TestRuntime rt;
  auto a = test::wrap(std::make_shared<FakeOutbound>("a", outbound::AdapterType::Socks5, true), rt);
  auto big_a = test::wrap(std::make_shared<FakeOutbound>("A", outbound::AdapterType::Http, true), rt);
  update_proxies({{"a", a}, {"A", big_a}}, {{"prov", nullptr}}, {"A", "a"});
  EXPECT_EQ(lookup_proxy("a"), a);
  EXPECT_EQ(lookup_proxy("A"), big_a);
  EXPECT_EQ(lookup_proxy("a "), nullptr);
  EXPECT_EQ(proxies_snapshot().size(), 2u);
  EXPECT_EQ(providers_snapshot().count("prov"), 1u);
  EXPECT_EQ(proxy_order_snapshot(), (std::vector<std::string>{"A", "a"}));

  // A holder keeps a proxy that the next configuration dropped.
  std::weak_ptr<group::Proxy> weak = a;
  auto held = lookup_proxy("a");
  a.reset();
  update_proxies({{"A", big_a}}, {}, {"A"});
  EXPECT_EQ(lookup_proxy("a"), nullptr);
  EXPECT_FALSE(weak.expired());
  held.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(providers_snapshot().empty());
  EXPECT_EQ(proxy_order_snapshot(), (std::vector<std::string>{"A"}));
}

// An outbound whose destructor reaches the registry again (a group closing
// over its members, say) must not find the registry locked by the update
// that released it.
TEST(Registry, ReplacedEntriesAreReleasedOutsideTheLock) {
  testing::TestRuntime rt;
  auto outbound = std::make_shared<FakeOutbound>("x", outbound::AdapterType::Socks5, true);
  auto reentered = std::make_shared<std::atomic<bool>>(false);
  outbound->on_destroy([reentered] {
    (void)lookup_proxy("x");
    (void)proxies_snapshot();
    *reentered = true;
  });
  update_proxies({{"x", test::wrap(std::move(outbound), rt)}}, {}, {});
  // A detached thread: on a deadlock the test fails instead of hanging.
  auto finished = std::make_shared<std::promise<void>>();
  auto done = finished->get_future();
  std::thread([finished] {
    update_proxies({}, {}, {});
    finished->set_value();
  }).detach();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(*reentered);
}

}  // namespace
}  // namespace vexa::tunnel

// The providers over configured lists (a group's own list, an inline
// payload), the list record the loaded providers share, and the reading of
// a subscription's usage header.
#include "group/provider.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "group/subscription_info.hpp"
#include "group_test_support.hpp"
#include "support/eventually.hpp"
#include "support/manual_clock.hpp"
#include "support/test_runtime.hpp"

namespace vexa::group {
namespace {

// Order is kept exactly as the list holds it, because the tests compare against the configured
// order. The list pointer is dereferenced unchecked, so it must not be null.
std::vector<std::string> names_of(const ProxyList& list) {
  std::vector<std::string> out;
  for (const auto& p : *list) out.push_back(p->name());
  return out;
}

// The runtime comes first because the members' initializers call it, and members are destroyed in
// reverse order, so it outlives them. The names run b, a, c on purpose: a provider that sorted its
// list would hand back a, b, c and fail.
struct ConfiguredLists : ::testing::Test {
  vexa::testing::TestRuntime t{1};
  std::shared_ptr<vexa::testing::ManualWallClock> clock = std::make_shared<vexa::testing::ManualWallClock>(1000);
  std::vector<test::Member> members{test::make_member("b", t.runtime_ptr()), test::make_member("a", t.runtime_ptr()),
                                    test::make_member("c", t.runtime_ptr())};

  ProxyList list() {
    std::vector<ProxyPtr> proxies;
    for (const auto& m : members) proxies.push_back(m.proxy);
    return make_proxy_list(std::move(proxies));
  }
  // Built with no proxies of its own: the members it probes are the ones the provider brings. The
  // default interval is 0, and only the test that expects probing passes a real one.
  HealthCheckPtr check(std::uint32_t interval_s = 0) {
    return std::make_shared<HealthCheck>(
        HealthCheckOptions{.proxies = nullptr, .url = "http://127.0.0.1:1/", .interval_s = interval_s, .lazy = false},
        t.runtime_ptr());
  }
};

TEST_F(ConfiguredLists, TheOperationsOfBothKinds) {
  struct Case {
    std::string label;
    std::function<ProxyProviderPtr()> make;
    VehicleType vehicle;
    bool has_update_time;
  };
  // Each entry is a factory, so every case gets a new provider with its own check. Only the inline
  // kind is given the clock, which is why it alone has an update time to report.
  const std::vector<Case> cases = {
      {"compatible", [&] { return ProxyProviderPtr(*CompatibleProvider::create("p", list(), check())); },
       VehicleType::Compatible, false},
      {"inline", [&] { return ProxyProviderPtr(std::make_shared<InlineProvider>("p", list(), check(), clock)); },
       VehicleType::Inline, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The previous case left the clock at 1500, so it is set back before the provider is built and
    // reads its first update time.
    clock->set(1000);
    const ProxyProviderPtr p = c.make();
    EXPECT_EQ(p->name(), "p");
    EXPECT_EQ(p->vehicle_type(), c.vehicle);
    EXPECT_EQ(p->provider_type(), ProviderType::Proxy);
    EXPECT_EQ(p->version(), 0u);
    EXPECT_EQ(p->path(), std::nullopt);
    EXPECT_EQ(p->subscription_info(), std::nullopt);
    EXPECT_EQ(p->count(), 3u);
    EXPECT_EQ(names_of(p->proxies()), (std::vector<std::string>{"b", "a", "c"}));  // as configured, not sorted
    EXPECT_EQ(p->test_url(), "http://127.0.0.1:1/");
    EXPECT_EQ(p->updated_at(), c.has_update_time ? std::optional<std::int64_t>(1000) : std::nullopt);

    // Time moves on between construction and the calls below, so the 1500 expected afterwards
    // can't be left over from construction.
    clock->set(1500);
    EXPECT_TRUE(p->initial().has_value());
    EXPECT_TRUE(p->update().has_value());
    EXPECT_EQ(p->updated_at(), c.has_update_time ? std::optional<std::int64_t>(1500) : std::nullopt);
    EXPECT_EQ(p->version(), 0u);  // an update reads nothing again
    EXPECT_EQ(names_of(p->proxies()), (std::vector<std::string>{"b", "a", "c"}));

    // A configured list has no outside source to replace, so content is refused with an error and
    // the three members stay in place.
    const std::uint8_t content[] = {'x'};
    const auto refused = p->update_from_content(content);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "not external provider");
    EXPECT_EQ(p->count(), 3u);

    // The second close checks that closing is repeatable.
    p->close();
    p->close();
    EXPECT_EQ(p->count(), 3u);  // closed, and still answering
  }
}

TEST_F(ConfiguredLists, InitialStartsAPeriodicCheckAndCloseStopsIt) {
  // The check that initial started probes the members at once; once the
  // provider is closed it cannot be started again.
  auto health = check(3600);
  // The provider shares the check with the test, which keeps its own pointer in order to try
  // starting it after the close.
  const auto provider = std::make_shared<InlineProvider>("p", list(), health, clock);
  EXPECT_TRUE(provider->initial().has_value());
  // This cast is unchecked and relies on make_member putting a FakeMember behind each member; its
  // dial counter is what shows a probe arriving.
  auto* first = static_cast<test::FakeMember*>(members[0].outbound.get());
  // Probes run on the runtime's thread, so the count is polled. With an hour between passes, a
  // dial seen here comes from the immediate first pass.
  ASSERT_TRUE(vexa::testing::eventually([&] { return first->dials.load() > 0; }));
  provider->close();
  EXPECT_FALSE(health->start().has_value());  // closed for good
}

TEST_F(ConfiguredLists, ASetHandsEachNewListToItsCheckAndMovesTheVersion) {
  auto health = check();
  ProxySet set("p", health, nullptr);
  EXPECT_EQ(set.count(), 0u);  // no list yet reads as an empty one
  // Held across the replacements below: it must stay empty, which shows that replace swaps in
  // another list and does not edit the one readers already hold.
  const ProxyList before = set.proxies();
  set.replace(list());
  EXPECT_EQ(set.version(), 1u);
  EXPECT_EQ(set.count(), 3u);
  EXPECT_TRUE(before->empty());  // a list handed out earlier stays as it was
  // The version counts replacements: the first list made it 1, this shorter one makes it 2.
  set.replace(make_proxy_list({members[2].proxy}));
  EXPECT_EQ(set.version(), 2u);
  EXPECT_EQ(names_of(set.proxies()), (std::vector<std::string>{"c"}));
}

TEST_F(ConfiguredLists, TheBlockingCallsRunOnThePool) {
  const ProxyProviderPtr p = std::make_shared<InlineProvider>("p", list(), check(), clock);
  clock->set(2000);
  // The coroutine lambda reads its captures by reference, and the lambda object lives only to the
  // end of this statement. That is long enough because run returns after the task has finished.
  const auto [loaded, updated] = t.run([&]() -> io::Task<std::pair<base::Result<void>, base::Result<void>>> {
    auto a = co_await initial_on_pool(p, *t.runtime_ptr());
    auto b = co_await update_on_pool(p, *t.runtime_ptr());
    co_return std::pair{std::move(a), std::move(b)};
  }());
  EXPECT_TRUE(loaded.has_value());
  EXPECT_TRUE(updated.has_value());
  // The provider was built at 1000, so 2000 can only come from the calls made on the pool.
  EXPECT_EQ(p->updated_at(), 2000);
}

TEST(SubscriptionUserinfo, HeaderValues) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Wanted values stand in the order upload, download, total, expire. Fractions are cut toward
  // zero (2.9 gives 2, -2.9 gives -2), and values beyond the integer range are held at its limits
  // (1e30 gives the maximum). Text that is no number, such as 1e or 0x10, gives 0. Of a repeated
  // key the last one counts.
  const struct {
    std::string_view text;
    SubscriptionInfo want;
  } cases[] = {
      {"upload=1; download=22; total=333; expire=444", {1, 22, 333, 444}},
      {"Upload = 1 ; Download = 2", {1, 2, 0, 0}},
      {"total=1.5e3; expire=1e30", {0, 0, 1500, kMax}},
      {"upload=-5; download=nan; total=-1e30; expire=+7", {-5, 0, kMin, 7}},
      {"upload=INF; download=-Infinity; total=2.9; expire=-2.9", {kMax, kMin, 2, -2}},
      // 2^63 is past the integers; as a float it is held at the limit.
      {"upload=9223372036854775807; download=9223372036854775808; total=-9223372036854775808", {kMax, kMax, kMin, 0}},
      {"total=abc; upload; plan=pro; ; =3; download=4", {0, 4, 0, 0}},
      {"upload=1; upload=2", {2, 0, 0, 0}},
      {"upload=+-1; download=1e; total=0x10; expire=1_000", {0, 0, 0, 0}},
      {"UPLOAD=1;download\t=2;total=\t3", {1, 0, 0, 0}},  // only blanks are removed
      {"expire=1e-30; total=.5e1", {0, 0, 5, 0}},
      {"", {}},
  };
  // The header text is printed on failure, since the cases have no labels.
  for (const auto& c : cases) EXPECT_EQ(parse_subscription_userinfo(c.text), c.want) << c.text;
}

// Letter case is ignored, but the whole name must match: a trailing character or an underscore in
// place of the hyphen is refused.
TEST(SubscriptionUserinfo, TheHeaderName) {
  EXPECT_TRUE(is_subscription_header("subscription-userinfo"));
  EXPECT_TRUE(is_subscription_header("Subscription-UserInfo"));
  EXPECT_FALSE(is_subscription_header("subscription-userinfo2"));
  EXPECT_FALSE(is_subscription_header("subscription_userinfo"));
  EXPECT_FALSE(is_subscription_header(""));
}

}  // namespace
}  // namespace vexa::group

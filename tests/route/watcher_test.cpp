// The interface watcher over a scripted event source and kernel: one
// listing per change, only real changes published, fail-closed when the
// listing or the source fails, and a stop that neither hangs nor lets a
// late thread change anything.
#include "route/watcher.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

#include "support/eventually.hpp"
#include "support/scripted_route_ops.hpp"

namespace vexa::route {
namespace {

using testing::RouteLogLines;
using testing::ScriptedRouteEvents;
using testing::ScriptedRouteOps;

// A listing that blocks until the test lets it go.
class BlockingOps final : public RouteOps {
 public:
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  RouteResult<> add_route(const RouteEntry&) override { return {}; }
  RouteResult<> delete_route(const RouteEntry&) override { return {}; }
  RouteResult<> add_rule(const RouteEntry&) override { return {}; }
  RouteResult<> delete_rule(const RouteEntry&) override { return {}; }
  RouteResult<RouteEntries> list_rules() override { return RouteEntries{}; }
  RouteResult<RouteEntries> list_routes() override {
    std::unique_lock lock(mutex);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    RouteEntry e;
    e.destination = "0.0.0.0/0";
    e.gateway = base::IpAddr::v4(10, 0, 0, 1);
    e.ifname = "late0";
    return RouteEntries{e};
  }
};

struct Changes final : InterfaceChangeListener {
  std::mutex mutex;
  std::vector<std::pair<AutoDetectInterfaces, AutoDetectInterfaces>> seen;
  void on_interface_change(const AutoDetectInterfaces& old, const AutoDetectInterfaces& now) override {
    std::lock_guard lock(mutex);
    seen.emplace_back(old, now);
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
};

RouteEntry default_via(std::string ifname) {
  RouteEntry e;
  e.destination = "0.0.0.0/0";
  e.gateway = base::IpAddr::v4(10, 0, 0, 1);
  e.ifname = std::move(ifname);
  e.protocol = 4;
  return e;
}

struct WatcherTest : ::testing::Test {
  base::InterfaceStateCell cell;
  std::shared_ptr<ScriptedRouteEvents> events = std::make_shared<ScriptedRouteEvents>();
  std::shared_ptr<ScriptedRouteOps> kernel = std::make_shared<ScriptedRouteOps>();
  std::shared_ptr<InterfaceLease> lease = InterfaceLease::acquire(cell, {"vr0", std::nullopt});
  std::shared_ptr<Changes> changes = std::make_shared<Changes>();
  std::shared_ptr<WatcherFlags> flags = std::make_shared<WatcherFlags>();
  RouteLogLines logs;
  std::unique_ptr<WatcherHandle> handle;

  void start(std::shared_ptr<RouteOps> ops) {
    std::thread t(watch_interfaces, events->source(), std::make_shared<RouteBackend>(std::move(ops)), lease, changes,
                  flags, logs.fn());
    handle = std::make_unique<WatcherHandle>(flags, events->waker(), std::move(t), logs.fn());
  }
  void start() { start(kernel); }
  // Waits until the watcher has listed `n` times.
  void await_listings(std::size_t n) {
    ASSERT_TRUE(testing::eventually([&] { return kernel->count("list_routes") >= n; }));
  }
};

TEST_F(WatcherTest, EveryChangeListsAndOnlyNewResultsArePublished) {
  kernel->set_routes({default_via("vr0")});
  start();
  events->push(true);
  events->push(true);
  events->push(true);
  await_listings(3);
  EXPECT_EQ(changes->size(), 0u);  // vr0 all along
  kernel->set_routes({default_via("vr1")});
  events->push(true);
  ASSERT_TRUE(testing::eventually([&] { return changes->size() == 1; }));
  EXPECT_EQ(changes->seen[0].first, (AutoDetectInterfaces{"vr0", std::nullopt}));
  EXPECT_EQ(changes->seen[0].second, (AutoDetectInterfaces{"vr1", std::nullopt}));
  EXPECT_EQ(lease->snapshot(), (AutoDetectInterfaces{"vr1", std::nullopt}));
  handle->stop();
  EXPECT_TRUE(flags->exited.load());
}

TEST_F(WatcherTest, FailedListingFailsClosedUntilTheNextChange) {
  kernel->set_routes({default_via("vr0")});
  kernel->fail_next(ScriptedRouteOps::Op::ListRoutes, route_text_error("dump refused"));
  start();
  events->push(true);
  ASSERT_TRUE(testing::eventually([&] { return changes->size() == 1; }));
  EXPECT_EQ(lease->snapshot(), AutoDetectInterfaces{});
  // The watcher publishes the closed state first and then says why.
  EXPECT_TRUE(testing::eventually([&] {
    return logs.has("3 [vexa-tun-route] route watcher list() 失败，自动接口已 fail-closed，等待后续事件恢复: dump refused");
  }));
  events->push(true);
  ASSERT_TRUE(testing::eventually([&] { return changes->size() == 2; }));
  EXPECT_EQ(changes->seen[1].first, AutoDetectInterfaces{});
  EXPECT_EQ(changes->seen[1].second, (AutoDetectInterfaces{"vr0", std::nullopt}));
}

TEST_F(WatcherTest, SourceEndingFailsClosedAndEndsTheThread) {
  start();
  events->push(false);
  ASSERT_TRUE(testing::eventually([&] { return flags->exited.load(); }));
  EXPECT_EQ(lease->snapshot(), AutoDetectInterfaces{});
  EXPECT_TRUE(logs.has("3 [vexa-tun-route] interface watcher source 意外结束，自动接口已 fail-closed"));
  EXPECT_EQ(kernel->count("list_routes"), 0u);
  handle->stop();  // joins the ended thread
}

TEST_F(WatcherTest, StaleLeaseIsRefused) {
  kernel->set_routes({default_via("vr1")});
  start();
  auto later = InterfaceLease::acquire(cell, {"eth0", std::nullopt});
  events->push(true);
  await_listings(1);
  // The old lease shows nothing of the new owner's, so it tries to publish;
  // the refusal comes after the listing, and a stop before it would end the
  // watcher first.
  EXPECT_TRUE(
      testing::eventually([&] { return logs.has("2 [vexa-tun-route] stale interface watcher update 被拒绝"); }));
  handle->stop();
  EXPECT_EQ(changes->size(), 0u);
  EXPECT_EQ(later->snapshot(), (AutoDetectInterfaces{"eth0", std::nullopt}));
}

TEST_F(WatcherTest, StopWakesAWaitingWatcherPromptly) {
  start();
  handle->stop();  // joined within the stop window: not detached
  EXPECT_TRUE(flags->exited.load());
  EXPECT_FALSE(logs.has("3 [vexa-tun-route] interface watcher 未在停止窗口内退出，detach 并继续 teardown"));
  handle->stop();  // a second stop does nothing
}

TEST_F(WatcherTest, WatcherStuckInAListingIsDetachedAndChangesNothingLater) {
  auto ops = std::make_shared<BlockingOps>();
  start(ops);
  events->push(true);
  {
    std::unique_lock lock(ops->mutex);
    ASSERT_TRUE(ops->cv.wait_for(lock, std::chrono::seconds(30), [&] { return ops->entered; }));
  }
  handle->stop();
  EXPECT_FALSE(flags->exited.load());
  EXPECT_TRUE(logs.has("3 [vexa-tun-route] interface watcher 未在停止窗口内退出，detach 并继续 teardown"));
  lease->fail_closed();  // what the teardown does after a failed removal
  {
    std::lock_guard lock(ops->mutex);
    ops->released = true;
  }
  ops->cv.notify_all();
  ASSERT_TRUE(testing::eventually([&] { return flags->exited.load(); }));
  EXPECT_EQ(changes->size(), 0u);
  EXPECT_EQ(lease->snapshot(), AutoDetectInterfaces{});
}

}  // namespace
}  // namespace vexa::route

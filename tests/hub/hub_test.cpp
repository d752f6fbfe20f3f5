// The apply lock, the reload guard, the phase record and the apply steps
// that exist so far.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/raw_config.hpp"
#include "hub/apply_config.hpp"
#include "hub/apply_lock.hpp"
#include "hub/reload_guard.hpp"
#include "support/test_runtime.hpp"

namespace vexa::hub {
namespace {

using namespace std::chrono_literals;

// Polls every 10 ms for about 10 s. The last call catches a condition that came true during the
// final sleep.
bool wait_until(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// Clears the process-wide shutting-down flag after a test that sets it.
struct ShutdownFlagScope {
  // Done in a destructor so that a failed ASSERT, which returns early, also restores the flag for
  // later tests.
  ~ShutdownFlagScope() {
    tun_repair_context().with([](TunRepairState& s) { s.shutting_down = false; });
  }
};

// Eight tasks take the lock five times each on four workers, and a counter of holders shows any
// overlap.
TEST(ApplyLock, HoldersNeverOverlapAcrossWaits) {
  testing::TestRuntime rt(4);
  ApplyLock lock;
  std::atomic<int> inside{0}, overlaps{0}, done{0};
  constexpr int kTasks = 8;
  for (int i = 0; i < kTasks; ++i) {
    // The state is passed as parameters, not captured: the lambda object is gone after this
    // statement, while parameters live in the coroutine frame.
    rt.runtime().spawn([](ApplyLock& l, rt::NativeRuntime& r, std::atomic<int>& in, std::atomic<int>& over,
                          std::atomic<int>& fin) -> io::Task<> {
      for (int round = 0; round < 5; ++round) {
        ApplyGuard g = co_await l.lock();
        // fetch_add returns the old value, so anything but 0 means another task was inside.
        if (in.fetch_add(1) != 0) over.fetch_add(1);
        co_await r.sleep(1ms);  // held across a wait, resumed on any worker
        // Counted down while g is still held; after the release, the next holder could find a
        // stale 1.
        in.fetch_sub(1);
      }
      fin.fetch_add(1);
    }(lock, rt.runtime(), inside, overlaps, done));
  }
  ASSERT_TRUE(wait_until([&] { return done.load() == kTasks; }));
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(ApplyLock, ThreadsAndTasksShareIt) {
  testing::TestRuntime rt;
  ApplyLock lock;
  ApplyGuard held = lock.lock_blocking();
  // try_lock returns at once, with a guard that owns nothing when the lock is taken.
  EXPECT_FALSE(lock.try_lock().owns_lock());
  std::atomic<bool> task_got{false};
  rt.runtime().spawn([](ApplyLock& l, std::atomic<bool>& got) -> io::Task<> {
    ApplyGuard g = co_await l.lock();
    got = true;
  }(lock, task_got));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(task_got.load()) << "a task waits while a thread holds the lock";
  held.release();
  ASSERT_TRUE(wait_until([&] { return task_got.load(); }));
  // The task's guard is gone with it: a thread can take the lock again.
  std::thread t([&] { ApplyGuard g = lock.lock_blocking(); });
  // The guard dies with the thread's function, so after the join the lock must be free.
  t.join();
  EXPECT_TRUE(lock.try_lock().owns_lock());
}

// Two tasks wait for a held lock and the first is aborted. The release must then reach the second
// and not be lost on the waiter that is gone.
TEST(ApplyLock, AnAbortedWaiterStrandsNobody) {
  testing::TestRuntime rt;
  ApplyLock lock;
  ApplyGuard held = lock.try_lock();
  ASSERT_TRUE(held.owns_lock());
  std::atomic<bool> aborted_got{false}, other_got{false};
  auto waiter = [](ApplyLock& l, std::atomic<bool>& got) -> io::Task<> {
    ApplyGuard g = co_await l.lock();
    got = true;
  };
  auto first = rt.runtime().spawn(waiter(lock, aborted_got));
  auto second = rt.runtime().spawn(waiter(lock, other_got));
  std::this_thread::sleep_for(50ms);
  first.abort();
  // Waiting for the abort to complete before the release ensures that the first task cannot still
  // take the lock.
  ASSERT_TRUE(wait_until([&] { return first.finished(); }));
  held.release();
  ASSERT_TRUE(wait_until([&] { return other_got.load(); }));
  EXPECT_FALSE(aborted_got.load());
  // The flag is set while the guard is still held, so the test waits for the task to end before it
  // tries the lock.
  ASSERT_TRUE(wait_until([&] { return second.finished(); }));
  EXPECT_TRUE(lock.try_lock().owns_lock());
}

TEST(ReloadGuard, RefusedOnceShutdownHasBegunAndReleasesTheLock) {
  // Declared first and so destroyed last, after the runtime.
  ShutdownFlagScope restore;
  testing::TestRuntime rt;
  {
    // The inner scope gives the lock back; kept longer, it would block lock_blocking below for
    // good, on this same thread.
    auto allowed = rt.run(begin_reload());
    ASSERT_TRUE(allowed);
    EXPECT_TRUE(allowed->owns_lock());
  }
  {
    ApplyGuard g = apply_lock().lock_blocking();
    mark_shutting_down(g);
  }
  auto refused = rt.run(begin_reload());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "reload rejected during shutdown");
  EXPECT_EQ(refused.error().debug(), "ShuttingDown");
  EXPECT_EQ(refused.error().source(), nullptr);
  // The refused reload must not keep the process-wide lock, or the shutdown and later tests would
  // hang on it.
  EXPECT_TRUE(apply_lock().try_lock().owns_lock());
}

TEST(ReloadGuard, AReloadRunningWhenShutdownBeginsFinishesFirst) {
  ShutdownFlagScope restore;
  testing::TestRuntime rt;
  std::vector<std::string> order;
  std::mutex order_mutex;
  auto note = [&](std::string what) {
    // Notes come from a worker and from the test thread, so the vector needs the mutex.
    std::lock_guard l(order_mutex);
    order.push_back(std::move(what));
  };
  std::atomic<bool> reload_holds{false};
  auto reload = rt.runtime().spawn([](rt::NativeRuntime& r, auto& note, std::atomic<bool>& holds) -> io::Task<> {
    auto held = co_await begin_reload();
    if (!held) co_return;
    // Set only once the lock is held, so the test thread cannot get to it first.
    holds = true;
    co_await r.sleep(100ms);
    // Noted before held is destroyed, which puts this entry ahead of the one made by the thread
    // waiting for the lock.
    note("reload applied");
  }(rt.runtime(), note, reload_holds));
  ASSERT_TRUE(wait_until([&] { return reload_holds.load(); }));
  {
    ApplyGuard g = apply_lock().lock_blocking();
    note("shutdown took the lock");
    mark_shutting_down(g);
  }
  EXPECT_FALSE(rt.run(begin_reload())) << "a reload after shutdown began";
  ASSERT_TRUE(wait_until([&] { return reload.finished(); }));
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], "reload applied");
  EXPECT_EQ(order[1], "shutdown took the lock");
}

TEST(PhaseRecord, KeepsTheFirstTimeAndTheLatestPhase) {
  // The record is process-wide: an earlier apply in this process (a
  // repeated test run) already fixed first_at.
  const auto before = apply_phase_snapshot();
  record_apply_phase("proxies_parsed");
  const auto first = apply_phase_snapshot();
  ASSERT_TRUE(first.last_at);
  EXPECT_EQ(first.phase, "proxies_parsed");
  // If a phase was recorded before this test, first_at must still be the old time; otherwise it
  // equals the time of the record just made.
  EXPECT_EQ(first.first_at, before.last_at ? before.first_at : *first.last_at);
  // Makes the clock move on, as the last check wants a strictly later time.
  std::this_thread::sleep_for(2ms);
  record_apply_phase("apply_running");
  const auto second = apply_phase_snapshot();
  EXPECT_EQ(second.phase, "apply_running");
  EXPECT_EQ(second.first_at, first.first_at);
  EXPECT_GT(*second.last_at, *first.last_at);
}

TEST(ApplySteps, WarningsForKeysThatAreReadButNotServed) {
  config::RawConfig raw;
  EXPECT_TRUE(legacy_port_warnings(raw).empty());
  raw.redir_port = 7892;
  raw.tproxy_port = 7893;
  const auto lines = legacy_port_warnings(raw);
  // The size is asserted first because the lines are then read by index.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "legacy top-level `redir-port: 7892` parsed but redir/tproxy inbound is platform-blocked (no syscall "
            "leaf; [L-M6-REDIR-TPROXY-SYSCALL-DEFERRED] / [L-IIIG-LEGACY-PORTS])");
  EXPECT_NE(lines[1].find("`tproxy-port: 7893`"), std::string::npos);
}

// One config is changed step by step: empty, list set but disabled, enabled, then with a map
// entry. Only the third state warns.
TEST(ApplySteps, OldStyleSnifferListIsDeprecatedOnlyWhenItIsWhatIsUsed) {
  config::RawSniffer s;
  EXPECT_FALSE(sniffing_deprecation_warning(s));
  s.sniffing = {"tls"};
  EXPECT_FALSE(sniffing_deprecation_warning(s)) << "sniffer disabled";
  s.enable = true;
  EXPECT_EQ(sniffing_deprecation_warning(s), "Deprecated: Use Sniff instead");
  // An entry with default contents is enough to make the map count as used.
  s.sniff["http"] = {};
  EXPECT_FALSE(sniffing_deprecation_warning(s)) << "the new-style map wins";
}

}  // namespace
}  // namespace vexa::hub

// Waker: a wait that watches two wakers at once ends at the first wake-up
// and never swallows the other's; an aborted wait ends quietly or with
// operation_aborted, whichever way the caller asked for.
#include "io/waker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <functional>
#include <thread>

#include "io/with_timeout.hpp"
#include "support/test_runtime.hpp"

namespace vexa::io {
namespace {

using std::chrono::milliseconds;
using namespace boost::asio::experimental::awaitable_operators;

// Whether a wait on `waker` completes soon: a permit is left on it.
bool holds_permit(testing::TestRuntime& t, const WakerPtr& waker) {
  return t.run(with_timeout(waker->wait(), milliseconds(200)));
}

Task<std::size_t> either_of(WakerPtr a, WakerPtr b) { co_return co_await wait_either(*a, *b); }

TEST(Waker, EitherEndsAtTheFirstWakeAndKeepsTheOtherSidesPermit) {
  testing::TestRuntime t;
  struct Case {
    const char* what;
    bool permit_a, permit_b;
    // Run once the wait has started (on another thread), if at all.
    std::function<void(Waker&, Waker&)> later;
    std::size_t expected;
    bool a_left, b_left;
  };
  const Case cases[] = {
      {"a's permit", true, false, {}, 0, false, false},
      {"b's permit", false, true, {}, 1, false, false},
      {"both permits: a's is taken", true, true, {}, 0, false, true},
      // A wake-up that ends a wait stays as a permit too, for whoever checked
      // before it; the side that did not fire gets none.
      {"a wakes", false, false, [](Waker& a, Waker&) { a.wake(); }, 0, true, false},
      {"b wakes", false, false, [](Waker&, Waker& b) { b.wake(); }, 1, false, true},
  };
  for (const auto& c : cases) {
    auto a = make_waker();
    auto b = make_waker();
    if (c.permit_a) a->wake();
    if (c.permit_b) b->wake();
    std::thread waker;
    if (c.later) {
      waker = std::thread([&] {
        std::this_thread::sleep_for(milliseconds(20));
        c.later(*a, *b);
      });
    }
    EXPECT_EQ(t.run(either_of(a, b)), c.expected) << c.what;
    if (waker.joinable()) waker.join();
    EXPECT_EQ(holds_permit(t, a), c.a_left) << c.what;
    EXPECT_EQ(holds_permit(t, b), c.b_left) << c.what;
  }
}

// A waits; B has found its condition unchanged but not registered yet when
// the change and its wake-up come. The wake-up completes A and must still
// reach B, whichever way B waits.
TEST(Waker, AWakeThatCompletedOneWaiterStillReachesTheNextOne) {
  testing::TestRuntime t(3);
  struct Case {
    const char* what;
    std::function<Task<bool>(WakerPtr)> wait;
  };
  const Case cases[] = {
      {"wait", [](WakerPtr w) { return with_timeout(w->wait(), std::chrono::seconds(2)); }},
      {"wait_or_aborted",
       [](WakerPtr w) -> Task<bool> {
         auto ended = co_await with_timeout(w->wait_or_aborted(), std::chrono::seconds(2));
         co_return ended.value_or(false);
       }},
      {"wait_either",
       [](WakerPtr w) -> Task<bool> {
         auto other = make_waker();
         auto woken = co_await with_timeout(either_of(w, other), std::chrono::seconds(2));
         co_return woken == std::optional<std::size_t>(0);
       }},
  };
  for (const auto& c : cases) {
    auto w = make_waker();
    auto a_done = make_waker();
    std::atomic<bool> changed = false;
    std::atomic<bool> a_finished = false;
    auto a = [](WakerPtr w, WakerPtr a_done, std::atomic<bool>& changed, std::atomic<bool>& finished) -> Task<void> {
      while (!changed) co_await w->wait();
      finished = true;
      a_done->wake();
    };
    auto b = [&]() -> Task<bool> {
      auto a_strand = t.strand();
      boost::asio::co_spawn(a_strand, a(w, a_done, changed, a_finished), boost::asio::detached);
      // Queued behind A's first step on its strand: A is registered now.
      co_await boost::asio::post(a_strand, boost::asio::use_awaitable);
      if (changed) co_return false;
      changed = true;
      w->wake();
      auto a_ended = [&]() -> Task<void> {
        while (!a_finished) co_await a_done->wait();
      };
      if (!co_await with_timeout(a_ended(), std::chrono::seconds(10))) co_return false;
      co_return co_await c.wait(w);
    };
    EXPECT_TRUE(t.run(b())) << c.what;
  }
}

TEST(Waker, EitherNeverLosesAWakeOfTheSideThatDidNotWin) {
  testing::TestRuntime t(3);
  // Both sides woken together from two threads: one wins, the other's
  // wake-up is still there for its next wait.
  for (int round = 0; round < 200; ++round) {
    auto a = make_waker();
    auto b = make_waker();
    std::thread wake_a([&] { a->wake(); });
    std::thread wake_b([&] { b->wake(); });
    const std::size_t won = t.run(either_of(a, b));
    wake_a.join();
    wake_b.join();
    ASSERT_TRUE(holds_permit(t, won == 0 ? b : a)) << "round " << round;
  }
}

TEST(Waker, EitherAbortedThrowsAndLeavesNoRegistration) {
  testing::TestRuntime t;
  auto a = make_waker();
  auto b = make_waker();
  bool aborted = false;
  auto body = [](WakerPtr a, WakerPtr b, bool& aborted) -> Task<void> {
    try {
      co_await wait_either(*a, *b);
    } catch (const boost::system::system_error& e) {
      aborted = e.code() == boost::asio::error::operation_aborted;
      throw;
    }
  };
  EXPECT_FALSE(t.run(with_timeout(body(a, b, aborted), milliseconds(20))));
  EXPECT_TRUE(aborted);
  // Nobody waits any more: each wake-up is left as a permit.
  a->wake();
  b->wake();
  EXPECT_TRUE(holds_permit(t, a));
  EXPECT_TRUE(holds_permit(t, b));
}

// A wait is an operation made by wait() and started when awaited: a
// wake-up between the two completes it, and a permit taken when it is made
// is not taken twice.
TEST(Waker, AWaitMadeBeforeAWakeAndAwaitedAfterItCompletes) {
  testing::TestRuntime t;
  auto w = make_waker();
  const bool completed = t.run([](WakerPtr w) -> Task<bool> {
    auto made = w->wait();
    w->wake();
    co_return co_await with_timeout(std::move(made), milliseconds(2000));
  }(w));
  EXPECT_TRUE(completed);
  EXPECT_FALSE(holds_permit(t, w));
  // Made with a permit left: it completes, and the permit is gone.
  w->wake();
  EXPECT_TRUE(t.run([](WakerPtr w) -> Task<bool> {
    auto made = w->wait();
    co_return co_await with_timeout(std::move(made), milliseconds(2000));
  }(w)));
  EXPECT_FALSE(holds_permit(t, w));
}

// A waiting wait holds its waker: the owner may let go meanwhile, and the
// waiter's abort still finds it (no waker freed under a registered wait).
TEST(Waker, AWaitingWaitKeepsItsWakerUntilItEnds) {
  testing::TestRuntime t;
  auto w = make_waker();
  std::weak_ptr<Waker> watched = w;
  auto wait_on = [](WakerPtr w) {
    Task<> made = w->wait();
    return made;
  };
  Task<> waiting = wait_on(std::move(w));
  EXPECT_FALSE(watched.expired());
  auto race = [](Task<> waiting, std::weak_ptr<Waker> watched) -> Task<bool> {
    auto pausing = [](std::weak_ptr<Waker> watched) -> Task<bool> {
      co_await testing::pause(milliseconds(20));
      co_return !watched.expired();
    };
    auto won = co_await (std::move(waiting) || pausing(watched));
    co_return won.index() == 1 && std::get<1>(won);
  };
  EXPECT_TRUE(t.run(race(std::move(waiting), watched)));
  EXPECT_TRUE(watched.expired());
}

// wake_here resumes the waits of a task on the caller's strand before it
// returns (a plain wait and one on two wakers); a task on another strand
// still resumes on its own thread.
TEST(Waker, WakeHereResumesOnlyTheCallersStrandsWaitersInPlace) {
  testing::TestRuntime t;
  struct Seen {
    std::atomic<bool> woken{false};
    std::thread::id before, after;
  };
  auto watch = [](WakerPtr w, WakerPtr other, bool either, Seen& seen) -> Task<> {
    seen.before = std::this_thread::get_id();
    if (either) {
      (void)co_await wait_either(*other, *w);
    } else {
      co_await w->wait();
    }
    seen.after = std::this_thread::get_id();
    seen.woken = true;
  };
  auto w = make_waker();
  auto spare = make_waker();
  Seen plain, either, elsewhere;
  const auto away = t.strand();
  const bool ok = t.run([&]() -> Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, watch(w, spare, false, plain), asio::detached);
    asio::co_spawn(ex, watch(w, spare, true, either), asio::detached);
    asio::co_spawn(away, watch(w, spare, false, elsewhere), asio::detached);
    co_await testing::pause(milliseconds(50));
    if (plain.woken || either.woken || elsewhere.woken) co_return false;
    w->wake_here();
    const bool here = plain.woken && either.woken;
    for (int i = 0; i < 200 && !elsewhere.woken; ++i) co_await testing::pause(milliseconds(10));
    co_return here && elsewhere.woken;
  }());
  EXPECT_TRUE(ok);
  EXPECT_EQ(plain.after, plain.before);
  EXPECT_EQ(either.after, plain.before);
  EXPECT_EQ(elsewhere.after, elsewhere.before);
  EXPECT_NE(elsewhere.after, plain.before);
}

// A lone waiter resumed in place by wake_here waits again at once: the
// permit that wake-up left, once cleared, does not end that wait, and the
// next wake-up (in place or posted) still reaches it.
TEST(Waker, AWaiterResumedInPlaceWaitsAgainForTheNextWakeOnly) {
  testing::TestRuntime t;
  auto w = make_waker();
  std::atomic<int> woken{0};
  auto waiter = [](WakerPtr w, std::atomic<int>& woken) -> Task<> {
    for (int i = 0; i < 3; ++i) {
      w->clear_permit();
      co_await w->wait();
      ++woken;
    }
  };
  // Left by an earlier wake-up: cleared before the first wait too.
  w->wake();
  const bool ok = t.run([&]() -> Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, waiter(w, woken), asio::detached);
    co_await testing::pause(milliseconds(20));
    if (woken != 0) co_return false;
    w->wake_here();
    if (woken != 1) co_return false;
    co_await testing::pause(milliseconds(20));
    if (woken != 1) co_return false;
    w->wake_here();
    if (woken != 2) co_return false;
    w->wake();
    for (int i = 0; i < 200 && woken != 3; ++i) co_await testing::pause(milliseconds(10));
    co_return woken == 3;
  }());
  EXPECT_TRUE(ok) << woken;
}

TEST(Waker, AnAbortedWaitEndsQuietlyOnlyWhenAskedTo) {
  testing::TestRuntime t;
  struct Outcome {
    bool returned = false;
    bool value = true;
    bool threw = false;
  };
  struct Case {
    const char* what;
    std::function<Task<void>(WakerPtr, Outcome&)> wait;
    bool returned, threw;
  };
  const Case cases[] = {
      {"wait_or_aborted",
       [](WakerPtr w, Outcome& o) -> Task<void> {
         o.value = co_await w->wait_or_aborted();
         o.returned = true;
       },
       true, false},
      {"wait",
       [](WakerPtr w, Outcome& o) -> Task<void> {
         try {
           co_await w->wait();
           o.returned = true;
         } catch (const boost::system::system_error&) {
           o.threw = true;
           throw;
         }
       },
       false, true},
  };
  for (const auto& c : cases) {
    auto w = make_waker();
    Outcome o;
    // The pause wins the race; the wait is the side aborted.
    auto race = [&]() -> Task<void> {
      auto waiting = c.wait(w, o);
      auto pausing = testing::pause(milliseconds(10));
      co_await (std::move(waiting) || std::move(pausing));
    };
    t.run(race());
    EXPECT_EQ(o.returned, c.returned) << c.what;
    if (o.returned) {
      EXPECT_FALSE(o.value) << c.what;
    }
    EXPECT_EQ(o.threw, c.threw) << c.what;
    w->wake();
    EXPECT_TRUE(holds_permit(t, w)) << c.what;
  }
  auto w = make_waker();
  w->wake();
  EXPECT_TRUE(t.run(w->wait_or_aborted()));
}

}  // namespace
}  // namespace vexa::io

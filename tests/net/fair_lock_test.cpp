// FairLock's wait-free path: try_lock takes the lock only when no wait is
// needed, and never ahead of a task already waiting for it.
#include "net/fair_lock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <optional>

#include "io/child_task.hpp"
#include "support/co_assert.hpp"
#include "support/test_runtime.hpp"

namespace vexa::net {
namespace {

using io::Task;

Task<> hold_once(FairLock& lock, bool& had_it) {
  auto held = co_await lock.lock();
  had_it = true;
}

TEST(FairLock, TryLockTakesOnlyAFreeLockAndNeverJumpsTheQueue) {
  testing::TestRuntime t;
  t.run([]() -> Task<> {
    FairLock lock;
    {
      auto first = lock.try_lock();
      CO_ASSERT_TRUE(first);  // never held
      EXPECT_FALSE(lock.try_lock()) << "held";
    }
    auto again = lock.try_lock();
    CO_ASSERT_TRUE(again);  // let go

    // Contended: a task waits while we hold it.
    bool waiter_had_it = false;
    // The child runs up to its wait at once.
    io::ChildTask<void> waiter(co_await boost::asio::this_coro::executor, hold_once(lock, waiter_had_it));
    EXPECT_FALSE(lock.try_lock()) << "held, with a waiter";
    again.reset();
    EXPECT_FALSE(lock.try_lock()) << "handed to the waiter, not to a newcomer";
    co_await waiter.join();
    EXPECT_TRUE(waiter_had_it);
    EXPECT_TRUE(lock.try_lock()) << "free again once the waiter let go";
  }());
}

}  // namespace
}  // namespace vexa::net

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

#include "support/test_runtime.hpp"

namespace vexa::rt {
namespace {

using namespace std::chrono_literals;
using testing::TestRuntime;

TEST(NativeRuntime, DroppedHandleDetachesAndTaskRunsToEnd) {
  TestRuntime t;
  std::atomic<int> step{0};
  {
    auto h = t.runtime().spawn([](NativeRuntime& rt, std::atomic<int>& s) -> asio::awaitable<void> {
      co_await rt.sleep(20ms);
      s = 1;
    }(t.runtime(), step));
  }
  t.run([](NativeRuntime& rt) -> asio::awaitable<void> { co_await rt.sleep(200ms); }(t.runtime()));
  EXPECT_EQ(step.load(), 1);
}

TEST(NativeRuntime, AbortOfSleepingTaskRunsNoMoreOfIt) {
  TestRuntime t;
  std::atomic<int> after{0};
  std::atomic<bool> destroyed{false};
  struct Guard {
    std::atomic<bool>& flag;
    ~Guard() { flag = true; }
  };
  auto h = t.runtime().spawn([](NativeRuntime& rt, std::atomic<int>& a, std::atomic<bool>& d) -> asio::awaitable<void> {
    Guard g{d};
    co_await rt.sleep(10s);
    a = 1;
  }(t.runtime(), after, destroyed));
  t.run([](NativeRuntime& rt) -> asio::awaitable<void> { co_await rt.sleep(20ms); }(t.runtime()));
  h.abort();
  h.abort();  // twice does nothing
  t.run([](NativeRuntime& rt) -> asio::awaitable<void> { co_await rt.sleep(50ms); }(t.runtime()));
  EXPECT_EQ(after.load(), 0);
  EXPECT_TRUE(destroyed.load());
  EXPECT_TRUE(h.finished());
}

TEST(NativeRuntime, AbortAfterCompletionDoesNothing) {
  TestRuntime t;
  auto h = t.runtime().spawn([]() -> asio::awaitable<void> { co_return; }());
  t.run([](NativeRuntime& rt) -> asio::awaitable<void> { co_await rt.sleep(20ms); }(t.runtime()));
  EXPECT_TRUE(h.finished());
  h.abort();
}

TEST(NativeRuntime, SpawnBlockingSwallowsExceptionsAndCompletes) {
  TestRuntime t;
  std::atomic<bool> ran{false};
  t.run([](NativeRuntime& rt, std::atomic<bool>& r) -> asio::awaitable<void> {
    co_await rt.spawn_blocking([&r] {
      r = true;
      throw std::runtime_error("boom");
    });
  }(t.runtime(), ran));
  EXPECT_TRUE(ran.load());
}

TEST(NativeRuntime, ClockAndSleepBounds) {
  TestRuntime t;
  auto a = t.runtime().now();
  auto b = t.runtime().now();
  EXPECT_LE(a, b);
  EXPECT_TRUE(t.runtime().is_multi_thread());
  t.run([](NativeRuntime& rt) -> asio::awaitable<void> { co_await rt.sleep(0ns); }(t.runtime()), 2s);
  // The largest duration never completes; abort ends it.
  std::atomic<bool> woke{false};
  auto h = t.runtime().spawn([](NativeRuntime& rt, std::atomic<bool>& w) -> asio::awaitable<void> {
    co_await rt.sleep(Duration::max());
    w = true;
  }(t.runtime(), woke));
  t.run([](NativeRuntime& rt) -> asio::awaitable<void> { co_await rt.sleep(50ms); }(t.runtime()));
  EXPECT_FALSE(woke.load());
  h.abort();
}

}  // namespace
}  // namespace vexa::rt

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/test_runtime.hpp"

namespace vexa::rt {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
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

// What a blocking job owns, so that it may outlive the task that waited
// for it: a gate it waits at, and what it leaves behind.
struct HeldJob {
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  bool finished = false;
  std::vector<int> result;

  void release() {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }
  // The job: waits at the gate (10 s at most), then writes its result.
  static std::move_only_function<void()> job(std::shared_ptr<HeldJob> self) {
    return [self] {
      std::unique_lock lock(self->mutex);
      self->cv.wait_for(lock, 10s, [&] { return self->released; });
      self->result.assign(1000, 7);
      self->finished = true;
      self->cv.notify_all();
    };
  }
  bool wait_finished(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return finished; });
  }
};

TEST(NativeRuntime, AbortEndsTheWaitForABlockingJobAtOnce) {
  // The test runtime's blocking pool has two threads: with both taken, the
  // job waits in the pool's queue when its task is aborted; otherwise it is
  // running.
  for (const int taken : {0, 2}) {
    SCOPED_TRACE(taken);
    TestRuntime t;
    std::vector<std::shared_ptr<HeldJob>> holders;
    for (int i = 0; i < taken; ++i) {
      holders.push_back(std::make_shared<HeldJob>());
      t.runtime().spawn([](NativeRuntime& rt, std::shared_ptr<HeldJob> h) -> asio::awaitable<void> {
        co_await rt.spawn_blocking(HeldJob::job(std::move(h)));
      }(t.runtime(), holders.back()));
    }
    auto held = std::make_shared<HeldJob>();
    std::atomic<bool> resumed{false};
    std::atomic<bool> unwound{false};
    struct Guard {
      std::atomic<bool>& flag;
      ~Guard() { flag = true; }
    };
    auto h = t.runtime().spawn([](NativeRuntime& rt, std::shared_ptr<HeldJob> job, std::atomic<bool>& r,
                                  std::atomic<bool>& u) -> asio::awaitable<void> {
      Guard g{u};
      co_await rt.spawn_blocking(HeldJob::job(std::move(job)));
      r = true;
    }(t.runtime(), held, resumed, unwound));
    t.run([](NativeRuntime& rt) -> asio::awaitable<void> { co_await rt.sleep(50ms); }(t.runtime()));
    h.abort();
    EXPECT_TRUE(eventually([&] { return h.finished(); }, 5s));
    EXPECT_TRUE(unwound.load());
    EXPECT_FALSE(resumed.load());
    // The job was not stopped: once let go it runs to its end on its own
    // state, with nobody left to hand its result to.
    EXPECT_FALSE(held->wait_finished(0ms));
    for (auto& holder : holders) holder->release();
    held->release();
    EXPECT_TRUE(held->wait_finished(5s));
    EXPECT_EQ(held->result.size(), 1000u);
    // The pool goes on serving.
    std::atomic<bool> ran{false};
    t.run(
        [](NativeRuntime& rt, std::atomic<bool>& r) -> asio::awaitable<void> {
          co_await rt.spawn_blocking([&r] { r = true; });
        }(t.runtime(), ran),
        5s);
    EXPECT_TRUE(ran.load());
  }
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

// Anything applied holds the runtime, and some of it outlives the worker
// contexts (a process-wide engine, a group's failure task): a spawn then
// must neither touch the contexts nor run the task, only destroy it.
TEST(NativeRuntime, ARuntimeOutlivingItsWorkersRefusesSpawnsAndAborts) {
  std::shared_ptr<NativeRuntime> kept;
  TaskHandle sleeping;
  {
    TestRuntime t;
    kept = t.runtime_ptr();
    sleeping = t.runtime().spawn(
        [](NativeRuntime& rt) -> asio::awaitable<void> { co_await rt.sleep(Duration::max()); }(t.runtime()));
  }
  sleeping.abort();
  auto task = [](std::shared_ptr<int> held, std::atomic<int>& ran) -> asio::awaitable<void> {
    ran += *held + 1;
    co_return;
  };
  std::atomic<int> ran{0};
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  EXPECT_FALSE(kept->spawn(task(held, ran)));
  kept->spawn_detached(task(held, ran));
  boost::asio::io_context elsewhere;
  EXPECT_FALSE(kept->spawn_on(elsewhere.get_executor(), task(held, ran)));
  elsewhere.run();
  held.reset();
  EXPECT_TRUE(watch.expired()) << "the refused tasks are destroyed";
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace vexa::rt

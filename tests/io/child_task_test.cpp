#include "io/child_task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "io/runtime.hpp"

namespace vexa::io {
namespace {

using namespace std::chrono_literals;

// What a test child did, seen from outside both tasks.
struct Trace {
  std::thread::id child_thread;
  bool child_aborted = false;         // its wait unwound by an abort
  bool parent_joined = false;         // the join returned normally
  bool parent_aborted_after = false;  // the parent saw its own abort after joining
  int frames_alive = 0;
};

// Counts the frames holding one, so a test can tell that a torn-down
// runtime dropped both tasks.
struct FrameMark {
  explicit FrameMark(Trace& t) : trace(t) { ++trace.frames_alive; }
  ~FrameMark() { --trace.frames_alive; }
  Trace& trace;
};

// Waits `wait` (or forever) and returns a text; records an abort.
asio::awaitable<std::string> waiting_child(Trace& trace, std::optional<std::chrono::milliseconds> wait) {
  FrameMark mark(trace);
  trace.child_thread = std::this_thread::get_id();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  if (wait) {
    timer.expires_after(*wait);
  } else {
    timer.expires_at(asio::steady_timer::time_point::max());
  }
  try {
    co_await timer.async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    trace.child_aborted = true;
    throw;
  }
  co_return "done";
}

// The join as the relay does it, for a parent that has already turned
// throw_if_cancelled off (a co_await of this would otherwise throw for a
// parent already aborted): the join, then the parent's own abort checked.
template <class T, class F>
asio::awaitable<void> join_and_note(ChildTask<T, F>& child, Trace& trace) {
  co_await child.join();
  trace.parent_joined = true;
  const auto state = co_await asio::this_coro::cancellation_state;
  trace.parent_aborted_after = state.cancelled() != asio::cancellation_type::none;
}

struct AbortCase {
  const char* name;
  bool abort_before_join;  // the parent is aborted during its own work, then joins
  bool explicit_abort;     // the parent aborts the child itself instead
};

void PrintTo(const AbortCase& c, std::ostream* os) { *os << c.name; }

class ChildTaskAbort : public ::testing::TestWithParam<AbortCase> {};

// A child that would wait forever ends by the parent's abort or its own,
// whenever it comes; the parent's join returns without throwing and the
// parent still sees that it was aborted.
TEST_P(ChildTaskAbort, ReachesTheChildAndTheJoinReturns) {
  const AbortCase c = GetParam();
  asio::io_context ioc;
  Trace trace;
  std::optional<std::string> result_text;
  bool rethrown = false;
  auto parent = [&]() -> asio::awaitable<void> {
    FrameMark mark(trace);
    ChildTask<std::string> child(co_await asio::this_coro::executor, waiting_child(trace, std::nullopt));
    if (c.explicit_abort) child.abort();
    if (c.abort_before_join) {
      // The parent's own work, which its abort unwinds.
      asio::steady_timer own(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      try {
        co_await own.async_wait(asio::use_awaitable);
      } catch (const boost::system::system_error&) {
      }
      EXPECT_FALSE(child.done());
    }
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await join_and_note(child, trace);
    EXPECT_TRUE(child.done());
    try {
      result_text = child.take_result();
    } catch (const boost::system::system_error&) {
      rethrown = true;
    }
  };
  TaskHandle handle = spawn_task(ioc.get_executor(), parent());
  if (!c.explicit_abort) {
    // Abort once both are waiting.
    asio::post(ioc, [&] { asio::post(ioc, [&] { handle.abort(); }); });
  }
  ioc.run_for(10s);
  EXPECT_TRUE(handle.finished());
  EXPECT_TRUE(trace.child_aborted);
  EXPECT_TRUE(trace.parent_joined);
  EXPECT_EQ(trace.parent_aborted_after, !c.explicit_abort);
  EXPECT_TRUE(rethrown);  // the child's abort comes out of take_result
  EXPECT_FALSE(result_text);
  EXPECT_EQ(trace.frames_alive, 0);
}

INSTANTIATE_TEST_SUITE_P(Ways, ChildTaskAbort,
                         ::testing::Values(AbortCase{"parent_aborted_while_joining", false, false},
                                           AbortCase{"parent_aborted_before_joining", true, false},
                                           AbortCase{"child_aborted_by_parent", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The child runs on the parent's executor; its result comes out of the join, whether the parent joins while it runs
// or after it has ended.
TEST(ChildTask, RunsOnTheParentsStrandAndHandsOverItsResult) {
  for (bool join_late : {false, true}) {
    SCOPED_TRACE(join_late ? "joined after the end" : "joined while running");
    asio::io_context ioc;
    Trace trace;
    std::string got;
    std::thread::id parent_thread;
    auto parent = [&]() -> asio::awaitable<void> {
      parent_thread = std::this_thread::get_id();
      ChildTask<std::string> child(co_await asio::this_coro::executor, waiting_child(trace, 1ms));
      if (join_late) {
        asio::steady_timer own(co_await asio::this_coro::executor, 50ms);
        co_await own.async_wait(asio::use_awaitable);
        EXPECT_TRUE(child.done());
      }
      co_await asio::this_coro::throw_if_cancelled(false);
      co_await join_and_note(child, trace);
      got = child.take_result();
    };
    TaskHandle handle = spawn_task(ioc.get_executor(), parent());
    std::thread runner([&] { ioc.run_for(10s); });
    runner.join();
    EXPECT_TRUE(handle.finished());
    EXPECT_EQ(got, "done");
    EXPECT_EQ(trace.child_thread, parent_thread);
    EXPECT_FALSE(trace.child_aborted);
    EXPECT_FALSE(trace.parent_aborted_after);
  }
}

// A child that throws is reported at once, while the parent is still busy
// with its own work, and its exception comes out of take_result: a child
// with a result and one that leaves its outcome with the parent alike.
template <class T>
void expect_failure_reported_at_once_and_rethrown() {
  asio::io_context ioc;
  Trace trace;
  int failures_heard = 0;
  bool rethrown = false;
  auto thrower = []() -> asio::awaitable<T> {
    throw std::runtime_error("child");
    co_return T();
  };
  auto parent = [&]() -> asio::awaitable<void> {
    auto on_failure = [&failures_heard] { ++failures_heard; };
    ChildTask<T, decltype(on_failure)> child(co_await asio::this_coro::executor, thrower(), on_failure);
    asio::steady_timer own(co_await asio::this_coro::executor, 20ms);
    co_await own.async_wait(asio::use_awaitable);
    EXPECT_EQ(failures_heard, 1);
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await join_and_note(child, trace);
    try {
      (void)child.take_result();
    } catch (const std::runtime_error& e) {
      rethrown = std::string(e.what()) == "child";
    }
  };
  TaskHandle handle = spawn_task(ioc.get_executor(), parent());
  ioc.run_for(10s);
  EXPECT_TRUE(handle.finished());
  EXPECT_EQ(failures_heard, 1);
  EXPECT_TRUE(rethrown);
}

TEST(ChildTask, AFailureIsReportedAtOnceAndRethrownAtTheEnd) {
  expect_failure_reported_at_once_and_rethrown<int>();
  expect_failure_reported_at_once_and_rethrown<void>();
}

// A runtime torn down while the parent joins a child that never ends drops
// both tasks: neither keeps the other alive.
TEST(ChildTask, TeardownDuringTheJoinDropsBothTasks) {
  Trace trace;
  {
    asio::io_context ioc;
    auto parent = [&]() -> asio::awaitable<void> {
      FrameMark mark(trace);
      ChildTask<std::string> child(co_await asio::this_coro::executor, waiting_child(trace, std::nullopt));
      co_await asio::this_coro::throw_if_cancelled(false);
      co_await join_and_note(child, trace);
    };
    spawn_detached_task(ioc.get_executor(), parent());
    ioc.run_for(50ms);
    EXPECT_EQ(trace.frames_alive, 2);
  }
  EXPECT_EQ(trace.frames_alive, 0);
  EXPECT_FALSE(trace.parent_joined);
}

}  // namespace
}  // namespace vexa::io

#include "net/edge_reactor.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <thread>

#include "io/conn.hpp"
#include "io/syscall_step.hpp"
#include "net/socket_util.hpp"

namespace vexa::net {
namespace {

using namespace std::chrono_literals;

// A connected pair of non-blocking stream sockets; `ours` is registered.
struct Pair {
  UniqueFd ours, peer;
};

Pair make_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
    throw std::runtime_error("socketpair");
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void send_bytes(const UniqueFd& fd, std::size_t n) {
  std::string data(n, 'x');
  ASSERT_EQ(::send(fd.get(), data.data(), n, 0), static_cast<ssize_t>(n));
}

// One read step through the registration, as the streams take theirs.
std::optional<base::Result<std::size_t>> read_step(EdgeRegistration& reg, const UniqueFd& fd, std::size_t n) {
  std::array<char, 4096> buf;
  return reg.step(Direction::Read,
                  [&] { return io::syscall_step([&] { return ::recv(fd.get(), buf.data(), n, 0); }); });
}

// A wait started now whose outcome the test looks at after running the loop.
struct Outcome {
  bool done = false;
  boost::system::error_code ec;
};

void start_wait(EdgeRegistration& reg, Direction dir, Outcome& out, asio::cancellation_slot slot = {}) {
  reg.async_wait(dir, asio::bind_cancellation_slot(slot, [&out](boost::system::error_code ec) {
                   out.done = true;
                   out.ec = ec;
                 }));
}

class EdgeReactorTest : public ::testing::Test {
 protected:
  EdgeRegistration add(int fd) {
    auto r = EdgeReactor::register_with(ioc_.get_executor(), fd);
    if (!r) throw std::runtime_error(r.error().message());
    return std::move(*r);
  }
  // Runs the loop until `out` is done or `limit` has passed.
  bool run_until(const Outcome& out, std::chrono::milliseconds limit = 2s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!out.done && std::chrono::steady_clock::now() < end) {
      ioc_.restart();
      ioc_.run_for(10ms);
    }
    return out.done;
  }
  asio::io_context ioc_;
};

// Readiness is level-like: a wait after a read that left bytes behind ends
// at once, and only a read that found nothing makes the next wait sleep
// until the peer sends again.
TEST_F(EdgeReactorTest, WaitSleepsOnlyAfterAStepThatWouldBlock) {
  Pair p = make_pair();
  EdgeRegistration reg = add(p.ours.get());
  send_bytes(p.peer, 100);
  Outcome first;
  start_wait(reg, Direction::Read, first);
  ASSERT_TRUE(run_until(first));
  EXPECT_FALSE(first.ec);

  ASSERT_TRUE(read_step(reg, p.ours, 10));  // 90 bytes stay
  Outcome partial;
  start_wait(reg, Direction::Read, partial);
  EXPECT_TRUE(run_until(partial, 200ms)) << "bytes were left, no new edge comes";

  ASSERT_TRUE(read_step(reg, p.ours, 4096));
  EXPECT_FALSE(read_step(reg, p.ours, 4096));  // would block
  Outcome dry;
  start_wait(reg, Direction::Read, dry);
  EXPECT_FALSE(run_until(dry, 150ms));
  send_bytes(p.peer, 1);
  EXPECT_TRUE(run_until(dry));
  EXPECT_FALSE(dry.ec);
}

// A read of a stream socket that took less than it asked for emptied it:
// the next wait sleeps until the peer sends again, with no step that would
// block in between. Not once the end of the input has been reported (it
// waits behind the bytes, and no edge comes for it again), nor when a
// report came during the step.
TEST_F(EdgeReactorTest, AReadThatTookLessThanItAskedSleepsTheNextWaitUnlessMoreIsReported) {
  enum class After { Nothing, TheEnd, MoreBytes };
  for (const After after : {After::Nothing, After::TheEnd, After::MoreBytes}) {
    SCOPED_TRACE(static_cast<int>(after));
    Pair p = make_pair();
    EdgeRegistration reg = add(p.ours.get());
    send_bytes(p.peer, 10);
    if (after == After::TheEnd) {
      ASSERT_EQ(::shutdown(p.peer.get(), SHUT_WR), 0);
    }
    Outcome first;
    start_wait(reg, Direction::Read, first);
    ASSERT_TRUE(run_until(first));
    const std::uint32_t before = reg.mark(Direction::Read);
    ASSERT_TRUE(read_step(reg, p.ours, 4096));
    if (after == After::MoreBytes) {
      // Bytes sent "during" the step; a write wait takes their report
      // (which tells the socket's whole state).
      reg.would_block(Direction::Write, reg.mark(Direction::Write));
      Outcome carrier;
      start_wait(reg, Direction::Write, carrier);
      send_bytes(p.peer, 5);
      ASSERT_TRUE(run_until(carrier));
      ASSERT_NE(reg.mark(Direction::Read), before);
    }
    EXPECT_EQ(reg.read_drained(before), after == After::Nothing);
    Outcome next;
    start_wait(reg, Direction::Read, next);
    if (after != After::Nothing) {
      EXPECT_TRUE(run_until(next)) << "something was left to read";
      continue;
    }
    EXPECT_FALSE(run_until(next, 150ms));
    send_bytes(p.peer, 1);
    EXPECT_TRUE(run_until(next));
  }
}

// An edge reported while a step was under way is newer than the step's
// look: the step's would-block does not clear it.
TEST_F(EdgeReactorTest, EdgeDuringAStepSurvivesItsWouldBlock) {
  Pair p = make_pair();
  EdgeRegistration reg = add(p.ours.get());
  Outcome initial;
  start_wait(reg, Direction::Write, initial);
  ASSERT_TRUE(run_until(initial));
  EXPECT_FALSE(read_step(reg, p.ours, 1));

  const std::uint32_t before = reg.mark(Direction::Read);
  // Another waiter takes the report of the bytes sent "during" the step.
  Outcome other;
  start_wait(reg, Direction::Read, other);
  send_bytes(p.peer, 5);
  ASSERT_TRUE(run_until(other));
  reg.would_block(Direction::Read, before);
  Outcome after;
  start_wait(reg, Direction::Read, after);
  EXPECT_TRUE(run_until(after, 200ms));
}

TEST_F(EdgeReactorTest, SeveralWaitsInOneDirectionAllWake) {
  Pair p = make_pair();
  EdgeRegistration reg = add(p.ours.get());
  EXPECT_FALSE(read_step(reg, p.ours, 1));
  Outcome a, b;
  start_wait(reg, Direction::Read, a);
  start_wait(reg, Direction::Read, b);
  EXPECT_FALSE(run_until(a, 50ms));
  send_bytes(p.peer, 1);
  EXPECT_TRUE(run_until(a));
  EXPECT_TRUE(run_until(b));
}

// With its input unwatched a socket's arriving bytes wake nobody, while
// its output still does; watching again reports the bytes that came
// meanwhile, even those that came before the read wait began.
TEST_F(EdgeReactorTest, UnwatchedInputWakesNobodyUntilWatchedAgain) {
  for (bool wait_first : {true, false}) {
    SCOPED_TRACE(wait_first ? "wait, then bytes" : "bytes, then wait");
    Pair p = make_pair();
    EdgeRegistration reg = add(p.ours.get());
    EXPECT_FALSE(read_step(reg, p.ours, 1));
    reg.watch_input(p.ours.get(), false);
    Outcome reading;
    if (wait_first) start_wait(reg, Direction::Read, reading);
    send_bytes(p.peer, 10);
    if (!wait_first) start_wait(reg, Direction::Read, reading);
    Outcome writing;
    start_wait(reg, Direction::Write, writing);
    EXPECT_TRUE(run_until(writing));
    EXPECT_FALSE(run_until(reading, 150ms));
    reg.watch_input(p.ours.get(), true);
    ASSERT_TRUE(run_until(reading));
    EXPECT_FALSE(reading.ec);
    ASSERT_TRUE(read_step(reg, p.ours, 4096));
  }
}

// A cancelled wait ends with operation_aborted and leaves its neighbours
// waiting; a cancellation that comes after its wait ended touches no later
// wait.
TEST_F(EdgeReactorTest, CancellationEndsOnlyItsOwnWait) {
  Pair p = make_pair();
  EdgeRegistration reg = add(p.ours.get());
  EXPECT_FALSE(read_step(reg, p.ours, 1));
  asio::cancellation_signal sig_a, sig_b;
  Outcome a, b;
  start_wait(reg, Direction::Read, a, sig_a.slot());
  start_wait(reg, Direction::Read, b, sig_b.slot());
  sig_a.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until(a));
  EXPECT_EQ(a.ec, asio::error::operation_aborted);
  EXPECT_FALSE(run_until(b, 50ms));

  send_bytes(p.peer, 1);
  ASSERT_TRUE(run_until(b));
  EXPECT_FALSE(b.ec);
  ASSERT_TRUE(read_step(reg, p.ours, 4096));
  EXPECT_FALSE(read_step(reg, p.ours, 4096));
  Outcome c;
  start_wait(reg, Direction::Read, c, sig_b.slot());
  sig_a.emit(asio::cancellation_type::terminal);  // its wait is long over
  EXPECT_FALSE(run_until(c, 50ms));
  sig_b.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until(c));
  EXPECT_EQ(c.ec, asio::error::operation_aborted);
}

// Ending a registration aborts its waits. A socket kept open after its
// registration ended (shared with another process, say) may still report
// into the slot the next registration takes: that readiness is undone by
// the next step, which would block, and the wait then sleeps until its own
// socket has bytes.
TEST_F(EdgeReactorTest, EndedRegistrationAbortsWaitsAndAStaleReportCostsOneStep) {
  Pair old_pair = make_pair();
  EdgeRegistration old_reg = add(old_pair.ours.get());
  EXPECT_FALSE(read_step(old_reg, old_pair.ours, 1));
  Outcome pending;
  start_wait(old_reg, Direction::Read, pending);
  old_reg.reset();
  ASSERT_TRUE(run_until(pending));
  EXPECT_EQ(pending.ec, asio::error::operation_aborted);

  Pair fresh = make_pair();
  EdgeRegistration reg = add(fresh.ours.get());  // reuses the ended slot
  EXPECT_FALSE(read_step(reg, fresh.ours, 1));
  send_bytes(old_pair.peer, 10);
  Outcome stale;
  start_wait(reg, Direction::Read, stale);
  if (run_until(stale, 150ms)) {
    EXPECT_FALSE(stale.ec);
    EXPECT_FALSE(read_step(reg, fresh.ours, 1)) << "the fresh socket has nothing";
  }
  Outcome waiting;
  start_wait(reg, Direction::Read, waiting);
  EXPECT_FALSE(run_until(waiting, 150ms));
  send_bytes(fresh.peer, 1);
  EXPECT_TRUE(run_until(waiting));
  EXPECT_FALSE(waiting.ec);
}

// A loop with nothing but socket waits runs until they end, also when the
// wake-up that ends the last of them starts the next from its handler, and
// returns once no wait is left, however the last one ended.
TEST(EdgeReactor, PendingWaitsKeepTheLoopRunningUntilTheLastEnds) {
  enum class End { Readiness, Cancellation, RegistrationEnded };
  for (End end : {End::Readiness, End::Cancellation, End::RegistrationEnded}) {
    SCOPED_TRACE(static_cast<int>(end));
    Pair p = make_pair();
    asio::io_context ioc;
    auto added = EdgeReactor::register_with(ioc.get_executor(), p.ours.get());
    ASSERT_TRUE(added);
    EdgeRegistration reg = std::move(*added);
    ASSERT_FALSE(read_step(reg, p.ours, 1));
    asio::cancellation_signal cancel;
    Outcome first, second;
    reg.async_wait(Direction::Read, [&](boost::system::error_code ec) {
      first.done = true;
      first.ec = ec;
      while (read_step(reg, p.ours, 4096)) {
      }
      start_wait(reg, Direction::Read, second, cancel.slot());
      // Ends the second wait from outside the loop's handlers.
      asio::post(ioc, [&] {
        if (end == End::Readiness) send_bytes(p.peer, 1);
        if (end == End::Cancellation) cancel.emit(asio::cancellation_type::terminal);
        if (end == End::RegistrationEnded) reg.reset();
      });
    });
    std::thread peer([&] {
      std::this_thread::sleep_for(30ms);
      send_bytes(p.peer, 5);
    });
    ioc.run();  // returns only once no wait is pending
    peer.join();
    EXPECT_TRUE(first.done);
    EXPECT_FALSE(first.ec);
    ASSERT_TRUE(second.done);
    EXPECT_EQ(second.ec == asio::error::operation_aborted, end != End::Readiness);
  }
}

// A loop that goes away with a task waiting drops the wait without running
// it; the task's frame, and the registration it holds, go with it.
TEST(EdgeReactor, LoopDestroyedWhileATaskWaits) {
  Pair p = make_pair();
  bool resumed = false;
  {
    asio::io_context ioc;
    asio::co_spawn(
        ioc,
        [&]() -> io::Task<> {
          auto reg = EdgeReactor::register_with(co_await asio::this_coro::executor, p.ours.get());
          if (!reg) co_return;
          (void)read_step(*reg, p.ours, 1);
          [[maybe_unused]] auto [ec] = co_await reg->async_wait(Direction::Read, asio::as_tuple(asio::use_awaitable));
          resumed = true;
        },
        asio::detached);
    ioc.run_for(30ms);
  }
  EXPECT_FALSE(resumed);
}

}  // namespace
}  // namespace vexa::net

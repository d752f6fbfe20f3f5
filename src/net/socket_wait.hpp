// The wait machinery every kernel connection and listener shares.
//
// An operation first tries its non-blocking system call; only when that
// would block does it wait for readiness. Readiness waits, unlike reads, can
// be abandoned without losing anything: a deadline or a close that ends a
// wait never races with bytes the kernel has already handed over, so data
// that arrived is always returned, even past the deadline.
//
// A wait ends early on: close() of its CloseFlag (from any thread), its
// deadline, or abort of the waiting task. Each of them emits the wait's own
// cancellation signal, always on the waiting coroutine's executor (a strand),
// so the signal never races with the wait's own completion. The waiting
// coroutine must run on a strand, as every task of the runtime does.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "io/conn.hpp"
#include "io/parked_readable.hpp"
#include "io/runtime.hpp"
#include "io/syscall_step.hpp"
#include "net/deadline_cell.hpp"

namespace vexa::net {

namespace asio = boost::asio;
using base::BaseError;
using base::Result;

enum class WaitEnd : std::uint8_t { Ready, Closed, Timeout };

// What a readiness wait shares with the things that may end it early. Apart
// from construction it is touched only on the waiting coroutine's executor.
class WaitState {
 public:
  explicit WaitState(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  const asio::any_io_executor& executor() const { return ex_; }
  asio::cancellation_slot slot() { return signal_.slot(); }
  // Ends the wait early unless it has already resumed; the first reason wins.
  void interrupt(WaitEnd why, asio::cancellation_type type = asio::cancellation_type::terminal) {
    if (done_) return;
    if (end_ == WaitEnd::Ready) end_ = why;
    signal_.emit(type);
  }
  // Called once the wait has resumed: later interrupts are stale.
  void finish() { done_ = true; }
  WaitEnd end() const { return end_; }

 private:
  asio::any_io_executor ex_;
  asio::cancellation_signal signal_;
  bool done_ = false;
  WaitEnd end_ = WaitEnd::Ready;
};

// The closed flag of one connection and the waits it must end.
class CloseFlag {
 public:
  CloseFlag() = default;
  CloseFlag(const CloseFlag&) = delete;
  CloseFlag& operator=(const CloseFlag&) = delete;

  bool is_closed() const noexcept { return closed_.load(); }
  // Marks closed and ends every pending wait. Any thread, any number of times;
  // never blocks on the waits themselves.
  void close();
  // Ends every pending wait as a spurious readiness, leaving the flag open
  // (the operations look again and wait anew). Any thread.
  void wake_all();

  // Keeps one wait registered for its lifetime. A wait that registers after
  // close() has swept the list sees the flag in closed() instead.
  class Registration {
   public:
    Registration(CloseFlag* flag, std::shared_ptr<WaitState> wait);
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    bool closed() const { return flag_ && flag_->is_closed(); }

   private:
    CloseFlag* flag_;
    std::shared_ptr<WaitState> wait_;
  };

 private:
  std::atomic<bool> closed_{false};
  std::mutex mutex_;
  std::vector<std::shared_ptr<WaitState>> waits_;
};

// Arms `timer` to interrupt `wait` with Timeout at the monotonic instant
// `at`; an instant the steady clock cannot represent is never reached.
void arm_deadline(asio::steady_timer& timer, Duration at, const std::shared_ptr<WaitState>& wait);

// The BaseError of a failed wait.
BaseError error_from(const boost::system::error_code& ec);

// The completion token of a readiness wait bound to `slot`.
inline auto wait_token(asio::cancellation_slot slot) {
  return asio::bind_cancellation_slot(slot, asio::as_tuple(asio::use_awaitable));
}
using WaitTask = io::Task<std::tuple<boost::system::error_code>>;

// Puts an adopted socket (or acceptor) in Asio's non-blocking mode once,
// before any wait: otherwise the first wait switches it and so writes the
// socket object, racing with a wait that another task starts at the same
// time. Our own system calls pass MSG_DONTWAIT or use SOCK_NONBLOCK anyway.
template <class Socket>
void prepare_for_waits(Socket& socket) {
  boost::system::error_code ignored;
  if (!socket.non_blocking()) socket.non_blocking(true, ignored);
}

// A readiness source over any Asio socket or acceptor.
template <class Socket>
auto socket_readiness(Socket& socket, typename Socket::wait_type type) {
  return [&socket, type](asio::cancellation_slot slot) { return socket.async_wait(type, wait_token(slot)); };
}

// Waits once until `start(slot)` (a readiness wait bound to `slot`)
// completes, `close` is closed, the deadline instant `at` passes, or the task
// is aborted, which unwinds it. Readiness may be spurious; callers retry.
// Fails with Closed once `close` is closed (looked at before and after the
// wait) and with Timeout once `at` has passed; other errors are the wait's.
template <class Start>
io::Task<Result<>> interruptible_wait(CloseFlag* close, std::optional<Duration> at, Start start) {
  if (close && close->is_closed()) co_return base::fail(BaseError::closed());
  if (at && DeadlineCell::remaining_until(at) == Duration::zero()) co_return base::fail(BaseError::timeout());
  auto wait = std::make_shared<WaitState>(co_await asio::this_coro::executor);
  CloseFlag::Registration registration(close, wait);
  if (registration.closed()) co_return base::fail(BaseError::closed());
  // Only a wait with a deadline has a timer: idle connections mostly wait
  // without one, and each waiting frame would carry it.
  std::unique_ptr<asio::steady_timer> timer;
  if (at) {
    timer = std::make_unique<asio::steady_timer>(wait->executor());
    arm_deadline(*timer, *at, wait);
  }
  // The readiness wait listens to its own signal, so the task's abort is
  // forwarded to it for the duration of the wait.
  auto task_state = co_await asio::this_coro::cancellation_state;
  auto task_slot = task_state.slot();
  if (task_slot.is_connected()) {
    task_slot.assign([wait](asio::cancellation_type type) { wait->interrupt(WaitEnd::Ready, type); });
  }
  auto [ec] = co_await start(wait->slot());
  wait->finish();
  if (task_slot.is_connected()) task_slot.clear();
  io::throw_if_cancelled(task_state);
  if (ec && ec != asio::error::operation_aborted) co_return base::fail(error_from(ec));
  if (wait->end() == WaitEnd::Closed || (close && close->is_closed())) co_return base::fail(BaseError::closed());
  if (wait->end() == WaitEnd::Timeout) co_return base::fail(BaseError::timeout());
  co_return Result<>{};
}

// interruptible_wait for a waiter that may stay idle for hours: its state
// lives in one small object instead of a coroutine frame, and the outcome
// goes to `done` through `waiter`, the waiting task's executor (a strand).
// The task's abort, which reaches the wait through `done`'s cancellation
// slot, ends it with Canceled instead of unwinding anything; the task
// finds itself aborted when it looks.
//
// `start(slot, handler)` starts the readiness wait bound to `slot`; the
// handler, which has no executor of its own, takes an error_code. The
// readiness wait owns the parked wait: should it be dropped without
// completing (a loop shutting down), so is the waiter, as a coroutine
// waiting in it would be.
class ParkedWait {
 public:
  using Done = io::ParkedReadable::Done;

  template <class Start>
  static void start(CloseFlag* close, std::optional<Duration> at, const asio::any_io_executor& waiter, Start start,
                    Done done) {
    if (close && close->is_closed()) return settle(waiter, std::move(done), base::fail(BaseError::closed()));
    if (at && DeadlineCell::remaining_until(at) == Duration::zero()) {
      return settle(waiter, std::move(done), base::fail(BaseError::timeout()));
    }
    std::unique_ptr<ParkedWait> parked(new ParkedWait(waiter, close, std::move(done)));
    if (!parked->arm(at)) return;
    const asio::cancellation_slot slot = parked->wait_->slot();
    // The wake-up arrives on the loop; the outcome is taken on the waiter's
    // strand, where every interrupt is emitted too.
    std::move(start)(slot, [parked = std::move(parked)](boost::system::error_code ec) mutable {
      const asio::any_io_executor ex = parked->wait_->executor();
      asio::dispatch(ex, [parked = std::move(parked), ec] { parked->complete(ec); });
    });
  }

  ParkedWait(const ParkedWait&) = delete;
  ParkedWait& operator=(const ParkedWait&) = delete;
  ~ParkedWait() { release_task_slot(); }

 private:
  ParkedWait(const asio::any_io_executor& waiter, CloseFlag* close, Done done);
  // Registers with the close flag, arms the deadline and takes the task's
  // abort; false when the wait has been settled already.
  bool arm(std::optional<Duration> at);
  void complete(boost::system::error_code ec);
  void release_task_slot();
  static void settle(const asio::any_io_executor& waiter, Done done, Result<> r);

  // Destroyed last: the waiter may own the connection the members below
  // refer to.
  Done done_;
  CloseFlag* close_;
  std::shared_ptr<WaitState> wait_;
  std::optional<CloseFlag::Registration> registration_;
  std::unique_ptr<asio::steady_timer> timer_;  // only with a deadline
  asio::cancellation_slot task_slot_;
  bool aborted_ = false;
};

// Runs one operation: `attempt()` is its non-blocking step, returning
// nullopt when it would have to wait. Close is looked at before the step and
// the deadline after it, so a close always wins and data already there is
// returned even when the deadline has passed.
template <class T, class Attempt, class Start>
io::Task<Result<T>> guarded_io(CloseFlag* close, std::optional<Duration> at, Attempt attempt, Start start) {
  bool expired = false;
  for (;;) {
    if (close && close->is_closed()) co_return base::fail(BaseError::closed());
    if (std::optional<Result<T>> done = attempt()) co_return std::move(*done);
    if (expired || (at && DeadlineCell::remaining_until(at) == Duration::zero())) {
      co_return base::fail(BaseError::timeout());
    }
    Result<> end = co_await interruptible_wait(close, at, start);
    // A close is reported by the check at the top of the loop.
    if (!end && end.error().is(BaseError::Kind::Timeout)) {
      expired = true;
    } else if (!end && !end.error().is(BaseError::Kind::Closed)) {
      co_return base::fail(end.error());
    }
  }
}

using io::syscall_step;

// An operation that is over before it is awaited: for a wait that found
// its answer without waiting, handed back by a plain function.
io::Task<Result<>> settled(Result<> r);

}  // namespace vexa::net

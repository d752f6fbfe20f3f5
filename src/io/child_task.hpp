// A task run beside the task that started it, on that task's strand: the
// parent may go on with work of its own and joins the child later. The
// parent's frame holds the child's state, and usually what the child refers
// to, so the parent does not leave before the child has ended:
//
//   io::ChildTask<T> child(co_await asio::this_coro::executor, work());
//   ... the parent's own work ...
//   co_await asio::this_coro::throw_if_cancelled(false);  // see join
//   co_await child.join();
//   co_await asio::this_coro::throw_if_cancelled(true);
//   T outcome = child.take_result();
//
// An abort of the parent while it joins is passed on to the child; the join
// itself is not cut short by it and never throws.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace vexa::io {

namespace asio = boost::asio;

// What every child task has whatever it returns: whether it has ended and
// the signal that aborts it. Lets a party that does not know the child's
// result (a time limit) abort it.
class ChildTaskBase {
 public:
  ChildTaskBase() = default;
  ChildTaskBase(const ChildTaskBase&) = delete;
  ChildTaskBase& operator=(const ChildTaskBase&) = delete;

  bool done() const { return done_; }
  // Emits `type` on the child unless it has ended. On the parent's strand.
  void abort(asio::cancellation_type type = asio::cancellation_type::terminal) {
    if (!done_) abort_.emit(type);
  }

 protected:
  ~ChildTaskBase() = default;

  asio::cancellation_signal abort_;
  bool done_ = false;
};

// Called at once when the child ends by an exception, before anyone joins:
// a parent busy with its own work may need to hear of it (a relay closes
// both connections, which ends its own direction).
struct IgnoreChildFailure {
  void operator()() const noexcept {}
};

template <class T, class OnFailure = IgnoreChildFailure>
class ChildTask final : public ChildTaskBase {
 public:
  // Starts `task` on `ex`, the parent's executor (called there, the child
  // runs at once up to its first wait).
  ChildTask(const asio::any_io_executor& ex, asio::awaitable<T> task, OnFailure on_failure = {})
      : on_failure_(std::move(on_failure)) {
    asio::co_spawn(ex, std::move(task),
                   asio::bind_cancellation_slot(abort_.slot(), [this](std::exception_ptr e, auto&&... r) {
                     finish(std::move(e), std::forward<decltype(r)>(r)...);
                   }));
  }

  // Completes once the child has ended. A parent already aborted when it
  // joins aborts the child first, and one aborted meanwhile passes the
  // abort on; neither cuts the wait short, and nothing here throws. The
  // co_await of the join itself throws for a parent that has already been
  // aborted and still throws on that (Asio checks before any wait starts):
  // such a parent turns throw_if_cancelled off before it joins.
  //
  // The wait is a timer's, which the child's end cancels: the reactor, not
  // this object, holds the waiting parent meanwhile, so a runtime torn down
  // during the wait drops both tasks instead of leaving them holding each
  // other.
  asio::awaitable<void> join() {
    if (done_) co_return;
    const bool throwing = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    ended_ =
        std::make_unique<asio::steady_timer>(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    auto state = co_await asio::this_coro::cancellation_state;
    auto slot = state.slot();
    if (slot.is_connected()) {
      slot.assign([this](asio::cancellation_type type) { abort(type); });
    }
    if (state.cancelled() != asio::cancellation_type::none) abort();
    while (!done_) {
      (void)co_await ended_->async_wait(
          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
    }
    if (slot.is_connected()) slot.clear();
    co_await asio::this_coro::throw_if_cancelled(throwing);
  }

  // The child's result once it has ended; an exception it ended with is
  // thrown here. Once.
  T take_result() {
    if (failure_) std::rethrow_exception(failure_);
    if constexpr (!std::is_void_v<T>) return std::move(*result_);
  }

 private:
  template <class... R>
  void finish(std::exception_ptr e, R&&... r) {
    done_ = true;
    failure_ = std::move(e);
    if constexpr (!std::is_void_v<T>) result_.emplace(std::forward<R>(r)...);
    if (failure_) on_failure_();
    // Completes the join's wait through the executor, once the child's
    // task has finished.
    if (ended_) ended_->cancel();
  }

  [[no_unique_address]] OnFailure on_failure_;
  std::exception_ptr failure_;
  // A child that leaves its outcome where its parent reads it has none
  // here, nor in the spawned task's own frame.
  struct NoResult {};
  [[no_unique_address]] std::conditional_t<std::is_void_v<T>, NoResult, std::optional<T>> result_;
  std::unique_ptr<asio::steady_timer> ended_;  // made by join
};

}  // namespace vexa::io

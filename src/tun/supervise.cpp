/*
 * Runs a task's body under a coroutine that sorts its ending into success, error, abort or fault
 * and records it in the failure slot. A guard held by that coroutine then fires the completion
 * signal, which a plain thread can wait on. The record comes before the signal, so a woken closer
 * finds the failure already in the slot.
 */
#include "tun/supervise.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace vexa::tun {

void CompletionSignal::notify() {
  {
    // Set under the mutex so that a waiter cannot check the flag, miss this change and then sleep
    // through the notification.
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  cv_.notify_all();
}

bool CompletionSignal::done() const {
  std::lock_guard lock(mutex_);
  return done_;
}

bool CompletionSignal::wait_for(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate absorbs spurious wake-ups and returns at once when the signal fired before the
  // wait began.
  return cv_.wait_for(lock, timeout, [this] { return done_; });
}

bool CompletionSignal::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_until(lock, deadline, [this] { return done_; });
}

namespace {

// How the body ended, decided inside the watcher so that an abort (which
// unwinds through the body as an exception) is told apart from a fault.
enum class SupervisedEnd { Success, Error, Aborted, Panicked };

io::Task<void> run_supervised(FailureSlotPtr slot, std::string name, io::Task<base::Result<>> body,
                              SuperviseOptions options, CompletionGuard guard) {
  SupervisedEnd end = SupervisedEnd::Success;
  std::optional<base::BaseError> error;
  try {
    auto outcome = co_await std::move(body);
    if (outcome) {
      end = SupervisedEnd::Success;
    } else {
      end = SupervisedEnd::Error;
      error = std::move(outcome.error());
    }
  } catch (...) {
    // Only noted here, because co_await is not allowed inside a catch handler; the cancellation
    // state is read below.
    end = SupervisedEnd::Panicked;
  }
  if (end == SupervisedEnd::Panicked) {
    // An exception counts as an abort once cancellation was requested. An error returned as a
    // value is not reclassified and still goes to the slot.
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) end = SupervisedEnd::Aborted;
  }
  switch (end) {
    case SupervisedEnd::Success:
      if (options.success_is_failure) {
        slot->record(
            name, base::IoError::with_message(base::IoErrorKind::UnexpectedEof, "supervised task ended unexpectedly"));
      }
      break;
    case SupervisedEnd::Error: slot->record(name, *error); break;
    case SupervisedEnd::Panicked:
      slot->record(name, base::IoError::with_message(base::IoErrorKind::Other, "supervised task panicked"));
      break;
    case SupervisedEnd::Aborted: break;
  }
  // The guard fires as the frame goes, after the record above.
}

}  // namespace

SupervisedTask supervise(io::Spawner& spawner, FailureSlotPtr slot, std::string name, io::Task<base::Result<>> body,
                         SuperviseOptions options, boost::asio::any_io_executor executor) {
  auto done = std::make_shared<CompletionSignal>();
  // The guard moves into the coroutine's frame, so a task destroyed before its first step still
  // fires the signal. The name is copied because the returned handle needs it too.
  auto task = run_supervised(std::move(slot), name, std::move(body), options, CompletionGuard(done));
  auto handle = executor ? spawner.spawn_on(std::move(executor), std::move(task)) : spawner.spawn(std::move(task));
  return SupervisedTask{std::move(done), std::move(handle), std::move(name)};
}

}  // namespace vexa::tun

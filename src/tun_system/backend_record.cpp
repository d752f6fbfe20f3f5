/*
 * Carries a stop, or the first recorded failure, to whoever waits for it. report_system_failure
 * stores the text, sets failed_, raises the signals and then runs the callbacks. It calls out only
 * after releasing its locks, so a callback may register more here.
 */
#include "tun_system/backend_record.hpp"

#include <utility>

namespace vexa::tun_system {

void StopSignal::raise() {
  // Flag before wake: a waiter that woke first would see raised() false and go back to sleep.
  raised_.store(true, std::memory_order_release);
  waker_->wake();
}

io::Task<> StopSignal::wait() {
  while (!raised()) co_await waker_->wait();
}

io::Task<> StopSignal::wait_or_aborted() {
  while (!raised()) {
    // Named: co_await temporaries (README).
    auto wait = waker_->wait_or_aborted();
    const bool woken = co_await std::move(wait);
    if (!woken) co_return;
  }
}

io::Task<> StopSignal::wait_or(io::Waker& other) {
  if (raised()) co_return;
  auto wait = io::wait_either(*waker_, other);
  co_await std::move(wait);
}

void BackendRecord::add_stop_signal(StopSignalPtr signal) {
  bool raise_now = false;
  {
    std::lock_guard lock(signals_mutex_);
    signals_.push_back(signal);
    // failed_ is set and the list copied under this same mutex, so a signal is either in that copy
    // or raised here.
    raise_now = failed();
  }
  if (raise_now) signal->raise();
}

void BackendRecord::on_failure(std::move_only_function<void()> callback) {
  {
    std::lock_guard lock(callbacks_mutex_);
    // The reporter sets failed_ before it takes this mutex, so a callback stored here is still in
    // time to be collected.
    if (!failed()) {
      callbacks_.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

std::optional<std::string> BackendRecord::failure_message() const {
  std::lock_guard lock(message_mutex_);
  return message_;
}

void report_system_failure(BackendRecord& record, std::string_view task, std::string_view stage,
                           const base::IoError& error) {
  if (!record.slot_->record(task, error)) return;
  {
    std::lock_guard lock(record.message_mutex_);
    record.message_ = "[TUN-SYSTEM] " + std::string(stage) + ": " + error.message();
  }
  std::vector<StopSignalPtr> signals;
  {
    std::lock_guard lock(record.signals_mutex_);
    record.failed_.store(true, std::memory_order_release);
    signals = record.signals_;
  }
  for (const auto& signal : signals) signal->raise();
  std::vector<std::move_only_function<void()>> callbacks;
  {
    std::lock_guard lock(record.callbacks_mutex_);
    callbacks = std::move(record.callbacks_);
    record.callbacks_.clear();
  }
  for (auto& callback : callbacks) callback();
}

}  // namespace vexa::tun_system

// Watching the long-lived tasks of a TUN generation.
//
// A supervised task runs its body under a watcher that records how it
// ended in the generation's FailureSlot and then fires a completion signal
// that a blocking closer can wait on with a time-out. The signal also fires
// when the task is aborted or dropped by its runtime, so a closer never
// waits on a task that can no longer end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.hpp"
#include "io/conn.hpp"
#include "io/runtime.hpp"
#include "tun/failure.hpp"

namespace vexa::tun {

// A one-shot "it has ended" flag a plain thread can wait for.
class CompletionSignal {
 public:
  void notify();
  bool done() const;
  // Waits up to `timeout`; true once notified.
  bool wait_for(std::chrono::nanoseconds timeout) const;
  // Waits until `deadline` of the steady clock; true once notified.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool done_ = false;
};

using CompletionPtr = std::shared_ptr<CompletionSignal>;

// Fires its signal when it goes, however the task that owns it ends.
class CompletionGuard {
 public:
  explicit CompletionGuard(CompletionPtr signal) : signal_(std::move(signal)) {}
  CompletionGuard(CompletionGuard&& other) noexcept = default;
  CompletionGuard& operator=(CompletionGuard&&) = delete;
  CompletionGuard(const CompletionGuard&) = delete;
  CompletionGuard& operator=(const CompletionGuard&) = delete;
  ~CompletionGuard() {
    if (signal_) signal_->notify();
  }

 private:
  CompletionPtr signal_;
};

struct SupervisedTask {
  CompletionPtr done;
  io::TaskHandle handle;
  std::string name;

  void abort() const { handle.abort(); }
};

struct SuperviseOptions {
  // The task is meant to run until it is stopped: a success while closing
  // has not begun is recorded as an UnexpectedEof "supervised task ended
  // unexpectedly".
  bool success_is_failure = false;
};

// Spawns `body` under its watcher. An error is recorded under `name`; a
// fault that escapes the body is recorded as Other "supervised task
// panicked"; an abort records nothing; a success records nothing unless
// `options` says otherwise. It runs on `executor`, or where the spawner
// puts it when that is empty.
SupervisedTask supervise(io::Spawner& spawner, FailureSlotPtr slot, std::string name, io::Task<base::Result<>> body,
                         SuperviseOptions options = {}, boost::asio::any_io_executor executor = {});

}  // namespace vexa::tun

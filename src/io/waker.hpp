// Waker: the point where one task sleeps until another task, on any thread,
// tells it that something it waits for may have changed.
//
// Connection state lives under plain mutexes so that close() and peers on
// other strands can change it; a task that finds nothing to do registers
// nothing under the lock, it just waits on its Waker after unlocking. wake()
// before wait() leaves a permit, so a wake-up that races with the waiter
// going to sleep is never lost; several wake-ups before a wait collapse into
// one. Waiters re-check their condition after every wake-up.
#pragma once

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "io/conn.hpp"

namespace vexa::io {

class Waker : public std::enable_shared_from_this<Waker> {
 public:
  // Completes every waiting wait(); with none waiting, leaves a permit for
  // the next one. Never blocks and never runs a waiter inline.
  void wake();

  // Completes at once when a permit is left (consuming it), else at the next
  // wake(). Aborting the waiting task throws operation_aborted out of the
  // wait, so the task unwinds. Several tasks may wait at once; all of them
  // complete at the next wake().
  Task<> wait();

 private:
  using Completion = std::move_only_function<void(boost::system::error_code)>;
  void add_waiter(Completion done, std::uint64_t id);
  void cancel(std::uint64_t id);

  std::mutex mutex_;
  bool permit_ = false;
  std::uint64_t next_id_ = 0;
  std::vector<std::pair<std::uint64_t, Completion>> waiters_;
};

using WakerPtr = std::shared_ptr<Waker>;

inline WakerPtr make_waker() { return std::make_shared<Waker>(); }

}  // namespace vexa::io

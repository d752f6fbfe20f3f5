// Waker: the point where one task sleeps until another task, on any thread,
// tells it that something it waits for may have changed.
//
// Connection state lives under plain mutexes so that close() and peers on
// other strands can change it; a task that finds nothing to do registers
// nothing under the lock, it just waits on its Waker after unlocking. Every
// wake() leaves a permit, so a wake-up that races with a waiter going to sleep
// is never lost, whoever else it woke; several collapse into one. Waiters
// re-check their condition after every wake-up (a woken one may see two).
#pragma once

#include <boost/system/error_code.hpp>
#include <cstddef>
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
  // Completes every waiting wait() and leaves a permit for the next one.
  // Never blocks and never runs a waiter inline.
  void wake();

  // As wake(), but a task whose strand is running on this thread (the
  // caller's own, typically) resumes here, up to its next wait, before the
  // call returns; others are posted as wake() posts them. Saves the woken
  // task a trip through the scheduler, for a caller that holds no lock and
  // no state half-changed that the task may touch.
  void wake_here();

  // Completes at once when a permit is left (consuming it), else at the next
  // wake(). Aborting the waiting task throws operation_aborted out of the
  // wait, so the task unwinds. Several tasks may wait at once; all of them
  // complete at the next wake().
  Task<> wait();

  // As wait(), but an abort of the waiting task ends it with false instead
  // of an exception: for the side of a race (`||`) that usually loses, whose
  // abort is the common way out rather than an error.
  Task<bool> wait_or_aborted();

  // Completes at the first wake-up of `a` or `b` (or a permit of either,
  // `a`'s first): 0 for `a`, 1 for `b`. One wait registered on both, so
  // the side that does not fire needs no abort. A wake-up of the other side
  // that arrives meanwhile is left there as its permit. Aborting the waiting
  // task throws operation_aborted out of the wait, as wait() does.
  friend Task<std::size_t> wait_either(Waker& a, Waker& b);

  // wait() for a waiter that keeps no frame of its own: `done` (called with
  // a boost::system::error_code) runs once, with no error, on the thread of
  // the wake() that ends the wait, or here at once on a permit left. It is
  // never aborted: a waiter that gives up wakes the waker instead (its other
  // waiters look again, as after any wake-up).
  template <class Done>
  void park(Done done) {
    add_waiter([d = std::move(done)](bool, boost::system::error_code ec) mutable { d(ec); }, new_id());
  }

  // Drops the permit earlier wake-ups left: for a waker with one waiter at
  // most, which calls it before it looks at its condition (a wake-up after
  // that leaves a new permit), so that the wake-up it has already seen to
  // does not send its next wait round once for nothing.
  void clear_permit() { (void)take_permit(); }

  // Lets go of the room kept for waiters while none waits: for a waker
  // that is unlikely to be waited on again for long (an idle stream's).
  void shed();

 private:
  struct Initiation;
  friend struct EitherWait;
  // A waiter's completion: `here` lets a task resume on the waking thread.
  using Completion = std::move_only_function<void(bool here, boost::system::error_code)>;
  void wake_all(bool here);
  bool take_permit();
  std::uint64_t new_id();
  void add_waiter(Completion done, std::uint64_t id);
  // The waiter's completion, no longer registered; empty when it was not.
  Completion take_waiter(std::uint64_t id);
  void cancel(std::uint64_t id);

  std::mutex mutex_;
  bool permit_ = false;
  std::uint64_t next_id_ = 0;
  std::vector<std::pair<std::uint64_t, Completion>> waiters_;
};

Task<std::size_t> wait_either(Waker& a, Waker& b);

using WakerPtr = std::shared_ptr<Waker>;

inline WakerPtr make_waker() { return std::make_shared<Waker>(); }

}  // namespace vexa::io

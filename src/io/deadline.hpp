// Deadline: a settable point in time that wakes every task waiting on it
// when it passes, driven by a timer task on the runtime.
//
// Waiters register a Waker with the current DeadlineNotifier and sleep on
// it; the notifier fires once. Setting the deadline anew (or clearing it)
// after it fired installs a fresh notifier, so new waits block again while
// tasks still holding the old one have already been woken.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "io/conn.hpp"
#include "io/runtime.hpp"
#include "io/waker.hpp"

namespace vexa::io {

class DeadlineNotifier {
 public:
  // True when the waker is registered (or already was) and the deadline has
  // not passed; false once it has passed, so the caller must not sleep.
  bool register_waker(const WakerPtr& waker);
  // Marks the deadline passed and wakes every registered waker once.
  void fire();
  bool fired() const;

 private:
  friend class Deadline;
  // Marks it fired and hands back the wakers to wake once every lock is
  // released; empty when it had fired before.
  std::vector<WakerPtr> take_for_fire();

  mutable std::mutex mutex_;
  std::vector<WakerPtr> wakers_;
  bool fired_ = false;
};

using DeadlineNotifierPtr = std::shared_ptr<DeadlineNotifier>;

class Deadline {
 public:
  explicit Deadline(RuntimePtr runtime);

  // Absent clears, zero (or negative) fires now, positive arms a timer that
  // fires at the moment of this call plus `d`. Cancels any earlier timer.
  void set(OptDuration d);
  // The notifier that the current deadline fires.
  DeadlineNotifierPtr notifier() const;

 private:
  struct State {
    std::mutex mutex;
    TaskHandle timer;
    std::uint64_t generation = 0;
    DeadlineNotifierPtr notifier = std::make_shared<DeadlineNotifier>();
  };
  static Task<> run_timer(std::shared_ptr<State> state, std::uint64_t generation, RuntimePtr runtime, Duration at);

  // Made on first use: most connections never set a read deadline, and
  // each of them would otherwise carry the state (and a notifier) idle.
  const std::shared_ptr<State>& state() const;

  mutable std::once_flag made_;
  mutable std::shared_ptr<State> state_;
  RuntimePtr runtime_;
};

}  // namespace vexa::io

#include "io/deadline.hpp"

#include <algorithm>

namespace vexa::io {

bool DeadlineNotifier::register_waker(const WakerPtr& waker) {
  std::lock_guard lock(mutex_);
  if (fired_) return false;
  // One entry per waker: a reader re-registers on every wake-up, and the
  // list must not grow with the number of waits under one deadline.
  if (std::find(wakers_.begin(), wakers_.end(), waker) == wakers_.end()) wakers_.push_back(waker);
  return true;
}

std::vector<WakerPtr> DeadlineNotifier::take_for_fire() {
  std::lock_guard lock(mutex_);
  if (fired_) return {};
  fired_ = true;
  return std::move(wakers_);
}

void DeadlineNotifier::fire() {
  for (auto& w : take_for_fire()) w->wake();
}

bool DeadlineNotifier::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

Deadline::Deadline(RuntimePtr runtime) : runtime_(std::move(runtime)) {}

DeadlineNotifierPtr Deadline::notifier() const {
  std::lock_guard lock(state_->mutex);
  return state_->notifier;
}

void Deadline::set(OptDuration d) {
  std::vector<WakerPtr> woken;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->timer) {
      state_->timer.abort();
      state_->timer = {};
    }
    ++state_->generation;
    const bool fired = state_->notifier->fired();
    if (!d) {
      if (fired) state_->notifier = std::make_shared<DeadlineNotifier>();
    } else if (*d <= Duration::zero()) {
      woken = state_->notifier->take_for_fire();
    } else {
      if (fired) state_->notifier = std::make_shared<DeadlineNotifier>();
      // The instant is fixed now; the task may start running a little later.
      const auto now = runtime_->now();
      const auto at = *d > Duration::max() - now ? Duration::max() : now + *d;
      state_->timer = runtime_->spawn(run_timer(state_, state_->generation, runtime_, at));
    }
  }
  for (auto& w : woken) w->wake();
}

Task<> Deadline::run_timer(std::shared_ptr<State> state, std::uint64_t generation, RuntimePtr runtime, Duration at) {
  co_await runtime->sleep(at == Duration::max() ? at : std::max(at - runtime->now(), Duration::zero()));
  std::vector<WakerPtr> woken;
  {
    std::lock_guard lock(state->mutex);
    // An abort that came after the sleep ended cannot stop this task; the
    // generation tells that the deadline has been set anew since.
    if (state->generation == generation) woken = state->notifier->take_for_fire();
  }
  for (auto& w : woken) w->wake();
}

}  // namespace vexa::io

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

const std::shared_ptr<Deadline::State>& Deadline::state() const {
  std::call_once(made_, [this] { state_ = std::make_shared<State>(); });
  return state_;
}

DeadlineNotifierPtr Deadline::notifier() const {
  const auto& state = this->state();
  std::lock_guard lock(state->mutex);
  return state->notifier;
}

void Deadline::set(OptDuration d) {
  const std::shared_ptr<State>& cell = state();
  std::vector<WakerPtr> woken;
  {
    std::lock_guard lock(cell->mutex);
    if (cell->timer) {
      cell->timer.abort();
      cell->timer = {};
    }
    ++cell->generation;
    const bool fired = cell->notifier->fired();
    if (!d) {
      if (fired) cell->notifier = std::make_shared<DeadlineNotifier>();
    } else if (*d <= Duration::zero()) {
      woken = cell->notifier->take_for_fire();
    } else {
      if (fired) cell->notifier = std::make_shared<DeadlineNotifier>();
      // The instant is fixed now; the task may start running a little later.
      const auto now = runtime_->now();
      const auto at = *d > Duration::max() - now ? Duration::max() : now + *d;
      cell->timer = runtime_->spawn(run_timer(cell, cell->generation, runtime_, at));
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

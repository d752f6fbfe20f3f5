// Two sides of a comparison timed in short batches taken in turn, the best
// batch of each: a burst of load from elsewhere spoils a batch or two of
// both sides, not the figure.
#pragma once

#include <algorithm>
#include <chrono>
#include <utility>

namespace vexa::bench {

// Nanoseconds per call of `fn` over `calls` calls.
template <typename Fn>
double ns_per_call(int calls, Fn&& fn) {
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  for (int i = 0; i < calls; ++i) fn();
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / calls;
}

// The best ns per call of each side over `rounds` * 8 batches of calls / 8.
template <typename Ours, typename Bare>
std::pair<double, double> compare_best(int calls, int rounds, Ours&& ours, Bare&& bare) {
  double best_ours = 1e300, best_bare = 1e300;
  const int batch = std::max(1, calls / 8);
  ns_per_call(batch, ours);  // warm caches and lazy set-ups
  ns_per_call(batch, bare);
  for (int r = 0; r < rounds * 8; ++r) {
    best_ours = std::min(best_ours, ns_per_call(batch, ours));
    best_bare = std::min(best_bare, ns_per_call(batch, bare));
  }
  return {best_ours, best_bare};
}

}  // namespace vexa::bench

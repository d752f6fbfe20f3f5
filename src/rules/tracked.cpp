#include "rules/tracked.hpp"

#include <chrono>

namespace vexa::rules {

RuleMatch TrackedRule::match(Metadata& metadata, const MatchHelper& helper) const {
  if (is_disabled()) return {};
  const RuleMatch got = inner_->match(metadata, helper);
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  if (got.matched) {
    hits_.fetch_add(1, std::memory_order_relaxed);
    hit_at_.store(now, std::memory_order_relaxed);
  } else {
    misses_.fetch_add(1, std::memory_order_relaxed);
    miss_at_.store(now, std::memory_order_relaxed);
  }
  return got;
}

}  // namespace vexa::rules

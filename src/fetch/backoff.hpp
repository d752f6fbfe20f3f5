// The wait before the next try after repeated failures: doubling from a
// base, never below it and never above a ceiling.
#pragma once

#include <chrono>
#include <cstdint>

namespace vexa::fetch {

struct Backoff {
  double factor = 2.0;
  std::chrono::nanoseconds base{};
  std::chrono::nanoseconds max{};

  // n consecutive failures, n >= 1: base × factor^n within [base, max]
  // (max alone when base is not below it).
  std::chrono::nanoseconds delay(std::uint64_t failures) const {
    if (base >= max) return max;
    double d = static_cast<double>(base.count());
    const double ceiling = static_cast<double>(max.count());
    for (std::uint64_t i = 0; i < failures && d < ceiling; ++i) d *= factor;
    if (d >= ceiling) return max;
    const auto out = std::chrono::nanoseconds(static_cast<std::int64_t>(d));
    return out < base ? base : out;
  }
};

}  // namespace vexa::fetch

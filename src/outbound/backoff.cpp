#include "outbound/backoff.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace vexa::outbound {

namespace {

using namespace std::chrono_literals;

constexpr io::Duration kDefaultMin = 100ms;
constexpr io::Duration kDefaultMax = 10s;
// The largest double below 2^63: anything above leaves the nanosecond range.
const double kLargestNanos = std::nextafter(9223372036854775808.0, 0.0);

}  // namespace

Backoff::Backoff(io::Duration min, io::Duration max, double factor, rt::RuntimeRandPtr rand)
    : factor_(factor), min_(min), max_(max), rand_(std::move(rand)) {}

Backoff::Backoff(const Backoff& other)
    : attempt_(other.attempt_.load()), factor_(other.factor_), min_(other.min_), max_(other.max_), rand_(other.rand_) {}

io::Duration Backoff::duration() { return for_attempt(static_cast<double>(attempt_.fetch_add(1))); }

io::Duration Backoff::for_attempt(double n) const {
  const auto min = min_ == io::Duration::zero() ? kDefaultMin : min_;
  const auto max = max_ == io::Duration::zero() ? kDefaultMax : max_;
  if (min >= max) return max;
  const double factor = factor_ > 0 ? factor_ : 2.0;
  const double min_nanos = static_cast<double>(min.count());
  double d = min_nanos * std::pow(factor, n);
  d = rand_->next_f64() * (d - min_nanos) + min_nanos;
  if (d > kLargestNanos) return max;
  // 0 x infinity (no jitter on an overflowed power) is NaN; like a negative
  // value it truncates to 0, which the clamp lifts to min.
  const auto nanos = std::isnan(d) || d < 0 ? 0 : static_cast<io::Duration::rep>(d);
  return std::clamp(io::Duration(nanos), min, max);
}

}  // namespace vexa::outbound

// Backoff: exponentially growing, randomised delays between retries.
#pragma once

#include <atomic>
#include <cstdint>

#include "io/conn.hpp"
#include "rt/rand.hpp"

namespace vexa::outbound {

class Backoff {
 public:
  // A zero min counts as 100 ms, a zero max as 10 s, a factor of 0 or less
  // as 2.
  Backoff(io::Duration min, io::Duration max, double factor, rt::RuntimeRandPtr rand);
  // Copies the settings and the current attempt number.
  Backoff(const Backoff& other);
  Backoff& operator=(const Backoff&) = delete;

  // The delay for the current attempt number, which it then advances (the
  // first delay uses attempt 0). Safe from several threads.
  io::Duration duration();
  // The delay for attempt n, without changing state: min × factor^n with
  // jitter r × (that − min) + min, r in [0, 1), clamped to [min, max]; max
  // when min is not below max or the value leaves the 64-bit range.
  io::Duration for_attempt(double n) const;

  std::uint64_t attempt() const { return attempt_.load(); }
  void reset() { attempt_.store(0); }

 private:
  std::atomic<std::uint64_t> attempt_{0};
  double factor_;
  io::Duration min_;
  io::Duration max_;
  rt::RuntimeRandPtr rand_;
};

}  // namespace vexa::outbound

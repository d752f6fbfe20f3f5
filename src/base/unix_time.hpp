// Wall-clock readings as Unix time. Ages in caches, the DNS cache and the
// controller are counted in these units, so every component reads the clock
// the same way.
#pragma once

#include <cstdint>
#include <string>

namespace vexa::base {

// Whole seconds since 1970-01-01 00:00:00 UTC by the real-time clock. Before
// the epoch: the negated whole-second distance to it.
std::int64_t unix_time_now();
// Microseconds since the epoch, by the same clock and the same rule.
std::int64_t unix_time_micros();

// The conversions behind the two readings, for a clock value of `sec`
// seconds plus `nsec` nanoseconds (0 <= nsec < 10^9, as clock_gettime
// gives it). Distances before the epoch are rounded towards it.
std::int64_t unix_seconds_of(std::int64_t sec, std::int64_t nsec);
std::int64_t unix_micros_of(std::int64_t sec, std::int64_t nsec);

// "2023-11-14 22:13:20 UTC": the calendar time, the year unpadded as the C
// library's strftime writes it ("1-01-01 ..."), without strftime's 20 KB
// of locale and time-zone code in the router binary.
std::string utc_text(std::int64_t unix_seconds);

// The clock handed to components that take one, so that tests can give
// them a clock of their own.
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual std::int64_t unix_time_now() const = 0;
  virtual std::int64_t unix_time_micros() const = 0;
};

// Reads the real-time clock; has no state.
class SystemWallClock final : public WallClock {
 public:
  std::int64_t unix_time_now() const override { return base::unix_time_now(); }
  std::int64_t unix_time_micros() const override { return base::unix_time_micros(); }
};

}  // namespace vexa::base

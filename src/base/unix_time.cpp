// The 32-bit target's default time_t ends in 2038; ask the C library for its
// 64-bit time interface (this file's structures never cross an ABI).
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif
#ifndef _TIME_BITS
#define _TIME_BITS 64
#endif

#include "base/unix_time.hpp"

#include <time.h>

#include <cstdio>

namespace vexa::base {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// The distance from the epoch as (seconds, nanoseconds) with its sign apart,
// so that times before it round towards it like times after it do.
struct Distance {
  bool negative;
  std::int64_t sec;
  std::int64_t nsec;
};

Distance distance_of(std::int64_t sec, std::int64_t nsec) {
  if (sec >= 0) return {false, sec, nsec};
  // sec + nsec/1e9 < 0: the distance is (-sec - 1) s + (1e9 - nsec) ns.
  if (nsec == 0) return {true, -sec, 0};
  return {true, -(sec + 1), kNanosPerSecond - nsec};
}

timespec read_realtime() {
  static_assert(sizeof(time_t) == 8, "the real-time clock must not wrap in 2038");
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

}  // namespace

std::int64_t unix_seconds_of(std::int64_t sec, std::int64_t nsec) {
  const Distance d = distance_of(sec, nsec);
  return d.negative ? -d.sec : d.sec;
}

std::int64_t unix_micros_of(std::int64_t sec, std::int64_t nsec) {
  const Distance d = distance_of(sec, nsec);
  const std::int64_t micros = d.sec * 1'000'000 + d.nsec / 1000;
  return d.negative ? -micros : micros;
}

std::int64_t unix_time_now() {
  const timespec ts = read_realtime();
  return unix_seconds_of(ts.tv_sec, ts.tv_nsec);
}

std::int64_t unix_time_micros() {
  const timespec ts = read_realtime();
  return unix_micros_of(ts.tv_sec, ts.tv_nsec);
}

std::string utc_text(std::int64_t unix_seconds) {
  const time_t t = unix_seconds;
  tm fields{};
  ::gmtime_r(&t, &fields);
  char text[64];
  // The year as strftime counts it, wrapping past the int range.
  const int year = static_cast<int>(static_cast<unsigned>(fields.tm_year) + 1900u);
  std::snprintf(text, sizeof text, "%d-%02d-%02d %02d:%02d:%02d UTC", year, fields.tm_mon + 1, fields.tm_mday,
                fields.tm_hour, fields.tm_min, fields.tm_sec);
  return text;
}

}  // namespace vexa::base

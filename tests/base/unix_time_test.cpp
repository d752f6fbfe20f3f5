#include "base/unix_time.hpp"

#include <gtest/gtest.h>

#include <time.h>

#include <memory>

namespace vexa::base {
namespace {

TEST(UnixTime, ConversionsRoundTowardsTheEpoch) {
  struct Case {
    std::int64_t sec, nsec;
    std::int64_t seconds, micros;
  } cases[] = {
      {0, 0, 0, 0},
      {1, 999'999'999, 1, 1'999'999},
      {1'700'000'000, 123'456'789, 1'700'000'000, 1'700'000'000'123'456},
      {4'102'444'800, 0, 4'102'444'800, 4'102'444'800'000'000},  // 2100: past the 32-bit wrap
      // 1.5 s before the epoch reads as sec -2 plus 0.5 s.
      {-2, 500'000'000, -1, -1'500'000},
      {-1, 999'999'999, 0, 0},  // 1 ns before: less than a microsecond away
      {-1, 999'000'000, 0, -1'000},
      {-1, 0, -1, -1'000'000},
  };
  for (auto c : cases) {
    EXPECT_EQ(unix_seconds_of(c.sec, c.nsec), c.seconds) << c.sec << " s + " << c.nsec << " ns";
    EXPECT_EQ(unix_micros_of(c.sec, c.nsec), c.micros) << c.sec << " s + " << c.nsec << " ns";
  }
}

TEST(UnixTime, ReadingsAgreeWithEachOther) {
  const std::unique_ptr<WallClock> clock = std::make_unique<SystemWallClock>();
  const std::int64_t before = clock->unix_time_now();
  const std::int64_t micros = clock->unix_time_micros();
  const std::int64_t after = unix_time_now();
  EXPECT_GT(before, 1'600'000'000);  // the clock of any machine running this is past 2020
  EXPECT_GE(micros / 1'000'000, before);
  EXPECT_LE(micros / 1'000'000, after);
}

}  // namespace
}  // namespace vexa::base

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

TEST(UnixTime, UtcTextIsTheCalendarTime) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01 00:00:00 UTC"},
      {-1, "1969-12-31 23:59:59 UTC"},
      {1'700'000'000, "2023-11-14 22:13:20 UTC"},
      {4'102'444'800, "2100-01-01 00:00:00 UTC"},  // past the 32-bit wrap
      {951'868'800, "2000-03-01 00:00:00 UTC"},    // after a leap day of a century year
      {253'402'300'800, "10000-01-01 00:00:00 UTC"},
      {-62'135'596'800, "1-01-01 00:00:00 UTC"},  // the year unpadded, as strftime writes it
      {-62'198'755'200, "-1-01-01 00:00:00 UTC"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(utc_text(seconds), text) << seconds;
}

}  // namespace
}  // namespace vexa::base

/*
 * Checks that a DeadlineCell reports the time left until a deadline set relative to now, zero once
 * it has passed, and nothing when none is set or the instant overflows the clock.
 */
#include "net/deadline_cell.hpp"

#include <gtest/gtest.h>

namespace vexa::net {
namespace {

using namespace std::chrono_literals;

TEST(DeadlineCell, StartsAbsentAndClearsWithAnAbsentDuration) {
  DeadlineCell cell;
  EXPECT_EQ(cell.remaining(), std::nullopt);
  cell.set_after(1h);
  ASSERT_TRUE(cell.remaining().has_value());
  EXPECT_GT(*cell.remaining(), 59min);
  EXPECT_LE(*cell.remaining(), 1h);
  cell.set_after(std::nullopt);
  EXPECT_EQ(cell.remaining(), std::nullopt);
  EXPECT_EQ(cell.instant(), std::nullopt);
}

TEST(DeadlineCell, PassedDeadlinesLeaveZeroNotAnError) {
  for (const Duration d : {Duration::zero(), Duration(-5s), Duration(1ns)}) {
    DeadlineCell cell;
    cell.set_after(d);
    // Read after the deadline was set, so once the clock moves past this value even the 1ns
    // deadline has been reached.
    const auto before = io::monotonic_since_start();
    while (io::monotonic_since_start() == before) {
    }
    EXPECT_EQ(cell.remaining(), Duration::zero()) << d.count();
  }
}

TEST(DeadlineCell, AnInstantPastTheClockRangeIsNoDeadline) {
  DeadlineCell cell;
  cell.set_after(Duration::max());
  EXPECT_EQ(cell.remaining(), std::nullopt);
  // With a reading of zero, the sum below would itself overflow Duration, so wait until the clock
  // has moved.
  Duration now = io::monotonic_since_start();
  while (now == Duration::zero()) now = io::monotonic_since_start();
  cell.set_after(Duration::max() - now + 1ns);  // one past the range by the time it is set
  EXPECT_EQ(cell.remaining(), std::nullopt);
}

}  // namespace
}  // namespace vexa::net

// Which pooled carrier a new stream takes, from the open stream counts of
// the live carriers and the three limits.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "h2/carrier_pool.hpp"

namespace vexa::h2 {
namespace {

// Feeds open stream counts and limits to choose_carrier and checks its answer: the index of the
// pooled carrier to reuse, or nullopt when a new one must be dialled. No connection is involved.
TEST(CarrierChoice, LimitsAndCountsDecideReuseOrANewCarrier) {
  constexpr std::optional<std::size_t> dial = std::nullopt;
  // With limits {2, 4, 0}, a lone carrier at 3 is reused, being below 4; at 4 a second is dialled.
  // Once two exist the least loaded wins, so {5, 4} gives index 1, and the tie {9, 9} gives index
  // 0.
  const struct {
    const char* what;
    CarrierLimits limits;
    std::vector<std::uint64_t> counts;
    std::optional<std::size_t> want;
  } cases[] = {
      {"nothing pooled", {1, 0, 0}, {}, dial},
      {"one carrier for all", {1, 0, 0}, {7}, 0},
      {"two and four: below min-streams", {2, 4, 0}, {3}, 0},
      {"two and four: the fifth opens a second", {2, 4, 0}, {4}, dial},
      {"two and four: the idle second", {2, 4, 0}, {4, 0}, 1},
      {"two and four: the least loaded", {2, 4, 0}, {5, 4}, 1},
      {"two and four: never a third", {2, 4, 0}, {9, 9}, 0},
      {"min-streams 1: only an idle one", {0, 1, 0}, {1, 0, 2}, 1},
      {"min-streams 1: all busy", {0, 1, 0}, {1, 1}, dial},
      {"max-streams 3: room", {0, 0, 3}, {2}, 0},
      {"max-streams 3: full", {0, 0, 3}, {3}, dial},
      {"the first among equals", {0, 0, 3}, {2, 1, 1}, 1},
      {"negative limits are none", {-1, 0, -1}, {1}, dial},
      {"negative min-streams: a new one while there is room", {2, -5, 0}, {1}, dial},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(choose_carrier(c.counts, c.limits), c.want);
  }
}

}  // namespace
}  // namespace vexa::h2

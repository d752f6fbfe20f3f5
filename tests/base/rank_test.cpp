#include "base/rank.hpp"

#include <gtest/gtest.h>

namespace vexa::base {
namespace {

TEST(RankPrefix, CountsBitsBeforeEachWord) {
  struct Case {
    std::vector<std::uint64_t> words;
    std::vector<std::uint64_t> want;
  } cases[] = {
      {{}, {0}},
      {{1, 3}, {0, 1, 3}},
      {{0, ~0ull, 0x8000000000000001ull}, {0, 0, 64, 66}},  // high bits count on 32-bit hosts too
  };
  for (const auto& c : cases) EXPECT_EQ(build_rank_prefix(c.words), c.want);
}

}  // namespace
}  // namespace vexa::base

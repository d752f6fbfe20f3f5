/*
 * Stores a running popcount before the first word and after each one: words 0b101 and 0b1 give 0,
 * 2, 3.
 */
#include "base/rank.hpp"

#include <bit>

namespace vexa::base {

std::vector<std::uint64_t> build_rank_prefix(std::span<const std::uint64_t> words) {
  std::vector<std::uint64_t> ranks;
  ranks.reserve(words.size() + 1);
  std::uint64_t total = 0;
  ranks.push_back(total);
  for (std::uint64_t w : words) {
    total += static_cast<std::uint64_t>(std::popcount(w));
    ranks.push_back(total);
  }
  return ranks;
}

}  // namespace vexa::base

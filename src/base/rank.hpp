// Rank tables of bit vectors, for the succinct domain sets and the compact
// rule-set format.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vexa::base {

// words.size() + 1 entries: entry i is the number of set bits in words
// [0, i), so entry 0 is 0 and the last entry is the total.
std::vector<std::uint64_t> build_rank_prefix(std::span<const std::uint64_t> words);

}  // namespace vexa::base

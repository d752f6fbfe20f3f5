/*
 * Derives padding lengths from a seeded 128-bit generator, so that two sides with the same inputs
 * reach the same numbers. Seeding loads the state, and each later draw advances it, which makes
 * the number and order of draws part of the result. The size tables are drawn once from a key;
 * padding_length then reseeds from a hash and the packet length, and padding_split continues from
 * the state it leaves.
 */
#include "proto/ssr/xorshift.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>

#include "base/wire.hpp"

namespace vexa::proto::ssr {

// The old second word becomes the first, and the mixed value becomes the second. Sums and shifts
// wrap at 64 bits: from state {1, 0} the result is 0x800041. An all-zero state yields only zeros.
std::uint64_t XorShift128Plus::next() {
  std::uint64_t x = s_[0];
  const std::uint64_t y = s_[1];
  s_[0] = y;
  x ^= x << 23;
  x ^= y ^ (x >> 17) ^ (y >> 26);
  s_[1] = x;
  return x + y;
}

namespace {

void require_seed(base::ConstByteSpan seed) {
  if (seed.size() >= 16) return;
  std::fputs("XorShift128Plus seed needs at least 16 bytes\n", stderr);
  std::abort();
}

}  // namespace

void XorShift128Plus::init_from_bin(base::ConstByteSpan seed) {
  require_seed(seed);
  s_[0] = base::wire::load_le64(seed.first(8));
  s_[1] = base::wire::load_le64(seed.subspan(8, 8));
}

void XorShift128Plus::init_from_bin_with_length(base::ConstByteSpan hash, std::uint32_t length) {
  require_seed(hash);
  std::array<std::uint8_t, 16> copy{};
  std::copy_n(hash.begin(), 16, copy.begin());
  // Works on a copy, so the caller's hash stays as it was. A length of 1300 (0x0514) is stored as
  // bytes 14 05.
  base::wire::store_le16(copy, static_cast<std::uint16_t>(length));
  init_from_bin(copy);
  for (int i = 0; i < 4; ++i) next();
}

namespace {

// The chained remainders cannot be merged into one: a draw of 2040 gives 0 here, while 2040 % 1440
// would give 600.
std::int64_t table_size(XorShift128Plus& g) { return static_cast<std::int64_t>(((g.next() % 2340) % 2040) % 1440); }

void fill_table(std::vector<std::int64_t>& table, XorShift128Plus& g, std::uint64_t spread, std::uint64_t least) {
  // The count is drawn before the sizes, so it uses up the first output. Sorting comes last
  // because pick searches the table by halves.
  const std::uint64_t count = g.next() % spread + least;
  for (std::uint64_t i = 0; i < count; ++i) table.push_back(table_size(g));
  std::sort(table.begin(), table.end());
}

// The first entry at or above `target` plus a random step, when it still
// lies within the table.
std::optional<std::int64_t> pick(const std::vector<std::int64_t>& table, std::int64_t target, XorShift128Plus& g,
                                 std::uint64_t& at, std::uint64_t& below) {
  // With table {100, 500, 900} and target 450, below is 1. A step of 0 gives 500 - 450 = 50, and a
  // step of 2 lands past the end, giving no value. One output is used either way, and the table
  // must not be empty.
  below = static_cast<std::uint64_t>(std::lower_bound(table.begin(), table.end(), target) - table.begin());
  at = below + g.next() % table.size();
  if (at < table.size()) return table[at] - target;
  return std::nullopt;
}

std::uint32_t variant_a_draw(std::uint32_t length, XorShift128Plus& g) {
  std::uint64_t divisor = 1021;
  if (length > 1300) divisor = 31;
  else if (length > 900) divisor = 127;
  else if (length > 400) divisor = 521;
  return static_cast<std::uint32_t>(g.next() % divisor);
}

}  // namespace

DataSizeLists build_data_size_lists(base::ConstByteSpan key) {
  XorShift128Plus g;
  g.init_from_bin(key);
  DataSizeLists lists;
  fill_table(lists.first, g, 8, 4);
  // Continues with the same generator, so this table depends on how many outputs the first one
  // took.
  fill_table(lists.second, g, 16, 8);
  return lists;
}

namespace auth_chain {

bool never_padded(AuthChainVariant variant, std::uint32_t length) {
  return variant == AuthChainVariant::A ? length > 1440 : length >= 1440;
}

std::uint32_t padding_length(AuthChainVariant variant, std::uint32_t length, base::ConstByteSpan hash,
                             XorShift128Plus& g, const DataSizeLists& tables, std::uint32_t overhead) {
  if (never_padded(variant, length)) return 0;
  g.init_from_bin_with_length(hash, length);
  if (variant == AuthChainVariant::A) return variant_a_draw(length, g);
  // A table left empty (a plugin never put in a stream) pads nothing
  // rather than divide by zero.
  if (tables.first.empty() || tables.second.empty()) return 0;
  const std::int64_t target = std::int64_t{length} + std::int64_t{overhead};
  std::uint64_t at = 0;
  std::uint64_t below = 0;
  if (auto p = pick(tables.first, target, g, at, below)) return static_cast<std::uint32_t>(*p);
  if (auto p = pick(tables.second, target, g, at, below)) return static_cast<std::uint32_t>(*p);
  // Reached when both picks ran past their tables; `at` and `below` now describe the second. Only
  // the largest possible step, size - 1, goes on to a third draw, and any smaller step means no
  // padding.
  if (at < below + tables.second.size() - 1) return 0;
  return variant_a_draw(length, g);
}

std::uint32_t padding_split(XorShift128Plus& g, std::uint32_t padding) {
  // A `padding` of 0 would divide by zero. The result lies between 0 and padding - 1.
  return static_cast<std::uint32_t>((g.next() % 8589934609ULL) % padding);
}

std::uint32_t udp_padding_length(XorShift128Plus& g, base::ConstByteSpan digest) {
  g.init_from_bin(digest);
  return static_cast<std::uint32_t>(g.next() % 127);
}

}  // namespace auth_chain
}  // namespace vexa::proto::ssr

/*
 * Adds runs of bytes to the 64-bit accumulator as big-endian words and folds it only when a result
 * is asked for.
 */
#include "base/ones_sum.hpp"

#include "base/wire.hpp"

namespace vexa::base {

void OnesSum::add_bytes(ConstByteSpan bytes) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  std::uint64_t other = 0;
  // Four pairs a step over two accumulators.
  for (; i + 16 <= n; i += 16) {
    sum_ += wire::load_be32(bytes.subspan(i));
    other += wire::load_be32(bytes.subspan(i + 4));
    sum_ += wire::load_be32(bytes.subspan(i + 8));
    other += wire::load_be32(bytes.subspan(i + 12));
  }
  sum_ += other;
  for (; i + 4 <= n; i += 4) sum_ += wire::load_be32(bytes.subspan(i));
  for (; i + 2 <= n; i += 2) sum_ += wire::load_be16(bytes.subspan(i));
  // The odd byte is the high half of its word: 0xAB adds 0xAB00.
  if (i < n) sum_ += std::uint32_t{bytes[i]} << 8;
}

std::uint16_t OnesSum::folded() const {
  // One pass can carry again: 0x1FFFF gives 0x10000, then 1.
  std::uint64_t s = sum_;
  while ((s >> 16) != 0) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<std::uint16_t>(s);
}

}  // namespace vexa::base

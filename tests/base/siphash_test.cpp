/*
 * Checks SipHash-2-4 against reference values, then checks that a message hashed in two writes
 * gives the same result as in one go, for the 1-3 and 2-4 round counts. Both tests share the
 * counting key and messages.
 */
#include "base/siphash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vexa::base {
namespace {

// Key 00 01 .. 0f and messages 00 01 .. (n-1), the reference test setting.
SipKey reference_key() {
  std::uint8_t k[16];
  for (int i = 0; i < 16; ++i) k[i] = static_cast<std::uint8_t>(i);
  return SipKey::from_bytes(k);
}

std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> m(n);
  for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<std::uint8_t>(i);
  return m;
}

TEST(SipHashTest, ReferenceVectorsOfSipHash24) {
  const SipKey key = reference_key();
  // Key bytes load as two little-endian words, so byte 07 ends up at the top of k0.
  EXPECT_EQ(key.k0, 0x0706050403020100ULL);
  EXPECT_EQ(key.k1, 0x0f0e0d0c0b0a0908ULL);
  struct Case {
    std::size_t len;
    std::uint64_t want;
  } cases[] = {
      {15, 0xa129ca6149be45e5ULL},  // the worked example of the paper's appendix
      {0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL}, {7, 0xab0200f58b01d137ULL}, {8, 0x93f5f5799a932462ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(siphash24(key, counting(c.len)), c.want) << c.len << " bytes";
}

TEST(SipHashTest, StreamingEqualsOneShotForEverySplit) {
  const SipKey key = reference_key();
  const auto m = counting(40);
  for (unsigned c : {1u, 2u}) {
    const unsigned d = c == 1 ? 3 : 4;
    const std::uint64_t whole = siphash(c, d, key, m);
    // Both ends are included, so an empty first or second write is covered, as are cuts inside an
    // 8-byte word.
    for (std::size_t cut = 0; cut <= m.size(); ++cut) {
      SipHasher h(c, d, key);
      h.write(ConstByteSpan(m).first(cut));
      h.write(ConstByteSpan(m).subspan(cut));
      EXPECT_EQ(h.finish(), whole) << "cut at " << cut;
    }
  }
  EXPECT_NE(siphash13(key, m), siphash24(key, m));
}

}  // namespace
}  // namespace vexa::base

// The generator's known steps and seeds, the padding rules of both
// variants on a zero hash, the place of the payload, the datagram padding
// and auth_chain_b's tables.
#include "proto/ssr/xorshift.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vexa::proto::ssr {
namespace {

using base::Bytes;
using State = std::array<std::uint64_t, 2>;

TEST(XorShift128Plus, StepsAndSeeds) {
  // The first step can be followed by hand from state {1, 2}. 1 ^ (1 << 23) is 0x800001, xor its
  // own shift right by 17 (0x40) is 0x800041, and xor 2 is 0x800043. The old second word moves to
  // the front, the new one goes behind it, and the result is their sum, 2 + 0x800043 = 0x800045.
  XorShift128Plus g(1, 2);
  EXPECT_EQ(g.next(), 0x800045u);
  EXPECT_EQ(g.state(), (State{2, 0x800043}));
  EXPECT_EQ(g.next(), 0x2000104u);
  EXPECT_EQ(g.state(), (State{0x800043, 0x18000C1}));

  // A zero state stays zero for good, because shifts, xors and sums of zero give zero. The
  // zero-hash rows further down depend on this.
  XorShift128Plus zero;
  EXPECT_EQ(zero.next(), 0u);
  EXPECT_EQ(zero.state(), (State{0, 0}));

  Bytes seed(20);
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
  // Two little-endian words are read from the first 16 bytes; the last 4 of the 20 leave no trace
  // in the state.
  g.init_from_bin(seed);
  EXPECT_EQ(g.state(), (State{0x0706050403020100, 0x0F0E0D0C0B0A0908}));

  const Bytes hash(16, 0);
  // The length replaces the first two hash bytes, so the state starts as {0x12C, 0}, and four
  // steps are then run to mix it. The expected state is what those four steps give.
  g.init_from_bin_with_length(hash, 300);
  EXPECT_EQ(g.state(), (State{0x4B00009612C000, 0x9640436C}));
  // The length must go into a copy: the caller's hash is still all zero afterwards.
  EXPECT_EQ(hash, Bytes(16, 0));
  // Only the low 16 bits of the length count.
  XorShift128Plus wrapped;
  wrapped.init_from_bin_with_length(hash, 300 + 0x10000);
  EXPECT_EQ(wrapped.state(), g.state());
}

TEST(AuthChainPadding, VariantAOnAZeroHash) {
  const Bytes hash(16, 0);
  const DataSizeLists none;
  struct Case {
    std::uint32_t length;
    std::uint32_t padding;
  };
  // The zeros have two causes. Length 0 on a zero hash seeds an all-zero state that yields 0,
  // while 1441 and 2800 are too long to pad. 1440 is the last length that gets padding.
  const Case cases[] = {{0, 0}, {100, 628}, {401, 293}, {1000, 36}, {1301, 22}, {1440, 12}, {1441, 0}, {2800, 0}};
  for (const Case& c : cases) {
    // The start state {7, 7} must not matter, since the call reseeds from hash and length: a
    // default generator gives the same 628 for length 100 below.
    XorShift128Plus g(7, 7);
    EXPECT_EQ(auth_chain::padding_length(AuthChainVariant::A, c.length, hash, g, none, 4), c.padding) << c.length;
  }
  XorShift128Plus g;
  ASSERT_EQ(auth_chain::padding_length(AuthChainVariant::A, 100, hash, g, none, 4), 628u);
  // The split goes on from the state that padding_length left in g, so the call above has to come
  // first, on the same generator.
  EXPECT_EQ(auth_chain::padding_split(g, 628), 198u);
  // Too long to pad: the generator is left alone.
  XorShift128Plus kept(7, 9);
  auth_chain::padding_length(AuthChainVariant::A, 1441, hash, kept, none, 4);
  EXPECT_EQ(kept.state(), (State{7, 9}));
}

TEST(AuthChainPadding, VariantBWithGivenTables) {
  const Bytes hash(16, 0);
  const DataSizeLists tables{{100, 500, 1000, 1400}, {50, 300, 700, 900, 1100, 1200, 1300, 1439}};
  struct Case {
    std::uint32_t length;
    std::uint32_t padding;
  };
  // Padding fills the packet up to a table entry, after the 4 bytes of overhead are added. Length
  // 0 reaches 100 with 96, and length 100 reaches 900 from the second table with 900 - 104 = 796.
  // Length 1000 reaches 1439 with 435. At 1439 the sum 1443 is above both tables, so nothing is
  // added.
  const Case cases[] = {{0, 96}, {100, 796}, {401, 95}, {1000, 435}, {1301, 95}, {1439, 0}, {1440, 0}};
  for (const Case& c : cases) {
    XorShift128Plus g;
    EXPECT_EQ(auth_chain::padding_length(AuthChainVariant::B, c.length, hash, g, tables, 4), c.padding) << c.length;
  }
  XorShift128Plus kept(7, 9);
  auth_chain::padding_length(AuthChainVariant::B, 1440, hash, kept, tables, 4);
  EXPECT_EQ(kept.state(), (State{7, 9}));
}

TEST(AuthChainPadding, DatagramPaddingOfAZeroDigest) {
  XorShift128Plus g(5, 5);
  // A zero digest seeds the all-zero state, whose output is 0. The same generator serves every
  // call, so each one has to reseed from its digest.
  EXPECT_EQ(auth_chain::udp_padding_length(g, Bytes(16, 0)), 0u);
  for (std::uint8_t b = 1; b < 40; ++b) {
    EXPECT_LT(auth_chain::udp_padding_length(g, Bytes(16, b)), 127u);
  }
}

TEST(AuthChainSizeLists, FromTheKey) {
  Bytes counting(16);
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
  const DataSizeLists lists = build_data_size_lists(counting);
  EXPECT_EQ(lists.first, (std::vector<std::int64_t>{91, 119, 273, 360, 435, 1214, 1303}));
  EXPECT_EQ(lists.second, (std::vector<std::int64_t>{71,  85,  142, 223, 263, 268, 284, 285,  486,  521, 572,
                                                     599, 630, 679, 682, 752, 781, 800, 1254, 1287, 1350}));
  const DataSizeLists other = build_data_size_lists(Bytes(32, 0x5a));
  EXPECT_EQ(other.first, (std::vector<std::int64_t>{39, 85, 115, 266, 368, 1108, 1166, 1181, 1247}));
  for (std::uint8_t b = 0; b < 64; ++b) {
    const DataSizeLists l = build_data_size_lists(Bytes(16, b));
    EXPECT_GE(l.first.size(), 4u);
    EXPECT_LE(l.first.size(), 11u);
    EXPECT_GE(l.second.size(), 8u);
    EXPECT_LE(l.second.size(), 23u);
    for (const auto* t : {&l.first, &l.second}) {
      // The order matters to variant B, whose padding is measured up to an entry that is no
      // smaller than the packet with its overhead.
      EXPECT_TRUE(std::is_sorted(t->begin(), t->end()));
      EXPECT_TRUE(std::all_of(t->begin(), t->end(), [](std::int64_t v) { return v >= 0 && v < 1440; }));
    }
  }
}

}  // namespace
}  // namespace vexa::proto::ssr

/*
 * Checks that CIDR text turns into inclusive address ranges, that merge() joins them and that
 * contains() finds addresses in them. IPv4 and IPv6 ranges are kept in separate lists. Prefixes or
 * ranges are added first, and merge() then puts each list in order and joins what overlaps or
 * touches; sets with several ranges are merged before they are queried. A randomized test compares
 * merge() with a simple join written out in the test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "routing/ip_cidr_set.hpp"
#include "support/addresses.hpp"

namespace vexa::routing {
namespace {

using testing::ip;

TEST(IpCidrSet, RangesFromPrefixes) {
  IpCidrSet set;
  ASSERT_TRUE(set.add_cidr("10.1.2.3/8").has_value());
  ASSERT_TRUE(set.add_cidr("1.2.3.4/32").has_value());
  ASSERT_TRUE(set.add_cidr("2001:db8::1/33").has_value());
  EXPECT_EQ(set.v4()[0], (IpCidrSet::V4Range{0x0A000000, 0x0AFFFFFF}));
  EXPECT_EQ(set.v4()[1], (IpCidrSet::V4Range{0x01020304, 0x01020304}));
  EXPECT_EQ(set.v6()[0].start, (U128{0x20010db800000000, 0}));
  // A /33 leaves 31 host bits in the high half, which fills its end with 0x7fffffff, and the whole
  // low half is host bits.
  EXPECT_EQ(set.v6()[0].end, (U128{0x20010db87fffffff, ~std::uint64_t{0}}));
  for (const char* bad : {"1.2.3.4", "1.2.3.0/33", "::/129", " 1.2.3.0/24", "1.2.3.0/24 ", "1.2.3.0/+1"}) {
    const auto r = set.add_cidr(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    // The error carries the refused text unchanged.
    EXPECT_EQ(r.error(), bad);
  }
}

TEST(IpCidrSet, MergeJoinsOverlapsAndNeighbours) {
  IpCidrSet set;
  for (const char* net : {"10.0.2.0/24", "10.0.0.0/24", "10.0.1.0/24", "10.0.0.0/24", "10.5.0.0/16", "10.0.0.0/9",
                          "20.0.0.0/24", "255.255.255.0/24", "255.255.255.255/32", "::/1", "8000::/1"})
    ASSERT_TRUE(set.add_cidr(net).has_value()) << net;
  set.merge();
  ASSERT_EQ(set.v4().size(), 3u);
  EXPECT_EQ(set.v4()[0], (IpCidrSet::V4Range{0x0A000000, 0x0A7FFFFF}));
  EXPECT_EQ(set.v4()[1], (IpCidrSet::V4Range{0x14000000, 0x140000FF}));
  EXPECT_EQ(set.v4()[2], (IpCidrSet::V4Range{0xFFFFFF00, 0xFFFFFFFF}));
  ASSERT_EQ(set.v6().size(), 1u);  // two halves make the whole space
  struct Case {
    const char* address;
    bool in;
  };
  const Case cases[] = {
      {"10.0.0.0", true},   {"10.127.255.255", true}, {"10.128.0.0", false},     {"9.255.255.255", false},
      {"20.0.0.255", true}, {"20.0.1.0", false},      {"255.255.255.255", true}, {"::ffff:10.1.1.1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(set.contains(ip(c.address)), c.in) << c.address;
  // The mapped address matched above because the IPv6 ranges cover everything. With IPv4 ranges
  // alone it misses: it is looked up as IPv6 and not unwrapped.
  IpCidrSet v4_only;
  ASSERT_TRUE(v4_only.add_cidr("10.0.0.0/8").has_value());
  v4_only.merge();
  EXPECT_FALSE(v4_only.contains(ip("::ffff:10.1.1.1")));
  EXPECT_FALSE(IpCidrSet().contains(ip("1.1.1.1")));
  // A /0 has no network bits, so each family's one range must span its whole space. With a single
  // range per family the set is queried without merge().
  IpCidrSet all;
  ASSERT_TRUE(all.add_cidr("0.0.0.0/0").has_value());
  ASSERT_TRUE(all.add_cidr("::/0").has_value());
  EXPECT_TRUE(all.contains(ip("1.2.3.4")));
  EXPECT_TRUE(all.contains(ip("::1")));
}

// The join against a plain one over ranges sorted by (start, end): random
// ranges crowd a few narrow windows (ties, neighbours, nesting) and the top of
// each space, where the end cannot be stepped past.
TEST(IpCidrSet, MergeAgreesWithPlainJoin) {
  std::mt19937 rng(7);
  for (const std::size_t n : {std::size_t{2}, std::size_t{50}, std::size_t{5000}}) {
    IpCidrSet set;
    // IPv4 bounds are held in 64 bits here so that end + 1 cannot wrap in the plain join.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> v4;
    std::vector<std::pair<U128, U128>> v6;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t windows[] = {0, 0x0A000000, 0x7FFFF000, 0xFFFFF000};
      const std::uint32_t start = windows[rng() % 4] + static_cast<std::uint32_t>(rng() % 4096);
      // The length is capped by the room left: from 0xFFFFFFF0 at most 15 can be added.
      const std::uint32_t end = start + std::min<std::uint32_t>(rng() % 64, ~std::uint32_t{0} - start);
      set.add_v4_range(start, end);
      v4.emplace_back(start, end);
      const std::uint64_t hi = rng() % 3 == 0 ? ~std::uint64_t{0} : rng() % 4;
      // Starts lie in the last 200 values of the low half, so a range that goes on into hi + 1
      // tests the carry between the halves. With hi at its maximum there is no next half, and the
      // range is a single address.
      const U128 s6{hi, ~std::uint64_t{0} - rng() % 200};
      const U128 e6 = rng() % 2 == 0 || hi == ~std::uint64_t{0} ? s6 : U128{hi + 1, rng() % 100};
      set.add_v6_range(s6, e6);
      v6.emplace_back(s6, e6);
    }
    set.merge();
    std::ranges::sort(v4);
    std::vector<IpCidrSet::V4Range> want4;
    for (const auto& [s, e] : v4) {
      // Ranges join when the next one starts at most one past the current end. Taking the larger
      // end keeps a nested range from shortening the outer one.
      if (!want4.empty() && s <= std::uint64_t{want4.back().end} + 1)
        want4.back().end = std::max(want4.back().end, static_cast<std::uint32_t>(e));
      else want4.push_back({static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(e)});
    }
    EXPECT_EQ(set.v4(), want4) << n;
    std::ranges::sort(v6);
    std::vector<IpCidrSet::V6Range> want6;
    for (const auto& [s, e] : v6) {
      const auto touches = [&](const U128& end) {
        // Nothing lies beyond the last address, and the sort puts later starts no lower than this
        // range's start, so the next range must touch it.
        if (end.hi == ~std::uint64_t{0} && end.lo == ~std::uint64_t{0}) return true;
        const U128 next = end.lo == ~std::uint64_t{0} ? U128{end.hi + 1, 0} : U128{end.hi, end.lo + 1};
        return s <= next;
      };
      if (!want6.empty() && touches(want6.back().end)) want6.back().end = std::max(want6.back().end, e);
      else want6.push_back({s, e});
    }
    EXPECT_EQ(set.v6(), want6) << n;
  }
}

}  // namespace
}  // namespace vexa::routing

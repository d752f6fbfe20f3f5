#include <gtest/gtest.h>

#include "routing/ip_cidr_set.hpp"

namespace vexa::routing {
namespace {

base::IpAddr ip(const char* text) { return *base::IpAddr::parse(text); }

TEST(IpCidrSet, RangesFromPrefixes) {
  IpCidrSet set;
  ASSERT_TRUE(set.add_cidr("10.1.2.3/8").has_value());
  ASSERT_TRUE(set.add_cidr("1.2.3.4/32").has_value());
  ASSERT_TRUE(set.add_cidr("2001:db8::1/33").has_value());
  EXPECT_EQ(set.v4()[0], (IpCidrSet::V4Range{0x0A000000, 0x0AFFFFFF}));
  EXPECT_EQ(set.v4()[1], (IpCidrSet::V4Range{0x01020304, 0x01020304}));
  EXPECT_EQ(set.v6()[0].start, (U128{0x20010db800000000, 0}));
  EXPECT_EQ(set.v6()[0].end, (U128{0x20010db87fffffff, ~std::uint64_t{0}}));
  for (const char* bad : {"1.2.3.4", "1.2.3.0/33", "::/129", " 1.2.3.0/24", "1.2.3.0/24 ", "1.2.3.0/+1"}) {
    const auto r = set.add_cidr(bad);
    ASSERT_FALSE(r.has_value()) << bad;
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
      {"10.0.0.0", true},   {"10.127.255.255", true}, {"10.128.0.0", false}, {"9.255.255.255", false},
      {"20.0.0.255", true}, {"20.0.1.0", false},      {"255.255.255.255", true}, {"::ffff:10.1.1.1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(set.contains(ip(c.address)), c.in) << c.address;
  IpCidrSet v4_only;
  ASSERT_TRUE(v4_only.add_cidr("10.0.0.0/8").has_value());
  v4_only.merge();
  EXPECT_FALSE(v4_only.contains(ip("::ffff:10.1.1.1")));
  EXPECT_FALSE(IpCidrSet().contains(ip("1.1.1.1")));
  IpCidrSet all;
  ASSERT_TRUE(all.add_cidr("0.0.0.0/0").has_value());
  ASSERT_TRUE(all.add_cidr("::/0").has_value());
  EXPECT_TRUE(all.contains(ip("1.2.3.4")));
  EXPECT_TRUE(all.contains(ip("::1")));
}

}  // namespace
}  // namespace vexa::routing

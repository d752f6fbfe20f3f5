/*
 * Pins down the text forms of IpAddr and SocketAddr in both directions. Accepted spellings are
 * parsed and printed back in canonical form, and malformed ones must give an empty result. The
 * last test converts between IPv4 and its IPv4-mapped IPv6 form and adds ports.
 */
#include "base/ip.hpp"

#include <gtest/gtest.h>

namespace vexa::base {
namespace {

TEST(IpAddr, Rfc5952Text) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group is not compressed
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longest run wins
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::1.2.3.4", "::102:304"},  // IPv4-compatible is plain hex
      {"fe80::", "fe80::"},
  };
  for (auto c : cases) {
    auto ip = IpAddr::parse(c.in);
    // Ends the test here on a failed parse, since the next line dereferences ip.
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(ip->to_string(), c.out) << c.in;
  }
}

TEST(IpAddr, RejectsMalformed) {
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "01.2.3.4", "256.1.1.1", "1.2.3.4 ", ":", ":::", "1::2::3",
                          "12345::", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7", "::1:", "g::1", "::1%eth0"}) {
    EXPECT_FALSE(IpAddr::parse(bad)) << bad;
  }
}

TEST(IpAddr, MappedAndSocketText) {
  auto m = *IpAddr::parse("::ffff:10.0.0.1");
  EXPECT_TRUE(m.is_v4_mapped());
  EXPECT_EQ(m.unmap(), IpAddr::v4(10, 0, 0, 1));
  EXPECT_EQ(IpAddr::v4(10, 0, 0, 1).to_v6_mapped(), m);
  EXPECT_EQ((SocketAddr{*IpAddr::parse("::1"), 53}).to_string(), "[::1]:53");
  EXPECT_EQ(SocketAddr::parse("[::1]:53"), (SocketAddr{*IpAddr::parse("::1"), 53}));
  EXPECT_EQ(SocketAddr::parse("1.2.3.4:80"), (SocketAddr{IpAddr::v4(1, 2, 3, 4), 80}));
  // 65536 is one above the largest 16-bit port; the parse must fail rather than wrap to port 0.
  EXPECT_FALSE(SocketAddr::parse("1.2.3.4:65536"));
  EXPECT_EQ(IpAddr::v4(1, 2, 3, 4).v4_u32(), 0x01020304u);
}

}  // namespace
}  // namespace vexa::base

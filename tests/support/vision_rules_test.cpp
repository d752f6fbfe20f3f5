// The in-test server's Vision rules against packets made by hand: the
// filter's verdicts, the sender's cut and the frame layout.
#include "support/vision_rules.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

namespace vexa::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Extension type 43, a length of 2, then version 0x0304: the form in which a ServerHello selects
// TLS 1.3.
constexpr std::uint8_t kTls13Selected[] = {0x00, 0x2B, 0x00, 0x02, 0x03, 0x04};

// A ServerHello record of `total` bytes: 32-byte session id, `suite`, then
// filler, with the TLS 1.3 supported_versions bytes at `versions_at` (none
// when 0).
Bytes server_hello(std::size_t total, std::uint16_t suite, std::size_t versions_at) {
  // The filler 0x41 occurs in neither the record start nor the versions bytes, so it cannot form a
  // match by chance. `total` must be at least 78 to hold the suite, and `versions_at` + 6 must not
  // pass it.
  Bytes b(total, 0x41);
  // The record length leaves out its own 5-byte header: 127 bytes in total give 122, written as 00
  // 7A.
  const std::size_t body = total - 5;
  const Bytes head = {0x16, 0x03, 0x03, static_cast<std::uint8_t>(body >> 8), static_cast<std::uint8_t>(body), 0x02};
  std::copy(head.begin(), head.end(), b.begin());
  // Offset 43 is 5 bytes of record header, 4 of handshake header, 2 of version and 32 of random.
  // The session id fills 44 to 75, which puts the suite at 76 and 77.
  b[43] = 32;
  b[76] = static_cast<std::uint8_t>(suite >> 8);
  b[77] = static_cast<std::uint8_t>(suite);
  if (versions_at != 0) std::copy(std::begin(kTls13Selected), std::end(kTls13Selected), b.begin() + versions_at);
  return b;
}

Bytes slice(const Bytes& b, std::size_t from, std::size_t n) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

struct Verdict {
  bool is_tls, tls12_plus, direct_ok;
  std::uint16_t cipher;
  std::int32_t packets_left;
};

TEST(VisionRulesTest, FilterVerdicts) {
  const Bytes hello = server_hello(127, 0x1301, 100);
  Bytes no_versions = hello;
  // One changed byte breaks the pattern; the rest stays equal to `hello`.
  no_versions[100] = 0x41;
  const Bytes long_hello = server_hello(1000, 0x1302, 950);
  const Bytes late_versions = server_hello(1000, 0x1302, 0);
  // The versions bytes past the 400 still to scan.
  Bytes second_late(500, 0x41);
  std::copy(std::begin(kTls13Selected), std::end(kTls13Selected), second_late.begin() + 450);
  // Its first 60 bytes stop short of the suite at 76, so the case wants cipher 0 and no direct_ok,
  // although the versions bytes do turn up in the second packet.
  const Bytes short_head = server_hello(200, 0x1301, 150);
  Bytes client_hello(40, 0x41);
  const Bytes ch_head = {0x16, 0x03, 0x01, 0x00, 0x20, 0x01};
  std::copy(ch_head.begin(), ch_head.end(), client_hello.begin() + 4);
  Bytes at_ten(40, 0x41);
  at_ten[10] = 0x16, at_ten[11] = 0x03, at_ten[12] = 0x03, at_ten[15] = 0x02;
  // Eight packets use up the initial packets_left of 8, so the hello comes ninth and must leave no
  // trace.
  std::vector<Bytes> eight_then_hello(8, Bytes(20, 0x41));
  eight_then_hello.push_back(hello);
  const struct {
    const char* name;
    std::vector<Bytes> packets;
    Verdict want;
  } cases[] = {
      {"tls13 with 13 01", {hello}, {true, true, true, 0x1301, 0}},
      {"tls13 with 13 05", {server_hello(127, 0x1305, 100)}, {true, true, false, 0x1305, 0}},
      {"no supported_versions", {no_versions}, {true, true, false, 0x1301, 0}},
      {"split 600 + 500", {slice(long_hello, 0, 600), slice(long_hello, 600, 400)}, {true, true, true, 0x1302, 0}},
      {"versions past the record", {slice(late_versions, 0, 600), second_late}, {true, true, false, 0x1302, 0}},
      {"header in a short packet", {slice(short_head, 0, 60), slice(short_head, 60, 140)}, {true, true, false, 0, 0}},
      {"five bytes", {{0x16, 0x03, 0x03, 0x00, 0x00}}, {false, false, false, 0, 7}},
      {"six bytes", {{0x16, 0x03, 0x03, 0x00, 0x00, 0x02}}, {true, true, false, 0, 0}},
      {"16 03 03 at offset 10", {at_ten}, {false, false, false, 0, 7}},
      {"client hello inside", {client_hello}, {true, false, false, 0, 7}},
      {"eight packets then a hello", eight_then_hello, {false, false, false, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The filter carries its state from packet to packet, so each case needs a new one.
    VisionFilterState st;
    for (const Bytes& p : c.packets) vision_filter(st, p);
    EXPECT_EQ(st.is_tls, c.want.is_tls);
    EXPECT_EQ(st.is_tls12_plus, c.want.tls12_plus);
    EXPECT_EQ(st.direct_ok, c.want.direct_ok);
    EXPECT_EQ(st.cipher, c.want.cipher);
    EXPECT_EQ(st.packets_left, c.want.packets_left);
  }
}

TEST(VisionRulesTest, SplitServerHelloLeavesTheRestToScan) {
  // The versions bytes at 950 lie in the part not shown yet, so only 1000 - 600 = 400 bytes to go
  // and one spent packet may be visible.
  const Bytes long_hello = server_hello(1000, 0x1302, 950);
  VisionFilterState st;
  vision_filter(st, slice(long_hello, 0, 600));
  EXPECT_EQ(st.server_hello_left, 400);
  EXPECT_EQ(st.packets_left, 7);
  EXPECT_FALSE(st.direct_ok);
}

std::vector<std::size_t> cut_sizes(const Bytes& data) {
  std::vector<std::size_t> out;
  for (const auto chunk : vision_cut(data)) out.push_back(chunk.size());
  return out;
}

Bytes with_app_header(std::size_t size, std::size_t at) {
  Bytes b(size, 0);
  b[at] = 0x17, b[at + 1] = 0x03, b[at + 2] = 0x03;
  return b;
}

TEST(VisionRulesTest, CutsLongWrites) {
  using Sizes = std::vector<std::size_t>;
  EXPECT_EQ(cut_sizes(Bytes(8170, 0)), Sizes{8170});
  // 8171 is the smallest size that is cut: 4096 bytes go first and the 4075 left are under the
  // limit.
  EXPECT_EQ(cut_sizes(Bytes(8171, 0)), (Sizes{4096, 4075}));
  // A cut at 19990 would leave a chunk above 8171 bytes, so the fixed 4096 applies.
  EXPECT_EQ(cut_sizes(with_app_header(20000, 19990))[0], 4096u);
  // At 5000, then the remainder's header sits at its offset 0, not looked at.
  EXPECT_EQ(cut_sizes(with_app_header(20000, 5000)), (Sizes{5000, 4096, 4096, 6808}));
  // These two pin the lower bound: a header at 20 is too early, one at 21 is just enough.
  EXPECT_EQ(cut_sizes(with_app_header(8171, 20))[0], 4096u);
  EXPECT_EQ(cut_sizes(with_app_header(8171, 21))[0], 21u);
  EXPECT_TRUE(vision_cut({}).empty());
}

TEST(VisionRulesTest, FrameLayout) {
  const std::array<std::uint8_t, 16> id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const Bytes content(10, 0xCC);
  const Bytes first = vision_frame(0, content, &id, {});
  // 16 bytes of user id, 5 of command and lengths, 10 of content, no padding.
  ASSERT_EQ(first.size(), 31u);
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 16), Bytes(id.begin(), id.end()));
  EXPECT_EQ(slice(first, 16, 5), (Bytes{0x00, 0x00, 0x0A, 0x00, 0x00}));
  const Bytes pad(3, 0xEE);
  const Bytes later = vision_frame(2, content, nullptr, pad);
  // Without the id the frame is 5 + 10 + 3 bytes, so the padding starts at 15.
  ASSERT_EQ(later.size(), 18u);
  EXPECT_EQ(slice(later, 0, 5), (Bytes{0x02, 0x00, 0x0A, 0x00, 0x03}));
  EXPECT_EQ(slice(later, 15, 3), pad);
}

}  // namespace
}  // namespace vexa::testing

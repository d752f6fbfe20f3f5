// The segment layout on the wire and the reader's handling of hostile
// datagrams.
#include "proto/kcp/segment.hpp"

#include <gtest/gtest.h>

#include "support/hex.hpp"

namespace vexa::proto::kcp {
namespace {

using testing::hex;

TEST(KcpSegment, HeaderIsBigEndianAndLenFollowsPayload) {
  base::Bytes out;
  // The len given here is 0, yet the wire shows 00000003: the encoder writes the payload's size in
  // its place. The header read back therefore differs from h in len alone, which is why want is h
  // with len set to 3.
  const SegmentHeader h{0x01020304, kPush, 2, 0x0506, 0x0708090a, 0x0b0c0d0e, 0x0f101112, 0};
  const auto payload = hex("aabbcc");
  encode_segment(h, payload, out);
  EXPECT_EQ(out, hex("01020304 51 02 0506 0708090a 0b0c0d0e 0f101112 00000003 aabbcc"));

  SegmentReader r(out);
  auto v = r.next();
  ASSERT_TRUE(v);
  SegmentHeader want = h;
  want.len = 3;
  EXPECT_EQ(v->header, want);
  EXPECT_EQ(base::Bytes(v->payload.begin(), v->payload.end()), payload);
  EXPECT_FALSE(r.next());
}

TEST(KcpSegment, ReaderOnHostileDatagrams) {
  // 20 of a header's 24 bytes, all but the length, so each row that uses it can append a length of
  // its own.
  const std::string head = "00000001 52 00 0000 00000000 00000000 00000000 ";
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::size_t> payloads;  // payload length of each segment read
  } cases[] = {
      {"23 bytes", "00000001 52 00 0000 00000000 00000000 00000000 000000", {}},
      {"bare header", head + "00000000", {0}},
      {"two back to back", head + "00000001 aa" + head + "00000000", {1, 0}},
      {"length past the end takes what is there", head + "00000010 aabb", {2}},
      {"length at the limit stops", head + "ffffffe8 aabb" + head + "00000000", {}},
      {"largest length below the limit", head + "ffffffe7 aa", {1}},
      {"trailing bytes short of a header", head + "00000000 0102", {0}},
  };
  for (const auto& c : cases) {
    const auto bytes = hex(c.bytes);
    SegmentReader r(bytes);
    // next() is called until it yields nothing, so a row also pins where reading stops. 0xffffffe8
    // plus the 24 header bytes is 2^32, one more than 32 bits hold, and it ends the datagram even
    // with a whole segment behind it. 0xffffffe7 plus 24 is 0xffffffff, which still fits, so that
    // payload is cut to the one byte present.
    std::vector<std::size_t> got;
    while (auto v = r.next()) got.push_back(v->payload.size());
    EXPECT_EQ(got, c.payloads) << c.name;
  }
}

}  // namespace
}  // namespace vexa::proto::kcp

// The TrustTunnel datagram frames: what goes out per destination kind, and
// every head a server may send, hostile lengths included.
#include "proto/trusttunnel/udp_frame.hpp"

#include <gtest/gtest.h>

#include "support/hex.hpp"

namespace vexa::proto::trusttunnel {
namespace {

using testing::hex;

// Fills the address fields and paddings that these frames leave zero.
base::Bytes zeros(std::size_t n) { return base::Bytes(n, 0); }

// Joins the parts in order, so an expected frame can be written field by field.
base::Bytes concat(std::initializer_list<base::Bytes> parts) {
  base::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(TrustTunnelUdpFrame, WritesTheFrameAroundThePayload) {
  const base::Bytes payload = hex("0102030405");
  // The body starts with a zero source of 16 address bytes and 2 port bytes. The destination has
  // the same shape, with an IPv4 address in the last 4 of its 16 bytes, so 18 + 12 = 30 zeros come
  // before it. A length byte and a 6-byte name close the fixed part, which makes 18 + 18 + 7 = 43
  // bytes for either kind.
  const struct {
    const char* what;
    base::SocksAddr to;
    base::Bytes body;  // from the source field to the payload
  } cases[] = {
      {"ipv4", base::SocksAddr::from_ip(base::IpAddr::v4(10, 0, 0, 1), 53),
       concat({zeros(30), hex("0a000001 0035 06 70656c7a616e")})},
      {"ipv6", base::SocksAddr::from_ip(*base::IpAddr::parse("2001:db8::1"), 443),
       concat({zeros(18), hex("20010db8000000000000000000000001 01bb 06 70656c7a616e")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto frame = encode_frame(c.to, payload);
    ASSERT_TRUE(frame.has_value());
    // The leading length does not count its own 4 bytes: 43 + 5 of payload = 48, or 0x30.
    EXPECT_EQ(*frame, concat({hex("00000030"), c.body, payload}));
  }
  auto empty = encode_frame(base::SocksAddr::from_ip(base::IpAddr::v4(10, 0, 0, 1), 53), {});
  ASSERT_TRUE(empty.has_value());
  // Without payload the length is 43 (0x2b), and the frame is 4 bytes longer than that.
  EXPECT_EQ(empty->size(), kSendHeader);
  EXPECT_EQ(base::Bytes(empty->begin(), empty->begin() + 4), hex("0000002b"));

  auto name = encode_frame(base::SocksAddr::from_host_port("example.com", 53), payload);
  // The destination field holds a 16-byte address and has no room for a host name, so a name is an
  // error.
  ASSERT_FALSE(name.has_value());
  EXPECT_EQ(name.error().message(), "only support IP");
}

TEST(TrustTunnelUdpFrame, DecodesHeadsAndRefusesHostileLengths) {
  // The received head has no name field: 4 bytes of length, 18 of source and 18 of destination
  // make 40. The payload is therefore the length less 36, and 0x29 gives 41 - 36 = 5. Lengths from
  // 36 to 65571 are accepted, the last leaving 65535. 35 would go below zero and 65572 would leave
  // 65536, so both are refused, each with the number it sent.
  const auto dest = zeros(18);
  const struct {
    const char* what;
    base::Bytes head;
    const char* error;  // null: decoded
    const char* source;
    std::size_t payload;
  } cases[] = {
      {"ipv4 source", concat({hex("00000029"), zeros(12), hex("0a000001 0035"), dest}), nullptr, "10.0.0.1:53", 5},
      {"::1 stays ipv6", concat({hex("00000024"), zeros(12), hex("00000001 1f90"), dest}), nullptr, "[::1]:8080", 0},
      {"zero source is ipv4", concat({hex("00000024"), zeros(16), hex("0001"), dest}), nullptr, "0.0.0.0:1", 0},
      {"ipv6 source", concat({hex("00000024 20010db8"), zeros(11), hex("02 0035"), dest}), nullptr, "[2001:db8::2]:53",
       0},
      {"mapped is not unmapped", concat({hex("00000024"), zeros(10), hex("ffffc0000201 0035"), dest}), nullptr,
       "[::ffff:192.0.2.1]:53", 0},
      {"largest datagram", concat({hex("00010023"), zeros(18), dest}), nullptr, "0.0.0.0:0", 65535},
      {"below the fixed part", concat({hex("00000023"), zeros(18), dest}), "invalid udp length: 35", nullptr, 0},
      {"zero length", concat({hex("00000000"), zeros(18), dest}), "invalid udp length: 0", nullptr, 0},
      {"above a datagram", concat({hex("00010024"), zeros(18), dest}), "invalid udp length: 65572", nullptr, 0},
      {"4 GiB asked", concat({hex("ffffffff"), zeros(18), dest}), "invalid udp length: 4294967295", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Guards the table itself: a head of the wrong size would test the short-input path and not
    // its row.
    ASSERT_EQ(c.head.size(), kRecvHeader);
    auto got = decode_head(c.head);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->source.to_string(), c.source);
    EXPECT_EQ(got->payload_length, c.payload);
  }
  // One byte short is reported as end of input, unlike a bad length, which has its own message.
  auto cut = decode_head(zeros(kRecvHeader - 1));
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().is(base::BaseError::Kind::Eof));
}

TEST(TrustTunnelUdpFrame, AFrameWrittenReadsBackAsItsDestination) {
  // The server echoes with source and destination swapped; with the same
  // layout a written frame's destination is where a reader finds the source
  // once the name field is left out.
  for (const char* ip : {"192.0.2.7", "2001:db8::9"}) {
    SCOPED_TRACE(ip);
    const auto to = base::SocksAddr::from_ip(*base::IpAddr::parse(ip), 5353);
    auto frame = encode_frame(to, hex("aa"));
    ASSERT_TRUE(frame.has_value());
    // The destination starts after 4 bytes of length and 18 of source, so it is the bytes from 22
    // up to 40. The new length 0x25 is 37, which is 36 fixed bytes and 1 of payload.
    base::Bytes echoed = concat({hex("00000025"), base::Bytes(frame->begin() + 22, frame->begin() + 40), zeros(18)});
    auto head = decode_head(echoed);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->source, to);
    // Only the head is passed in, so the 1 comes from the length field and not from counting
    // bytes.
    EXPECT_EQ(head->payload_length, 1u);
  }
}

}  // namespace
}  // namespace vexa::proto::trusttunnel

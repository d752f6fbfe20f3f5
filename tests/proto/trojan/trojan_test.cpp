// The Trojan wire format: the request header per address kind, the UDP
// frames a datagram becomes (cut at 8192 bytes), and frame heads as a
// server sends them, hostile ones included.
#include "proto/trojan/trojan.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/hex.hpp"

namespace vexa::proto::trojan {
namespace {

using base::Bytes;
using vexa::testing::hex;

// Stands in for the password field, which is 56 bytes on the wire, the length of a SHA-224 digest
// in hex.
const std::string kField(56, 'f');

// The span only points into kField. It stays valid throughout the tests because kField lives as
// long as the program.
base::ConstByteSpan field_bytes() { return {reinterpret_cast<const std::uint8_t*>(kField.data()), kField.size()}; }

// Builds an expected header: the password field, then the bytes written in hex, where spaces only
// group the digits.
Bytes field_then(const char* rest) {
  Bytes out(kField.begin(), kField.end());
  const Bytes tail = hex(rest);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

TEST(TrojanHeader, PasswordFieldCommandAddressAndCrLfPerAddressKind) {
  struct Row {
    std::uint8_t command;
    const char* addr;
    const char* payload;
    const char* after_field;
  };
  // After the field come CR LF, the command byte, the address as given, a second CR LF and then
  // the payload with no length of its own. The mux row has a name of length 0 and port 0, and
  // still carries all four address bytes.
  for (const Row& row : {
           Row{kCmdConnect, "03 03 612e62 01bb", "", "0d0a 01 03 03 612e62 01bb 0d0a"},
           Row{kCmdConnect, "03 03 612e62 01bb", "616263", "0d0a 01 03 03 612e62 01bb 0d0a 616263"},
           Row{kCmdUdpAssociate, "01 0a000001 0035", "", "0d0a 03 01 0a000001 0035 0d0a"},
           Row{kCmdConnect, "04 00000000000000000000000000000001 0050", "",
               "0d0a 01 04 00000000000000000000000000000001 0050 0d0a"},
           Row{kCmdMux, "03 00 0000", "", "0d0a 7f 03 00 0000 0d0a"},
       }) {
    SCOPED_TRACE(row.after_field);
    const Bytes got = encode_request_header(field_bytes(), row.command, hex(row.addr), hex(row.payload));
    EXPECT_EQ(got, field_then(row.after_field));
  }
  // CONNECT to a.b:443 is 68 bytes; the mux carrier's header 65.
  EXPECT_EQ(encode_request_header(field_bytes(), kCmdConnect, hex("03 03 612e62 01bb")).size(), 68u);
  // 56 for the field, 2 for CR LF, 1 for the command, 4 for the empty name with its port and 2 for
  // the closing CR LF make 65.
  EXPECT_EQ(encode_request_header(field_bytes(), kCmdMux, hex("03 00 0000")).size(), 65u);
}

TEST(TrojanUdpFrames, ADatagramIsCutIntoFramesOfAtMost8192Bytes) {
  const Bytes addr = hex("01 0a000001 0035");
  // An empty datagram still becomes one frame with length 0; it is not dropped.
  EXPECT_EQ(encode_udp_packets(addr, {}), hex("01 0a000001 0035 0000 0d0a"));
  EXPECT_EQ(encode_udp_packets(addr, hex("aabb")), hex("01 0a000001 0035 0002 0d0a aabb"));

  struct Row {
    std::size_t payload;
    std::vector<std::size_t> frames;
  };
  // A payload of exactly 16384 bytes gives two frames with no empty third one, and 20000 leaves
  // 3616 after two full frames. Each frame repeats the address, so 8193 bytes go out as 8193 + 2 *
  // 11 = 8215.
  for (const Row& row :
       {Row{8192, {8192}}, Row{8193, {8192, 1}}, Row{16384, {8192, 8192}}, Row{20000, {8192, 8192, 3616}}}) {
    SCOPED_TRACE(row.payload);
    Bytes payload(row.payload);
    // Neighbouring bytes differ, so a payload copied one byte off fails the comparison.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes wire = encode_udp_packets(addr, payload);
    std::size_t at = 0;
    std::size_t taken = 0;
    for (const std::size_t len : row.frames) {
      auto head = decode_frame_head(base::ConstByteSpan(wire).subspan(at));
      ASSERT_TRUE(head.has_value() && head->has_value());
      EXPECT_EQ((*head)->source.to_string(), "10.0.0.1:53");
      EXPECT_EQ((*head)->length, len);
      // The head reports only its own size, 11 bytes for an IPv4 source, so this step lands on the
      // payload and the later one on the next head.
      at += (*head)->used;
      EXPECT_TRUE(std::equal(payload.begin() + static_cast<std::ptrdiff_t>(taken),
                             payload.begin() + static_cast<std::ptrdiff_t>(taken + len),
                             wire.begin() + static_cast<std::ptrdiff_t>(at)));
      at += len;
      taken += len;
    }
    // Ending exactly at the wire's end shows that no further frame or stray byte follows the
    // expected ones.
    EXPECT_EQ(at, wire.size());
  }
}

TEST(TrojanUdpFrames, FrameHeadsAsAServerSendsThem) {
  struct Row {
    const char* wire;
    const char* source;  // empty: refused or cut
    std::uint16_t length;
    const char* error;  // empty: decoded or cut
  };
  // A mapped IPv6 source comes out as plain IPv4. A name is fine in a request header but refused
  // as a frame's source, and an unknown type is refused from its single byte, without waiting for
  // the rest.
  for (const Row& row : {
           Row{"01 c0000201 0035 0003 0d0a", "192.0.2.1:53", 3, ""},
           Row{"04 00000000000000000000ffffc0000201 0035 0001 0d0a", "192.0.2.1:53", 1, ""},
           Row{"04 20010db8000000000000000000000001 01bb 0000 0d0a", "[2001:db8::1]:443", 0, ""},
           // The two bytes after the length are not checked.
           Row{"01 c0000201 0035 0003 0000", "192.0.2.1:53", 3, ""},
           // The head does not judge the length: read_packet does.
           Row{"01 c0000201 0035 2001 0d0a", "192.0.2.1:53", 8193, ""},
           Row{"03 01 61 0035 0003 0d0a", "", 0, "parse addr error"},
           Row{"05 c0000201 0035 0003 0d0a", "", 0, "parse addr error"},
           Row{"00", "", 0, "parse addr error"},
       }) {
    SCOPED_TRACE(row.wire);
    auto got = decode_frame_head(hex(row.wire));
    if (*row.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), row.error);
      continue;
    }
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ((*got)->source.to_string(), row.source);
    EXPECT_EQ((*got)->length, row.length);
    // No payload follows these heads, so the bytes used must be the whole input.
    EXPECT_EQ((*got)->used, hex(row.wire).size());
  }
}

TEST(TrojanUdpFrames, ACutHeadWaitsForMoreAtEveryField) {
  for (const char* wire : {"01 c0000201 0035 0003 0d0a", "04 20010db8000000000000000000000001 01bb 0000 0d0a"}) {
    const Bytes whole = hex(wire);
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
      SCOPED_TRACE(cut);
      // The result has two layers: an error means the bytes can never be a head, while success
      // with nothing inside means more must be read. A cut head has to give the second, even at 0
      // bytes; a reader would otherwise give up on a frame that is still arriving.
      auto got = decode_frame_head(base::ConstByteSpan(whole).first(cut));
      ASSERT_TRUE(got.has_value());
      EXPECT_FALSE(got->has_value());
    }
  }
  // A name's end is known once its length byte is there.
  EXPECT_EQ(frame_addr_len(hex("03")), 2u);
  // The answer is how many bytes are needed to go on: 1 for the type, 2 to reach a name's length,
  // then 1 + 1 + 255 + 2 = 259 with the port.
  EXPECT_EQ(frame_addr_len(hex("03 ff")), 259u);
  EXPECT_EQ(frame_addr_len({}), 1u);
  EXPECT_FALSE(frame_addr_len(hex("07")).has_value());
}

}  // namespace
}  // namespace vexa::proto::trojan

// The UDP-over-TCP framing: markers and versions, the compact address,
// packets framed and read back, and what a reader refuses.
#include "proto/uot/uot.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/hex.hpp"

namespace vexa::proto::uot {
namespace {

using base::Bytes;
using testing::hex;

TEST(Uot, VersionPicksMarkerAndFraming) {
  struct Row {
    std::uint8_t configured;
    Version version;
  };
  // Only 1 selects version 1. Zero and unknown numbers all fall to version 2 and are not refused.
  for (const Row& row :
       {Row{0, Version::V2}, Row{1, Version::V1}, Row{2, Version::V2}, Row{7, Version::V2}, Row{255, Version::V2}}) {
    // The braces turn the byte into a number for the trace; as a std::uint8_t it would print as a
    // character.
    SCOPED_TRACE(int{row.configured});
    EXPECT_EQ(version_of(row.configured), row.version);
  }
  EXPECT_EQ(marker(Version::V1), "sp.udp-over-tcp.arpa");
  EXPECT_EQ(marker(Version::V2), "sp.v2.udp-over-tcp.arpa");
}

TEST(Uot, PacketsFramedWithTheirCompactAddress) {
  struct Row {
    const char* socks;
    const char* payload;
    const char* frame;
  };
  // The compact form renumbers the address types: IPv4 goes from 01 to 00, IPv6 from 04 to 01 and
  // names from 03 to 02. The address and port bytes stay as they are, followed by a two-byte
  // big-endian payload length.
  for (const Row& row : {
           Row{"01 0a000001 0035", "aabb", "00 0a000001 0035 0002 aabb"},
           Row{"04 00000000000000000000000000000001 01bb", "", "01 00000000000000000000000000000001 01bb 0000"},
           Row{"03 03 616263 0050", "01", "02 03 616263 0050 0001 01"},
           Row{"03 00 0050", "", "02 00 0050 0000"},
       }) {
    SCOPED_TRACE(row.socks);
    auto compact = compact_addr(hex(row.socks));
    ASSERT_TRUE(compact.has_value());
    auto frame = encode_packet(*compact, hex(row.payload));
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(*frame, hex(row.frame));
    // Read back whole, and never taken from a cut frame.
    auto decoded = decode_packet(*frame);
    ASSERT_TRUE(decoded.has_value() && decoded->has_value());
    EXPECT_EQ((*decoded)->socks, hex(row.socks));
    EXPECT_EQ(Bytes((*decoded)->payload.begin(), (*decoded)->payload.end()), hex(row.payload));
    EXPECT_EQ((*decoded)->used, frame->size());
    // The cuts reach into the payload too: the first frame is 11 bytes, and at 10 the decoder must
    // still ask for more and neither fail nor hand out a short payload.
    for (std::size_t cut = 0; cut < frame->size(); ++cut) {
      auto partial = decode_packet(base::ConstByteSpan(*frame).first(cut));
      ASSERT_TRUE(partial.has_value());
      EXPECT_FALSE(partial->has_value()) << cut;
    }
  }
  // Without an address (version 2 connect mode, or a caller's own framing).
  EXPECT_EQ(*encode_packet({}, hex("0102")), hex("0002 0102"));
  // The request is a flag byte, 01 for connect, before the address in its SOCKS form: the type
  // stays 01 here and does not become the compact 00.
  EXPECT_EQ(encode_request(false, hex("01 0a000001 0035")), hex("00 01 0a000001 0035"));
  EXPECT_EQ(encode_request(true, hex("01 0a000001 0035")), hex("01 01 0a000001 0035"));
}

TEST(Uot, RefusalsOfWriterAndReader) {
  // 65535 is the most a two-byte length can say; one byte more has to fail, or the length would
  // wrap to 0.
  EXPECT_TRUE(encode_packet({}, Bytes(65535)).has_value());
  EXPECT_EQ(encode_packet({}, Bytes(65536)).error().message(), "uot write: payload too large");
  // An incomplete address is an error here, such as a name that claims 5 bytes and has 2. The
  // packet reader, by contrast, takes missing bytes as a reason to wait.
  for (const char* bad : {"", "05 00", "01 0a0000", "03 05 6162", "04 0000"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(compact_addr(hex(bad)).error().message(), "uot write: bad compact addr");
  }
  // Type 03 is a name in the SOCKS form but unknown in the compact one. A lone "ff" or "04" is
  // refused at once, since no further bytes could make it valid.
  for (const char* bad : {"03 7f000001 0035 0000", "ff", "04"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(decode_packet(hex(bad)).error().message(), "uot: unknown compact atyp");
  }
  // A name of length 0 and port 80 with an empty payload is a packet.
  auto empty_name = decode_packet(hex("02 00 0050 0000"));
  ASSERT_TRUE(empty_name.has_value() && empty_name->has_value());
  EXPECT_EQ((*empty_name)->socks, hex("03 00 0050"));
}

}  // namespace
}  // namespace vexa::proto::uot

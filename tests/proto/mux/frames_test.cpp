// smux and yamux headers in their byte orders, and what a reader refuses.
#include <gtest/gtest.h>

#include "proto/smux/frame.hpp"
#include "proto/yamux/frame.hpp"
#include "support/hex.hpp"

namespace vexa::proto {
namespace {

using testing::hex;

TEST(SmuxFrame, HeaderFieldsAreLittleEndian) {
  struct Row {
    const char* bytes;
    smux::Header header;
  };
  // Both two-byte and four-byte fields put the low byte first: 3412 is length 0x1234 and 78563412
  // is stream 0x12345678.
  const Row rows[] = {
      {"01 00 0000 03000000", {smux::Cmd::Syn, 0, 3}},
      {"01 02 0500 03000000", {smux::Cmd::Psh, 5, 3}},
      {"01 01 0000 ffffffff", {smux::Cmd::Fin, 0, 0xFFFFFFFF}},
      {"01 03 3412 78563412", {smux::Cmd::Nop, 0x1234, 0x12345678}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bytes);
    const auto wire = hex(row.bytes);
    // The encoder fills a buffer the caller has sized. Comparing the whole of it with eight wire
    // bytes also holds kHeaderLen to 8.
    base::Bytes out(smux::kHeaderLen);
    smux::encode_header(out, row.header);
    EXPECT_EQ(out, wire);
    EXPECT_EQ(smux::decode_header(wire), row.header);
  }
  // Only PSH carries its length in payload bytes.
  EXPECT_EQ(smux::payload_len({smux::Cmd::Syn, 9, 1}), 0u);
  EXPECT_EQ(smux::payload_len({smux::Cmd::Psh, 9, 1}), 9u);
}

TEST(SmuxFrame, RefusesOtherVersionsAndCommands) {
  // The command here is a valid 02, so the version byte alone causes the refusal, on either side
  // of the accepted 1.
  EXPECT_EQ(smux::decode_header(hex("00 02 0000 01000000")).error(), smux::HeaderError::BadVersion);
  EXPECT_EQ(smux::decode_header(hex("02 02 0000 01000000")).error(), smux::HeaderError::BadVersion);
  // Commands run from 0 to 3, so 04 is the first value past the end and ff the last a byte can
  // hold.
  EXPECT_EQ(smux::decode_header(hex("01 04 0000 01000000")).error(), smux::HeaderError::BadCommand);
  EXPECT_EQ(smux::decode_header(hex("01 ff 0000 01000000")).error(), smux::HeaderError::BadCommand);
}

TEST(YamuxFrame, HeaderFieldsAreBigEndian) {
  using yamux::Type;
  namespace f = yamux::flag;
  struct Row {
    const char* bytes;
    yamux::Header header;
  };
  // The last two fields are the stream id and the length, and Ping and GoAway carry their value in
  // the length with stream id 0. Flags combine as bits: kFin | kRst is 4 + 8, hence 000c.
  const Row rows[] = {
      {"00 01 0001 00000001 00000000", {Type::WindowUpdate, f::kSyn, 1, 0}},
      {"00 02 0002 00000000 00000007", {Type::Ping, f::kAck, 0, 7}},
      {"00 03 0000 00000000 00000001", {Type::GoAway, 0, 0, 1}},
      {"00 00 000c 12345678 0000fff4", {Type::Data, f::kFin | f::kRst, 0x12345678, 65524}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bytes);
    const auto wire = hex(row.bytes);
    const auto out = yamux::encode_header(row.header);
    EXPECT_EQ(base::Bytes(out.begin(), out.end()), wire);
    EXPECT_EQ(yamux::decode_header(wire), row.header);
  }
  // 65524 is 65536 less the 12 header bytes, so a full frame with its header comes to exactly 64
  // KiB.
  EXPECT_EQ(yamux::kMaxSendPayload, 65524u);
  EXPECT_EQ(yamux::decode_header(hex("01 00 0000 00000001 00000000")).error(), yamux::HeaderError::BadVersion);
  // Types end at GoAway, 3, so 4 is the first one refused.
  EXPECT_EQ(yamux::decode_header(hex("00 04 0000 00000001 00000000")).error(), yamux::HeaderError::BadType);
}

}  // namespace
}  // namespace vexa::proto

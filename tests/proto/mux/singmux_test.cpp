// sing-mux byte forms: session and stream requests, uvarints and vstrings,
// UDP packets, and the padded frames of the first 16 writes and reads.
#include <gtest/gtest.h>

#include <numeric>

#include "proto/singmux/codec.hpp"
#include "proto/singmux/padding.hpp"
#include "base/wire.hpp"
#include "support/hex.hpp"

namespace vexa::proto::singmux {
namespace {

using testing::hex;

// Reduces an error to its text, so the tests pin the exact wording along with any number formatted
// into it.
std::string error_text(const base::BaseError& e) { return e.message(); }

TEST(SingMuxCodec, SessionRequests) {
  EXPECT_EQ(encode_session_request(Protocol::H2mux, false, 0), hex("00 02"));
  // 300 is 0x012c. Version, protocol, flag and the two length bytes make 5, and 300 zero bytes of
  // filler bring the request to 305.
  const auto padded = encode_session_request(Protocol::H2mux, true, 300);
  ASSERT_EQ(padded.size(), 305u);
  EXPECT_EQ(base::Bytes(padded.begin(), padded.begin() + 5), hex("01 02 01 012c"));
  EXPECT_TRUE(std::all_of(padded.begin() + 5, padded.end(), [](auto b) { return b == 0; }));

  struct Row {
    const char* bytes;
    std::uint8_t protocol;
    bool padding;
    // Bytes the request took from the front of the input, filler included. Anything behind them,
    // such as the ff in the first three rows, belongs to what follows.
    std::size_t used;
  };
  const Row rows[] = {
      {"00 01 ff", 1, false, 2},           // version 0: no padding, the next byte is not read
      {"01 00 00 ff", 0, false, 3},        // flag 0: no length field
      {"01 02 01 0000 ff", 2, true, 5},    // padding of length 0
      {"01 01 07 0002 abcd", 1, true, 7},  // any flag but 0 is on; the filler is skipped
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bytes);
    // The result has two layers: the outer one holds an error or an answer, and the inner one is
    // empty while the input is too short to decide. Both must be checked before the fields are
    // read.
    auto got = decode_session_request(hex(row.bytes));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->protocol, row.protocol);
    EXPECT_EQ((*got)->padding, row.padding);
    EXPECT_EQ((*got)->used, row.used);
  }
  // Every cut of a padded request asks for more.
  const auto whole = hex("01 01 01 0003 000000");
  // The request is 8 bytes, so the cuts run from 0 to 7. From cut 5 on the length field is
  // complete, but the request still waits for its three filler bytes.
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    auto got = decode_session_request(base::ConstByteSpan(whole).first(cut));
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got) << cut;
  }
  EXPECT_EQ(error_text(decode_session_request(hex("02 00")).error()), "sing-mux: unsupported version");
  // decode_session_request hands back the raw protocol byte, and the range check is made here: 2
  // maps to a protocol, 3 is an error that names the number.
  EXPECT_EQ(protocol_of(2), Protocol::H2mux);
  EXPECT_EQ(error_text(protocol_of(3).error()), "sing-mux: protocol 3 not supported (only h2mux/smux/yamux)");
}

TEST(SingMuxCodec, StreamRequests) {
  // The two flag bytes come first and the SOCKS5 address follows unchanged. Bit 0 marks UDP and
  // bit 1 packet addressing, so both together give 0003.
  EXPECT_EQ(encode_stream_request(hex("01 7f000001 0050"), false, false), hex("0000 01 7f000001 0050"));
  EXPECT_EQ(encode_stream_request(hex("01 7f000001 0035"), true, true), hex("0003 01 7f000001 0035"));
  struct Row {
    const char* bytes;
    bool udp, packet_addr;
  };
  // Bit 1 counts only together with bit 0: 0002 yields neither flag. The higher bits are ignored,
  // so fff9, with bit 0 set and bit 1 clear, reads as plain UDP. The address is an empty name with
  // its port, 4 bytes, which with the flags makes the 6 used.
  for (const Row& row :
       {Row{"0000 03 00 0050", false, false}, Row{"0002 03 00 0050", false, false}, Row{"0001 03 00 0050", true, false},
        Row{"0003 03 00 0050", true, true}, Row{"fff9 03 00 0050", true, false}}) {
    SCOPED_TRACE(row.bytes);
    auto got = decode_stream_request(hex(row.bytes));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->udp, row.udp);
    EXPECT_EQ((*got)->packet_addr, row.packet_addr);
    EXPECT_EQ((*got)->dest, hex("03 00 0050"));
    EXPECT_EQ((*got)->used, 6u);
  }
  const auto whole = hex("0000 03 03 616263 0050");
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    auto got = decode_stream_request(base::ConstByteSpan(whole).first(cut));
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got) << cut;
  }
  // An unknown address type fails at once instead of asking for more bytes. 8 is the SOCKS5 reply
  // code for an unsupported address type.
  EXPECT_EQ(error_text(decode_stream_request(hex("0000 05 00")).error()), "SOCKS error: 8");
}

TEST(SingMuxCodec, UvarintsAndVstrings) {
  struct Row {
    const char* bytes;
    std::uint64_t value;
    std::size_t used;
  };
  // Each byte gives seven bits, lowest group first, and its top bit says another follows: ac02 is
  // 0x2c + 2 * 128 = 300. The two longest rows reach bit 63 in their tenth byte.
  const Row rows[] = {
      {"00", 0, 1},
      {"7f", 127, 1},
      {"8001", 128, 2},
      {"ac02", 300, 2},
      {"ffffffffffffffffff01", ~std::uint64_t{0}, 10},
      {"80808080808080808001", std::uint64_t{1} << 63, 10},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bytes);
    auto got = decode_uvarint(hex(row.bytes));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->value, row.value);
    EXPECT_EQ((*got)->used, row.used);
  }
  // Both bytes announce another one, so this is an unfinished number and not an error.
  EXPECT_FALSE(*decode_uvarint(hex("8080")));
  // Nine bytes carry 63 bits, which leaves the tenth room for a single one. 02 there overflows,
  // and so does ff, which is refused without waiting for an eleventh byte.
  for (const char* bad : {"ffffffffffffffffff02", "ffffffffffffffffffff", "ffffffffffffffffffff01"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(error_text(decode_uvarint(hex(bad)).error()), "sing-mux: uvarint overflows u64");
  }
  EXPECT_EQ(vstring_len(65535), 65535u);
  EXPECT_EQ(error_text(vstring_len(65536).error()), "sing-mux: vstring too long");
  EXPECT_EQ(error_text(vstring_len(~std::uint64_t{0}).error()), "sing-mux: vstring too long");
  EXPECT_EQ(error_text(remote_error(hex("78"))), "remote error: x");
  EXPECT_EQ(error_text(remote_error({})), "remote error: ");
  // The byte ff is not valid UTF-8 and becomes U+FFFD, the bytes EF BF BD. The literal is split
  // before the b because a hex escape would otherwise take it in as another digit.
  EXPECT_EQ(error_text(remote_error(hex("61 ff 62"))),
            "remote error: a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(encode_packet(hex("01 7f000001 0035"), hex("0102030405")), hex("01 7f000001 0035 0005 0102030405"));
}

// A codec whose filler lengths count up from 256, so frames tell apart.
PaddingCodec counting_codec() {
  // The counter lives in the lambda, so each codec made here starts again at 256 and its frame i
  // has 256 + i bytes of filler.
  return PaddingCodec([n = std::uint16_t{256}]() mutable { return n++; });
}

// Seals `payload` the way FramedStream does: header, payload, trailer
// adjacent in one buffer.
base::Bytes seal(PaddingCodec& codec, base::ConstByteSpan payload) {
  // A payload above max_payload() is cut to it, and the returned frame holds only that first part.
  const std::size_t n = std::min(payload.size(), codec.max_payload());
  const std::size_t h = codec.header_len(n);
  const std::size_t t = codec.trailer_len(n);
  // The buffer starts out as 0xEE, so filler that reads as zero afterwards was written by the
  // codec's seal.
  base::Bytes frame(h + n + t, 0xEE);
  std::copy_n(payload.begin(), n, frame.begin() + static_cast<std::ptrdiff_t>(h));
  base::ByteSpan all(frame);
  EXPECT_TRUE(codec.seal(all.first(h), all.subspan(h, n), all.subspan(h + n)));
  return frame;
}

TEST(SingMuxPadding, FirstSixteenWritesAreFramedWithZeroFiller) {
  PaddingCodec codec = counting_codec();
  const base::Bytes big(70000, 0x41);
  EXPECT_EQ(codec.max_payload(), 65535u);  // a 70,000-byte write takes 65,535
  for (std::size_t i = 0; i < kPaddedFrames; ++i) {
    SCOPED_TRACE(i);
    const auto frame = seal(codec, base::ConstByteSpan(big).first(10));
    // Header, payload and filler add up to 270 bytes for the first frame. Growth by exactly one
    // per frame shows that the length queries and the seal share one draw of the filler length.
    ASSERT_EQ(frame.size(), 4 + 10 + 256 + i);
    EXPECT_EQ(base::wire::load_be16(frame), 10);
    EXPECT_EQ(base::wire::load_be16(base::ConstByteSpan(frame).subspan(2)), 256 + i);
    EXPECT_TRUE(std::all_of(frame.begin() + 14, frame.end(), [](auto b) { return b == 0; }));
  }
  EXPECT_EQ(seal(codec, hex("616263")), hex("616263"));  // the 17th passes unframed
}

TEST(SingMuxPadding, OpensFramesOverEveryCutSkipsEmptyOnesThenPassesThrough) {
  PaddingCodec sender = counting_codec();
  base::Bytes wire;
  for (std::size_t i = 0; i < kPaddedFrames; ++i) {
    // Frames 0, 4, 8 and 12 are empty; the others carry i bytes of value i.
    const base::Bytes payload(i % 4 == 0 ? 0 : i, static_cast<std::uint8_t>(i));
    auto f = seal(sender, payload);
    wire.insert(wire.end(), f.begin(), f.end());
  }
  PaddingCodec reader = counting_codec();
  // The first frame (D = 0) over every cut of its header and filler.
  const std::size_t first = 4 + 256;
  for (std::size_t cut = 0; cut < first; ++cut) {
    base::Bytes part(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(cut));
    auto o = reader.open(part);
    ASSERT_TRUE(o);
    // A frame_len of 0 means the frame is not complete yet. These 260 attempts use up none of the
    // 16 framed reads, as the loop below still opens all 16.
    EXPECT_EQ(o->frame_len, 0u) << cut;
  }
  std::size_t at = 0;
  for (std::size_t i = 0; i < kPaddedFrames; ++i) {
    SCOPED_TRACE(i);
    // The buffer holds every remaining frame, but open reports only the first, and the caller
    // moves on by frame_len.
    base::Bytes rest(wire.begin() + static_cast<std::ptrdiff_t>(at), wire.end());
    auto o = reader.open(rest);
    ASSERT_TRUE(o);
    const std::size_t d = i % 4 == 0 ? 0 : i;
    EXPECT_EQ(o->payload_len, d);  // an empty frame opens with no payload: skipped, not an end
    EXPECT_EQ(o->payload_offset, 4u);
    EXPECT_EQ(o->frame_len, 4 + d + 256 + i);
    at += o->frame_len;
  }
  EXPECT_EQ(at, wire.size());
  // As a frame this would announce one payload byte and no filler. After 16 frames it is plain
  // data, so all five bytes pass from offset 0.
  auto raw = hex("0001 0000 ff");
  auto o = reader.open(raw);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->frame_len, raw.size());
  EXPECT_EQ(o->payload_offset, 0u);
  EXPECT_EQ(o->payload_len, raw.size());
}

TEST(SingMuxPadding, AnnouncedFrameLongerThanTheReadRoomRaisesMaxFrame) {
  PaddingCodec reader = counting_codec();
  auto head = hex("ffff ffff");
  auto o = reader.open(head);
  ASSERT_TRUE(o);
  // Four bytes are only the header, so nothing opens yet, but the announced lengths already raise
  // max_frame to 131074. A caller that sizes its read buffer by it can then take the whole frame.
  EXPECT_EQ(o->frame_len, 0u);
  EXPECT_EQ(reader.max_frame(), 4u + 65535 + 65535);
}

}  // namespace
}  // namespace vexa::proto::singmux

// The TLS disguise: the ClientHello around the first payload byte for
// byte, the records behind it, and the server's records read back however
// they arrive.
#include "proto/obfs/tls_codec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "proto/obfs/obfs_drive.hpp"
#include "support/hex.hpp"

namespace vexa::proto::obfs {
namespace {

using test::drain;
using test::text_of;
using vexa::testing::hex;

TlsObfsDraw counting_draw() {
  TlsObfsDraw d;
  std::iota(d.random.begin(), d.random.end(), std::uint8_t{0x10});
  std::iota(d.session_id.begin(), d.session_id.end(), std::uint8_t{0x40});
  d.unix_time = 0x5f5e1000;
  return d;
}

// One sealed frame of `payload`, as FramedStream lays it out.
base::Bytes seal_frame(TlsObfsCodec& codec, std::string_view payload) {
  const std::size_t h = codec.header_len(payload.size());
  const std::size_t t = codec.trailer_len(payload.size());
  base::Bytes frame(h + payload.size() + t, 0);
  std::copy(payload.begin(), payload.end(), frame.begin() + static_cast<std::ptrdiff_t>(h));
  const base::ByteSpan all(frame);
  auto ok = codec.seal(all.first(h), all.subspan(h, payload.size()), all.subspan(h + payload.size()));
  EXPECT_TRUE(ok.has_value()) << ok.error().message();
  return frame;
}

std::size_t be16_at(const base::Bytes& b, std::size_t at) { return std::size_t{b[at]} << 8 | b[at + 1]; }

TEST(TlsObfsHello, ByteForByteForATwoByteHostAndTenBytes) {
  TlsObfsCodec codec("ab", counting_draw());
  const base::Bytes hello = seal_frame(codec, "0123456789");
  base::Bytes want =
      hex("16 0301 00e0"                                              // record, 224
          "01 0000dc 0303 5f5e1000"                                   // ClientHello, 220, version, time
          "101112131415161718191a1b1c1d1e1f202122232425262728292a2b"  // random
          "20 404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f"
          "0038 c02c c030 009f cca9 cca8 ccaa c02b c02f 009e c024 c028 006b c023 c027 0067 c00a c014 0039"
          "     c009 c013 0033 009d 009c 003d 003c 0035 002f 00ff"
          "01 00"
          "005b"         // extensions, 91
          "0023 000a");  // session ticket of 10 bytes
  const std::string ticket = "0123456789";
  want.insert(want.end(), ticket.begin(), ticket.end());
  const auto tail =
      hex("0000 0007 0005 00 0002 6162"  // server name "ab"
          "000b 0004 03 01 00 02"
          "000a 000a 0008 001d 0017 0019 0018"
          "000d 0020 001e 0601 0602 0603 0501 0502 0503 0401 0402 0403 0301 0302 0303 0201 0202 0203"
          "0016 0000"
          "0017 0000");
  want.insert(want.end(), tail.begin(), tail.end());
  ASSERT_EQ(want.size(), 229u);
  EXPECT_EQ(hello, want);
}

TEST(TlsObfsHello, LengthsFollowTheHostAndTheTicket) {
  struct Case {
    std::string host;
    std::size_t ticket;
    std::size_t record, handshake, extensions, total;
  };
  const Case cases[] = {
      {"ab", 10, 224, 220, 91, 229},
      {"bing.com", 1, 221, 217, 88, 226},
      // The most the hello takes: 16384 bytes in all.
      {"example.com", 16384 - 228, 16379, 16375, 16246, 16384},
  };
  for (const auto& c : cases) {
    TlsObfsCodec codec(c.host, counting_draw());
    const base::Bytes hello = seal_frame(codec, std::string(c.ticket, 't'));
    EXPECT_EQ(be16_at(hello, 3), c.record) << c.host;
    EXPECT_EQ(hello[6], 0) << c.host;
    EXPECT_EQ(be16_at(hello, 7), c.handshake) << c.host;
    EXPECT_EQ(be16_at(hello, 136), c.extensions) << c.host;
    EXPECT_EQ(be16_at(hello, 140), c.ticket) << c.host;
    EXPECT_EQ(hello.size(), c.total) << c.host;
  }
}

TEST(TlsObfsHello, LaterPayloadsGoInApplicationDataRecords) {
  TlsObfsCodec codec("ab", counting_draw());
  // The hello is held to one largest record, its header included.
  EXPECT_EQ(codec.max_payload(), 16384u - 219u);
  seal_frame(codec, "first");
  EXPECT_EQ(codec.max_payload(), 16384u);
  EXPECT_EQ(seal_frame(codec, "xyz"), hex("17 0303 0003 78797a"));
  const base::Bytes full = seal_frame(codec, std::string(16384, 'q'));
  EXPECT_EQ(full.size(), 5u + 16384u);
  EXPECT_EQ(be16_at(full, 3), 16384u);
}

TEST(TlsObfsHello, AHostThatFillsTheHelloLeavesOneTicketByte) {
  for (const std::size_t host : {16384u - 217u - 1u, 16384u - 217u, 20000u}) {
    const TlsObfsCodec codec(std::string(host, 'h'), counting_draw());
    EXPECT_EQ(codec.max_payload(), 1u) << host;
  }
}

TEST(TlsObfsHello, AHostTooLongForTheRecordIsRefused) {
  TlsObfsCodec codec(std::string(65535 - 212 - 16384 + 1, 'h'), counting_draw());
  const std::string payload(16384, 'p');
  base::Bytes frame(codec.header_len(payload.size()) + payload.size() + codec.trailer_len(payload.size()));
  const base::ByteSpan all(frame);
  const std::size_t h = codec.header_len(payload.size());
  auto sealed = codec.seal(all.first(h), all.subspan(h, payload.size()), all.subspan(h + payload.size()));
  ASSERT_FALSE(sealed.has_value());
  EXPECT_EQ(sealed.error().message(), "obfs tls: host name of 48940 bytes too long");
}

// A server's first flight: its hello skipped whole (105 bytes in front of
// the first record's length), then records whose type and version are
// skipped (3 bytes), an empty one among them.
std::string server_flight() {
  std::string wire(103, 'S');
  wire += "\x17\x03";  // the first record's type and version, inside the 105
  wire += std::string("\x00\x05", 2) + "hello";
  wire += std::string("\x17\x03\x03\x00\x00", 5);  // an empty record
  wire += std::string("\x17\x03\x03\x00\x03", 5) + "abc";
  return wire;
}

TEST(TlsObfsRecords, SkipsTheServerHelloThenEachHeaderAndEmptyRecords) {
  const std::string wire = server_flight();
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    TlsObfsCodec codec("h", {});
    const auto got = drain(codec, wire, {cut});
    EXPECT_EQ(got.error, "") << cut;
    EXPECT_EQ(got.payload, "helloabc") << cut;
    EXPECT_EQ(got.frames, 3u) << cut;
    EXPECT_EQ(got.left, 0u) << cut;
  }
  // Cut short anywhere, what is whole comes out and the rest waits; only
  // at the records' ends is nothing left.
  const std::size_t boundaries[] = {0, 105 + 2 + 5, 105 + 2 + 5 + 5};
  for (std::size_t end = 0; end < wire.size(); ++end) {
    TlsObfsCodec codec("h", {});
    const auto got = drain(codec, std::string_view(wire).substr(0, end));
    EXPECT_EQ(got.error, "") << end;
    EXPECT_EQ(got.left == 0, std::ranges::count(boundaries, end) == 1) << end;
    EXPECT_EQ(std::string("helloabc").substr(0, got.payload.size()), got.payload) << end;
  }
}

TEST(TlsObfsRecords, ALongAnnouncedRecordWidensTheFrame) {
  struct Case {
    std::size_t len;
    std::size_t max_frame;
  };
  const Case cases[] = {
      {0, 105 + 2 + 16384}, {16384, 105 + 2 + 16384}, {20000, 105 + 2 + 20000}, {65535, 105 + 2 + 65535}};
  for (const auto& c : cases) {
    TlsObfsCodec codec("h", {});
    std::string wire(105, 'S');
    wire += static_cast<char>(c.len >> 8);
    wire += static_cast<char>(c.len & 0xff);
    wire += "x";  // one byte of the record
    const auto got = drain(codec, wire);
    EXPECT_EQ(got.error, "") << c.len;
    EXPECT_EQ(codec.max_frame(), c.max_frame) << c.len;
    if (c.len == 0) {
      EXPECT_EQ(got.left, 1u);  // the byte is the next record's
    }
  }
}

}  // namespace
}  // namespace vexa::proto::obfs

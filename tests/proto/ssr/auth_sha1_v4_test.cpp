// auth_sha1_v4: the first write against its byte table, the padding header
// and the frame split of later writes, frames decoded however they are
// cut, and hostile frames with their texts and what they switch.
#include "proto/ssr/auth_sha1_v4.hpp"

#include <gtest/gtest.h>

#include "base/wire.hpp"
#include "crypto/checksum.hpp"
#include "proto/ssr/plugin_fixture.hpp"

namespace vexa::proto::ssr {
namespace {

using base::Bytes;
using test::decode_cut;
using test::FixedRand;
using test::Made;

// A data frame with `length` in its length field around `body` (padding
// header, padding, payload), CRC and Adler-32 right unless spoilt.
Bytes frame(std::uint16_t length, const Bytes& body, bool good_adler = true) {
  // The length is written as given, not worked out from the body, so callers can make it lie. A
  // true one counts the whole frame: 2 length + 2 CRC + body + 4 Adler-32.
  Bytes out;
  base::WireWriter w(out);
  w.be16(length);
  // Only the low 16 bits of the CRC-32 are sent, low byte first although the length before them is
  // high byte first.
  w.le16(static_cast<std::uint16_t>(crypto::crc32(base::ConstByteSpan(out).first(2))));
  w.bytes(body);
  // The checksum is computed before le32 appends it, so it covers the length, the CRC and the body
  // but not itself.
  w.le32(crypto::adler32(out) + (good_adler ? 0 : 1));
  return out;
}

TEST(AuthSha1V4, FirstWriteMatchesItsTable) {
  Made m("auth_sha1_v4");
  EXPECT_EQ(m.base.overhead, 7u);
  EXPECT_EQ(m.write(test::kFirstWrite), test::vector("sha1_v4"));
  // Once the header is out, an empty write sends nothing.
  EXPECT_EQ(m.write({}), Bytes{});
}

// Unlike auth_aes128, which holds its first packet back until there is data, this protocol sends
// its header even for an empty write.
TEST(AuthSha1V4, EmptyFirstWriteStillSendsTheHeader) {
  Made m("auth_sha1_v4");
  const Bytes wire = m.write({});
  // intn(32) drew 0, the padding 1 (CountingRand): L = 0 + 1 + 29.
  ASSERT_EQ(wire.size(), 30u);
  // The length field counts the whole packet, itself included.
  EXPECT_EQ(base::wire::load_be16(wire), 30u);
}

TEST(AuthSha1V4, LaterWritesFrameAndPad) {
  FixedRand rand(200);
  vexa::testing::ManualWallClock clock;
  AuthSha1V4 plugin(ProtocolBase{.key = test::kKey});
  plugin.attach(test::vector_ids());
  // The first write carries the connection header; the frames looked at below start after it.
  plugin.encode_stream(test::kFirstWrite, rand, clock);

  const Bytes padded = plugin.encode_stream(Bytes(10, 'a'), rand, clock);
  // 4 bytes of length and CRC, 3 of padding header, 200 of padding, 10 of payload and 4 of
  // Adler-32.
  ASSERT_EQ(padded.size(), 221u);
  // The long padding header counts itself, 200 + 3 = 203, high byte first, where auth_aes128
  // writes the low byte first.
  EXPECT_EQ(Bytes(padded.begin() + 4, padded.begin() + 7), (Bytes{0xFF, 0x00, 0xCB}));

  const Bytes unit = plugin.encode_stream(Bytes(8100, 'b'), rand, clock);
  // A full unit gets no padding even though the source would draw 200: 4 + 1 + 8100 + 4 = 8109.
  ASSERT_EQ(unit.size(), 8109u);
  EXPECT_EQ(base::wire::load_be16(unit), 8109u);
  EXPECT_EQ(unit[4], 0x01);

  const Bytes more = plugin.encode_stream(Bytes(8101, 'c'), rand, clock);
  // One byte over the unit makes a second frame, padded like any short one: 4 + 203 + 1 + 4 = 212.
  ASSERT_EQ(more.size(), 8109u + 1 + 200 + 11);
  EXPECT_EQ(more[4], 0x01);
  EXPECT_EQ(base::wire::load_be16(base::ConstByteSpan(more).subspan(8109)), 212u);
}

TEST(AuthSha1V4, FramesDecodeCutAtEveryOffset) {
  Made sender("auth_sha1_v4");
  // The header is dropped, since the receivers below are given data frames only.
  sender.write(test::kFirstWrite);
  Bytes payload(300);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  Bytes wire = sender.write(payload);
  // A second frame puts some cuts on and around a frame border, and shows that decoding goes on
  // after the first.
  const Bytes second = sender.write(Bytes{'z'});
  wire.insert(wire.end(), second.begin(), second.end());
  Bytes want = payload;
  want.push_back('z');
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    Made receiver("auth_sha1_v4");
    auto [got, error] = decode_cut(*receiver.plugin, wire, cut);
    ASSERT_EQ(error, "") << cut;
    ASSERT_EQ(got, want) << cut;
  }
}

TEST(AuthSha1V4, HostileFrames) {
  const Bytes good = frame(12, {0x01, 'o', 'k', '!'});
  struct Case {
    const char* what;
    Bytes wire;
    std::string error;
    bool switches;  // later bytes pass through undecoded
  };
  Bytes bad_crc = good;
  // Byte 2 is the first CRC byte; the length it guards stays right.
  bad_crc[2] ^= 1;
  // Too few bytes, alone or after a whole frame, are no error. Lengths 6 and 8192 carry a right
  // CRC, so they fail on their range. The padding rows claim 32 and 9 bytes where the body has 4.
  // A wrong CRC is the one error that does not switch decoding off.
  const Case cases[] = {
      {"four bytes", Bytes(good.begin(), good.begin() + 4), "", false},
      {"frame and three bytes",
       [&] {
         Bytes b = good;
         b.insert(b.end(), {1, 2, 3});
         return b;
       }(),
       "", false},
      {"crc", bad_crc, "auth_sha1_v4 decode data wrong crc32", false},
      {"length 8192", frame(8192, {0x01}), "auth_sha1_v4 decode data wrong length", true},
      {"length 6", frame(6, {}), "auth_sha1_v4 decode data wrong length", true},
      {"adler32", frame(12, {0x01, 'o', 'k', '!'}, false), "auth_sha1_v4 decode data wrong adler32", true},
      {"padding past the frame", frame(12, {0x20, 'o', 'k', '!'}), "auth_sha1_v4 decode data wrong length", true},
      {"long padding past the frame", frame(12, {0xFF, 0x00, 0x09, '!'}), "auth_sha1_v4 decode data wrong length",
       true},
  };
  for (const Case& c : cases) {
    Made m("auth_sha1_v4");
    Bytes out;
    auto used = m.plugin->decode_stream(out, c.wire);
    EXPECT_EQ(used ? std::string() : used.error().message, c.error) << c.what;
    // The interface-level decode reports the same and changes nothing.
    Made fresh("auth_sha1_v4");
    Bytes ignored;
    // Runs on its own plugin, because decode_stream above may already have switched the first one.
    auto once = fresh.plugin->decode(ignored, c.wire);
    EXPECT_EQ(once ? std::string() : once.error().message, c.error) << c.what;
    auto after = fresh.plugin->decode_stream(ignored, good);
    EXPECT_TRUE(after && *after == good.size()) << c.what;

    Bytes next;
    auto again = m.plugin->decode_stream(next, good);
    ASSERT_TRUE(again) << c.what;
    // After a switch the good frame comes out whole, framing included; otherwise only its payload
    // does.
    EXPECT_EQ(next, c.switches ? good : (Bytes{'o', 'k', '!'})) << c.what;
  }
}

TEST(AuthSha1V4, InterfaceRefusesEncodeAndLeavesDatagrams) {
  Made m("auth_sha1_v4", "", false);
  Bytes out;
  EXPECT_EQ(m.plugin->encode(out, Bytes{1}).error().message,
            "auth_sha1_v4 encode requires injection (use inherent encode)");
  const Bytes packet = {1, 2, 3};
  // This protocol adds nothing to datagrams, so they pass unchanged both ways.
  EXPECT_EQ(m.plugin->decode_packet(packet).value(), packet);
  ASSERT_TRUE(m.plugin->encode_packet(out, packet));
  // The same buffer went through the refused encode first, so equality also shows that nothing of
  // that call is left in it.
  EXPECT_EQ(out, packet);
}

}  // namespace
}  // namespace vexa::proto::ssr

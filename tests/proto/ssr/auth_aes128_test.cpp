// auth_aes128_md5 and _sha1: first writes against their byte tables, the
// packets of long writes decoded however they are cut (which pins the
// counters in the MAC keys), the padding header, hostile packets and the
// datagram forms.
#include "proto/ssr/auth_aes128.hpp"

#include <gtest/gtest.h>

#include "base/wire.hpp"
#include "proto/ssr/digest.hpp"
#include "proto/ssr/plugin_fixture.hpp"

namespace vexa::proto::ssr {
namespace {

using base::Bytes;
using test::decode_cut;
using test::FixedRand;
using test::Made;

// `true` selects MD5; the long-write test passes false here for the sha1 variant.
Bytes md5_of(std::string_view text) { return digest(true, base::text_bytes(text)); }

// The first n bytes of an HMAC-MD5 tag. n must not exceed 16, the length of the whole tag.
Bytes mac(base::ConstByteSpan key, base::ConstByteSpan message, std::size_t n) {
  const auto tag = hmac_md5(key, message);
  return Bytes(tag.begin(), tag.begin() + static_cast<std::ptrdiff_t>(n));
}

// Appends the counter as four little-endian bytes. Only the lowest is ever set, which limits this
// helper to counters up to 255.
Bytes counter_key(const Bytes& user_key, std::uint8_t counter) {
  Bytes k = user_key;
  k.insert(k.end(), {counter, 0, 0, 0});
  return k;
}

// A data packet for the md5 variant under user key MD5("x") and counter
// 1, with `length` in its length field around `body`.
Bytes packet(std::uint16_t length, const Bytes& body, bool good_mac = true) {
  // Counter 1 is that of the first data packet, so a plugin that has decoded nothing yet accepts
  // the result.
  const Bytes k = counter_key(md5_of("x"), 1);
  Bytes out;
  base::WireWriter(out).le16(length);
  // At this point `out` holds only the two length bytes, so this MAC covers the length alone. The
  // later one covers the length, this MAC and the body, which fixes the order of the steps.
  const Bytes head = mac(k, out, 2);
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), body.begin(), body.end());
  Bytes tail = mac(k, out, 4);
  // Spoils only the closing MAC, so that decoding gets past the length and its MAC and fails at
  // the checksum.
  if (!good_mac) tail[0] ^= 1;
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

TEST(AuthAes128, FirstWritesMatchTheirTables) {
  Made md5("auth_aes128_md5");
  // What a data packet adds when unpadded: two length bytes, two bytes of their MAC, one padding
  // header byte and four bytes of closing MAC.
  EXPECT_EQ(md5.base.overhead, 9u);
  EXPECT_EQ(md5.write(test::kFirstWrite), test::vector("aes128_md5"));
  Made sha1("auth_aes128_sha1");
  EXPECT_EQ(sha1.write(test::kFirstWrite), test::vector("aes128_sha1"));
  EXPECT_EQ(sha1.plugin->name(), "auth_aes128_sha1");
}

TEST(AuthAes128, AddressAloneFitsTheAuthPacket) {
  Made m("auth_aes128_md5");
  const Bytes wire = m.write(Bytes(test::kFirstWrite.begin(), test::kFirstWrite.begin() + 7));
  // 31 fixed bytes, padding drawn as intn(1024) = 5, the 7 bytes, the MAC.
  EXPECT_EQ(wire.size(), 31u + 5 + 7 + 4);
}

TEST(AuthAes128, EmptyFirstWriteLeavesTheAuthPacketToTheNext) {
  Made m("auth_aes128_md5");
  EXPECT_EQ(m.write({}), Bytes{});
  // The same draws as a first write of the address alone.
  EXPECT_EQ(m.write(Bytes(test::kFirstWrite.begin(), test::kFirstWrite.begin() + 7)).size(), 31u + 5 + 7 + 4);
}

TEST(AuthAes128, LongWritesDecodeCutAtEveryOffset) {
  for (const char* name : {"auth_aes128_md5", "auth_aes128_sha1"}) {
    // Draws of zero leave out the random padding, which makes the packet sizes below exact.
    FixedRand rand(0);
    vexa::testing::ManualWallClock clock;
    ProtocolBase base{.key = test::kKey, .param = "1234:x"};
    AuthAes128 sender(std::string_view(name) == "auth_aes128_md5" ? AuthAes128Hash::Md5 : AuthAes128Hash::Sha1, base,
                      rand);
    sender.attach(test::vector_ids());
    // A domain of 11 letters: 15 bytes ride in the authentication packet.
    Bytes data(20000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13);
    // Type 3 and a count of 11 make the head 1 + 1 + 11 + 2 = 15 bytes, with the port.
    data[0] = 3;
    data[1] = 11;
    const Bytes wire = sender.encode_stream(data, rand, clock);
    // The first 50 bytes are the authentication packet. It is taken off because the receiver reads
    // data packets only, and both sides count those from 1.
    const std::size_t auth_len = 31 + 0 + 15 + 4;
    const Bytes rest(wire.begin() + auth_len, wire.end());
    const Bytes want(data.begin() + 15, data.end());
    // Steps of 97 keep the run short: 207 cuts over the 20012 bytes. Each needs a new receiver,
    // since decoding moves the counter on.
    for (std::size_t cut = 0; cut <= rest.size(); cut += 97) {
      Made receiver(name);
      auto [got, error] = decode_cut(*receiver.plugin, rest, cut);
      ASSERT_EQ(error, "") << name << " " << cut;
      ASSERT_EQ(got, want) << name << " " << cut;
    }
    // Two packets of 8100, the rest in a third, keyed with counters 1, 2, 3.
    const Bytes user_key = digest(std::string_view(name) == "auth_aes128_md5", base::text_bytes("x"));
    EXPECT_EQ(base::wire::load_le16(rest), 8100u + 9);
    // The third packet starts at 2 * 8109 = 16218 and carries the remaining 3785 bytes, so its
    // length field reads 3794.
    EXPECT_EQ(base::wire::load_le16(base::ConstByteSpan(rest).subspan(2 * 8109)), 20000u - 15 - 16200 + 9);
    // mac() computes HMAC-MD5 only, so the tags are recomputed for the md5 variant alone.
    if (std::string_view(name) == "auth_aes128_md5") {
      EXPECT_EQ(Bytes(rest.begin() + 2, rest.begin() + 4),
                mac(counter_key(user_key, 1), Bytes(rest.begin(), rest.begin() + 2), 2));
      // The second packet starts at 8109: two length bytes, then their MAC at 8111, now under
      // counter 2.
      EXPECT_EQ(Bytes(rest.begin() + 8111, rest.begin() + 8113),
                mac(counter_key(user_key, 2), Bytes(rest.begin() + 8109, rest.begin() + 8111), 2));
    }
  }
}

TEST(AuthAes128, PaddingHeaderCountsItselfLittleEndian) {
  // A short header is one byte holding padding plus itself, 100 + 1 = 101. The long form is 0xFF
  // and a 16-bit count that includes all three header bytes, 200 + 3 = 203, or CB 00.
  for (const auto& [drawn, head] : {std::pair{100, Bytes{101}}, std::pair{200, Bytes{0xFF, 0xCB, 0x00}}}) {
    FixedRand rand(drawn);
    vexa::testing::ManualWallClock clock;
    AuthAes128 plugin(AuthAes128Hash::Md5, ProtocolBase{.key = test::kKey}, rand);
    plugin.attach(test::vector_ids());
    // Uses up the authentication packet, so that the next write is a plain data packet.
    plugin.encode_stream(test::kFirstWrite, rand, clock);
    // 1000 bytes: the padding is intn(451).
    const Bytes wire = plugin.encode_stream(Bytes(1000, 'p'), rand, clock);
    // Offset 4 skips the length and its MAC.
    EXPECT_EQ(Bytes(wire.begin() + 4, wire.begin() + 4 + static_cast<std::ptrdiff_t>(head.size())), head) << drawn;
    EXPECT_EQ(wire.size(), 1000u + static_cast<std::size_t>(drawn) + (drawn < 128 ? 9 : 11));
  }
}

TEST(AuthAes128, HostilePackets) {
  // A consistent packet: 2 + 2 + 4 + 4 = 12, where the body is a one-byte padding header and
  // "ok!".
  const Bytes good = packet(12, {0x01, 'o', 'k', '!'});
  struct Case {
    const char* what;
    Bytes wire;
    std::string error;
    // Whether the failure turns decoding off, so that later bytes come out as they went in.
    bool switches;
  };
  Bytes bad_head = good;
  bad_head[2] ^= 1;
  // Four bytes just wait for more. The 8192 length is refused with only 9 bytes present, so it is
  // checked before the rest arrives. The padding rows claim 5 and 9 bytes where the body has 4. A
  // wrong length MAC is the one error that leaves decoding on.
  const Case cases[] = {
      {"four bytes", Bytes(good.begin(), good.begin() + 4), "", false},
      {"length mac", bad_head, "auth_aes128 decode data wrong mac", false},
      {"length 6", packet(6, {}), "auth_aes128 decode data wrong length", true},
      {"length 8192", packet(8192, {0x01}), "auth_aes128 decode data wrong length", true},
      {"checksum", packet(12, {0x01, 'o', 'k', '!'}, false), "auth_aes128 decode data wrong checksum", true},
      {"padding past the mac", packet(12, {0x05, 'o', 'k', '!'}), "auth_aes128 decode data wrong length", true},
      {"long padding past the mac", packet(12, {0xFF, 0x09, 0x00, '!'}), "auth_aes128 decode data wrong length", true},
  };
  for (const Case& c : cases) {
    Made m("auth_aes128_md5");
    Bytes out;
    auto used = m.plugin->decode_stream(out, c.wire);
    EXPECT_EQ(used ? std::string() : used.error().message, c.error) << c.what;
    Bytes next;
    // No packet has been accepted so far, so the counter is still 1 and the good packet decodes
    // unless the plugin has switched to passing bytes through.
    auto again = m.plugin->decode_stream(next, good);
    ASSERT_TRUE(again) << c.what;
    EXPECT_EQ(next, c.switches ? good : (Bytes{'o', 'k', '!'})) << c.what;
  }
}

TEST(AuthAes128, Datagrams) {
  Made m("auth_aes128_md5", "7:x");
  const Bytes payload = {1, 127, 0, 0, 1, 0, 53, 'q'};
  Bytes out;
  ASSERT_TRUE(m.plugin->encode_packet(out, payload));
  Bytes want = payload;
  // The number before the colon in "7:x", as four little-endian bytes.
  want.insert(want.end(), {7, 0, 0, 0});
  // Datagrams are keyed with MD5("x") itself, with no counter appended, and the MAC covers the
  // payload and the number.
  const Bytes tag = mac(md5_of("x"), want, 4);
  want.insert(want.end(), tag.begin(), tag.end());
  EXPECT_EQ(out, want);
  EXPECT_EQ(m.plugin->encode_datagram(payload, m.rand).value(), want);

  // From the server: the payload and a MAC under the cipher key.
  Bytes answer = {'r', 's'};
  const Bytes answer_tag = mac(test::kKey, answer, 4);
  answer.insert(answer.end(), answer_tag.begin(), answer_tag.end());
  EXPECT_EQ(m.plugin->decode_packet(answer).value(), (Bytes{'r', 's'}));
  // Four bytes are the shortest valid answer: the MAC of an empty payload. Three cannot hold a MAC
  // and fail on length instead.
  EXPECT_EQ(m.plugin->decode_packet(mac(test::kKey, {}, 4)).value(), Bytes{});
  EXPECT_EQ(m.plugin->decode_packet(Bytes{1, 2, 3}).error().message, "auth_aes128 decode data wrong length");
  answer[0] ^= 1;
  EXPECT_EQ(m.plugin->decode_datagram(answer).error().message, "auth_aes128 decode data wrong checksum");
  EXPECT_EQ(m.plugin->encode(out, payload).error().message,
            "auth_aes128 encode requires injection (use inherent encode)");
}

}  // namespace
}  // namespace vexa::proto::ssr

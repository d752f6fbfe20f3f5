// Shadowsocks 2022 datagrams: the server-session tracker on given times
// (replay window, timestamp slack, session turnover), requests as a server
// opens them, and replies sealed here the way a server seals them, with
// each refusal's text.
#include "proto/shadowsocks/udp_2022.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "base/base64.hpp"
#include "base/wire.hpp"
#include "crypto/aead.hpp"
#include "crypto/aes_block.hpp"
#include "crypto/chacha.hpp"
#include "proto/shadowsocks/session_keys.hpp"
#include "proto/shadowsocks/udp_2022_peer.hpp"
#include "support/hex.hpp"

namespace vexa::proto::shadowsocks {
namespace {

using base::Bytes;

std::string tracker_text(std::expected<void, CipherError> r) { return r ? "ok" : r.error().text(); }

// All steps share one tracker and one session, so their order matters; the timestamp equals the
// local time throughout, which leaves the packet id as the only ground for refusal.
TEST(Ss2022UdpTracker, PacketIdPassesOnceWithin8128OfTheHighest) {
  ServerSessionTracker tracker;
  const std::int64_t now = 1'700'000'000;
  const auto ts = static_cast<std::uint64_t>(now);
  struct Step {
    std::uint64_t id;
    const char* want;
  };
  // With 9000 as the highest id, 872 is exactly 8128 behind and passes once, while 871 is one too
  // far. After the jump to 33576 the lowest acceptable id is 25448, so 25384 is refused although
  // it was never seen.
  for (const Step& step :
       {Step{9000, "ok"}, Step{9000, "packet id not unique"}, Step{9000 - 8128, "ok"},
        Step{9000 - 8128, "packet id not unique"}, Step{9000 - 8129, "packet id not unique"}, Step{8999, "ok"},
        Step{0, "packet id not unique"}, Step{9001, "ok"},
        // A jump past the whole window clears it: old bits do not shadow new ids.
        Step{9000 + 8192 * 3, "ok"}, Step{9000 + 8192 * 3 - 1, "ok"}, Step{9000 + 8192 * 2, "packet id not unique"}}) {
    SCOPED_TRACE(step.id);
    EXPECT_EQ(tracker_text(tracker.check(7, step.id, now, ts)), step.want);
  }
}

// The slack is inclusive on both sides: 30 seconds early or late passes, 31 does not. The extremes
// of the unsigned range are refused too.
TEST(Ss2022UdpTracker, TimestampWithin30Seconds) {
  const std::int64_t now = 1'700'000'000;
  struct Row {
    std::uint64_t ts;
    const char* want;
  };
  for (const Row& row :
       {Row{static_cast<std::uint64_t>(now + 30), "ok"}, Row{static_cast<std::uint64_t>(now - 30), "ok"},
        Row{static_cast<std::uint64_t>(now + 31), "bad timestamp"},
        Row{static_cast<std::uint64_t>(now - 31), "bad timestamp"}, Row{0, "bad timestamp"},
        Row{~std::uint64_t{0}, "bad timestamp"}}) {
    SCOPED_TRACE(row.ts);
    // A new tracker for each row, since every row sends id 0 in session 7 and a shared one would
    // refuse the second accepted row as a repeat.
    ServerSessionTracker tracker;
    EXPECT_EQ(tracker_text(tracker.check(7, 0, now, row.ts)), row.want);
  }
  // A refused timestamp marks nothing: the same id passes once stamped right.
  ServerSessionTracker tracker;
  EXPECT_EQ(tracker_text(tracker.check(7, 5, now, 1)), "bad timestamp");
  EXPECT_EQ(tracker_text(tracker.check(7, 5, now, static_cast<std::uint64_t>(now))), "ok");
}

// Times are seconds after t0, and each packet is stamped with its own arrival time, so the
// timestamp check cannot interfere. The steps build on each other: refused attempts by C at +20
// and +69 leave A and B in their slots.
TEST(Ss2022UdpTracker, ServerSessionChangesAtMostOnceAMinute) {
  ServerSessionTracker tracker;
  const std::int64_t t0 = 1'700'000'000;
  const std::uint64_t A = 0xA, B = 0xB, C = 0xC;
  struct Step {
    std::uint64_t session;
    std::uint64_t id;
    std::int64_t at;
    const char* want;
  };
  const char* too_many = "server session changed more than once during the last minute";
  // B first, then A pushes it to the previous slot at once; B is seen again
  // at +10, so a third session waits until +70.
  for (const Step& step : {Step{B, 1, 0, "ok"}, Step{A, 1, 0, "ok"}, Step{B, 2, 10, "ok"}, Step{C, 1, 20, too_many},
                           Step{C, 1, 69, too_many}, Step{A, 2, 69, "ok"}, Step{C, 1, 70, "ok"},
                           // A is previous now and keeps its window; B is forgotten and new again.
                           Step{A, 2, 71, "packet id not unique"}, Step{B, 1, 72, too_many}, Step{B, 1, 131, "ok"}}) {
    SCOPED_TRACE(::testing::Message() << std::hex << step.session << " " << step.id << " +" << std::dec << step.at);
    EXPECT_EQ(
        tracker_text(tracker.check(step.session, step.id, t0 + step.at, static_cast<std::uint64_t>(t0 + step.at))),
        step.want);
  }
}

// One method name with the length its decoded key must have.
struct Method2022 {
  const char* name;
  std::size_t key_len;
};
// The first two use the encrypted header block and the last two the 24-byte nonce, so a loop over
// this table covers both wire layouts.
constexpr Method2022 kMethods2022[] = {{"2022-blake3-aes-128-gcm", 16},
                                       {"2022-blake3-aes-256-gcm", 32},
                                       {"2022-blake3-chacha20-poly1305", 32},
                                       {"2022-blake3-chacha8-poly1305", 32}};

// Gives 1, 8, 15 and so on, reaching 218 at index 31, so the bytes are all different and nothing
// wraps for the lengths used here.
Bytes psk_of(std::size_t n) {
  Bytes k(n);
  for (std::size_t i = 0; i < n; ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}

// The outer result tells whether the method is known, the inner psk whether the key text was
// usable. EXPECT is used because the ASSERT macros return without a value and cannot stand in a
// function that returns one.
Udp2022Keys keys_for(const Method2022& m) {
  auto keys = udp_2022_keys(
      m.name, base::base64_encode(psk_of(m.key_len), base::Base64Alphabet::Standard, base::Base64Padding::Padded));
  EXPECT_TRUE(keys.has_value());
  EXPECT_TRUE(keys->psk.has_value());
  return *keys;
}

// type 1, timestamp, client session, padding length, padding, address, payload.
Bytes reply_body(std::uint64_t ts, std::uint64_t client, std::size_t padding, const Bytes& address,
                 std::string_view payload, std::uint8_t type = 1) {
  // The fixed fields take 19 bytes: type at 0, timestamp at 1, client session at 9, padding length
  // at 17. Padding starts at 19 and stays zero.
  Bytes b(1 + 8 + 8 + 2 + padding, 0);
  b[0] = type;
  base::wire::store_be64(base::ByteSpan(b).subspan(1), ts);
  base::wire::store_be64(base::ByteSpan(b).subspan(9), client);
  base::wire::store_be16(base::ByteSpan(b).subspan(17), static_cast<std::uint16_t>(padding));
  b.insert(b.end(), address.begin(), address.end());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// Seals with the codec and opens with the independent peer, so a layout mistake cannot cancel
// itself out as it could in a round trip through the codec alone.
TEST(Ss2022UdpCodec, RequestAsTheServerOpensIt) {
  const Bytes address = testing::hex("01 0a000001 0035");
  for (const auto& m : kMethods2022) {
    SCOPED_TRACE(m.name);
    const Udp2022Keys keys = keys_for(m);
    Udp2022Nonce nonce{};
    nonce.fill(0x33);
    const Udp2022Request request{
        .client_session = 0x1122334455667788, .packet_id = 2, .timestamp = 0x01020304, .padding = 5};
    const Bytes payload = {'d', 'n', 's'};
    auto sealed = seal_udp_2022_request(keys, request, address, payload, nonce);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
    const test::Peer2022 peer{keys.kind, *keys.psk};
    auto opened = peer.open(*sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->first, testing::hex("1122334455667788 0000000000000002"));
    EXPECT_EQ(opened->second, testing::hex("00 0000000001020304 0005 0000000000 010a0000010035 646e73"));
    // The caller's nonce shows up on the wire only in this layout; the AES kinds derive theirs
    // from the header.
    if (udp_2022_uses_nonce(keys.kind)) {
      EXPECT_TRUE(std::all_of(sealed->begin(), sealed->begin() + 24, [](auto b) { return b == 0x33; }));
    }
  }
}

TEST(Ss2022UdpCodec, RepliesOpenAndEachFaultHasItsText) {
  const Bytes address = testing::hex("01 7f000001 1f90");
  const std::uint64_t client = 0x0102030405060708;
  // Each row is a plaintext body that the peer seals correctly, so apart from the broken tag every
  // refusal comes from the body's content and not from the cipher.
  struct Row {
    const char* what;
    Bytes body;
    const char* want;  // "ok" or the error text
    bool break_tag = false;
    const char* payload = "pong";
  };
  const std::vector<Row> rows = {
      {"plain", reply_body(1, client, 0, address, "pong"), "ok"},
      {"padded", reply_body(1, client, 300, address, "pong"), "ok"},
      {"empty payload", reply_body(1, client, 0, address, ""), "ok", false, ""},
      {"type 0", reply_body(1, client, 0, address, "pong", 0), "ss2022 udp conn: 头类型错误: 期望 1, 实际 0"},
      {"empty body", Bytes{}, "ss2022 udp conn: 字节不足"},
      {"body of 8", Bytes{1, 0, 0, 0, 0, 0, 0, 0}, "ss2022 udp conn: 字节不足"},
      {"body of 18",
       [&] {
         // An empty address and payload leave just the 19 fixed bytes; dropping one makes the body
         // a byte too short to hold them.
         Bytes b = reply_body(1, client, 0, {}, "");
         b.pop_back();
         return b;
       }(),
       "ss2022 udp conn: 字节不足"},
      {"padding past the end",
       [&] {
         Bytes b = reply_body(1, client, 0, {}, "");
         // Byte 18 is the low half of the padding length, which now claims one byte of padding
         // where the body has already ended.
         b[18] = 1;
         return b;
       }(),
       "ss2022 udp conn: padding 长度越界"},
      {"another client", reply_body(1, client + 1, 0, address, "pong"), "ss2022 udp conn: bad client session"},
      {"no address", reply_body(1, client, 0, {}, ""), "ss2022 udp conn: SOCKS 地址错误: EOF"},
      {"broken tag", reply_body(1, client, 0, address, "pong"), "ss2022 udp conn: 密码层错误: AEAD seal/open 失败",
       true},
  };
  for (const auto& m : kMethods2022) {
    const Udp2022Keys keys = keys_for(m);
    const test::Peer2022 peer{keys.kind, *keys.psk};
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(m.name) + " " + row.what);
      Bytes datagram = peer.seal(0xabcdef, 9, row.body);
      // The tag closes the datagram in both layouts, so flipping a bit of the last byte damages
      // the tag whatever the method.
      if (row.break_tag) datagram.back() ^= 1;
      std::string got;
      // Opening and body parsing are separate calls and either may refuse; got takes the text from
      // whichever does, so a row need not say which stage it expects.
      auto reply = open_udp_2022_reply(keys, datagram);
      if (!reply) {
        got = reply.error().message();
      } else {
        EXPECT_EQ(reply->server_session, 0xabcdefu);
        EXPECT_EQ(reply->packet_id, 9u);
        // A timestamp of 1 gets through here, though the tracker would refuse it: opening only
        // reports the timestamp and packet id, and judging them is a separate step.
        EXPECT_EQ(reply->timestamp, 1u);
        auto body = parse_udp_2022_reply_body(reply->body, client);
        if (!body) got = body.error().message();
        else {
          got = "ok";
          EXPECT_EQ(body->source.to_string(), "127.0.0.1:8080");
          EXPECT_EQ(std::string(body->payload.begin(), body->payload.end()), row.payload);
        }
      }
      EXPECT_EQ(got, row.want);
    }
  }
}

TEST(Ss2022UdpCodec, DatagramsTooShortAndKeysThatFail) {
  for (const auto& m : kMethods2022) {
    SCOPED_TRACE(m.name);
    const Udp2022Keys keys = keys_for(m);
    // The smallest datagram has an empty body: 24 nonce, 16 header and 16 tag bytes make 56, or 16
    // header and 16 tag bytes make 32.
    const std::size_t least = udp_2022_uses_nonce(keys.kind) ? 56 : 32;
    Bytes shorter(least - 1, 0);
    EXPECT_EQ(open_udp_2022_reply(keys, shorter).error().message(), "ss2022 udp conn: 字节不足");
    // At exactly the least length the size check passes and the cipher gets to run, so the refusal
    // changes from too few bytes to a failed tag.
    Bytes least_bytes(least, 0);
    EXPECT_EQ(open_udp_2022_reply(keys, least_bytes).error().message(),
              "ss2022 udp conn: 密码层错误: AEAD seal/open 失败");
  }
  // A 16-byte method given a 32-byte key: every datagram reports it.
  auto keys = udp_2022_keys("2022-blake3-aes-128-gcm", base::base64_encode(psk_of(32), base::Base64Alphabet::Standard,
                                                                           base::Base64Padding::Padded));
  // A bad key does not fail here; the error is kept inside the keys and comes back from each later
  // open or seal.
  ASSERT_TRUE(keys.has_value());
  // 64 bytes is above the 32-byte least for this method, so a short datagram cannot be the reason
  // for the refusal.
  Bytes any(64, 0);
  EXPECT_EQ(open_udp_2022_reply(*keys, any).error().message(), "ss2022 udp conn: 密码层错误: PSK base64 解码失败");
  EXPECT_EQ(seal_udp_2022_request(*keys, {}, testing::hex("01 7f000001 0035"), {}, {}).error().message(),
            "ss2022 udp conn: 密码层错误: PSK base64 解码失败");
  // An unknown method, unlike a bad key, is refused at once when the keys are made.
  EXPECT_EQ(udp_2022_keys("2022-blake3-aes-192-gcm", "").error().text(), "不支持的 method: 2022-blake3-aes-192-gcm");
  EXPECT_FALSE(udp_2022_kind("aes-128-gcm").has_value());
}

}  // namespace
}  // namespace vexa::proto::shadowsocks

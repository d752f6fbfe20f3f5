// Frame heads as written (length forms at their edges, the mask bit) and
// as parsed (split input, oversize lengths, oversize control frames), and
// the mask applied in pieces at any offset.
#include "proto/websocket/frame.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace vexa::proto::websocket {
namespace {

TEST(WebSocketFrame, HeadSizesFollowTheLength) {
  const MaskKey key{1, 2, 3, 4};
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}};
  for (auto [len, head] : cases) {
    const base::Bytes payload(len, 0x5A);
    for (const MaskKey* k : {static_cast<const MaskKey*>(nullptr), &key}) {
      const base::Bytes frame = encode_frame(opcode::kBinary, payload, k);
      const std::size_t want_head = head + (k ? 4 : 0);
      ASSERT_EQ(frame.size(), want_head + len) << len;
      EXPECT_EQ(frame[0], 0x82);
      EXPECT_EQ((frame[1] & 0x80) != 0, k != nullptr);
      auto parsed = parse_frame_head(frame);
      ASSERT_TRUE(parsed);
      const auto& h = std::get<FrameHead>(*parsed);
      EXPECT_EQ(h.head_len, want_head);
      EXPECT_EQ(h.payload_len, len);
      EXPECT_EQ(h.key.has_value(), k != nullptr);
      base::Bytes body(frame.begin() + static_cast<std::ptrdiff_t>(want_head), frame.end());
      if (h.key) apply_mask(body, *h.key, 0);
      EXPECT_EQ(body, payload);
    }
  }
  // The long form from a 64-bit value, big-endian.
  std::array<std::uint8_t, kMaxFrameHead> out{};
  ASSERT_EQ(write_frame_head(opcode::kText, 0x01020304u, nullptr, out), 10u);
  EXPECT_EQ(base::Bytes(out.begin(), out.begin() + 10), (base::Bytes{0x81, 127, 0, 0, 0, 0, 1, 2, 3, 4}));
}

TEST(WebSocketFrame, ParserAsksForTheWholeHeadAndRefusesOversize) {
  const base::Bytes frame{0x82, 0xFE, 0x01, 0x00, 9, 8, 7, 6};
  for (std::size_t cut = 0; cut < frame.size(); ++cut) {
    auto parsed = parse_frame_head(base::ConstByteSpan(frame).first(cut));
    ASSERT_TRUE(parsed);
    ASSERT_TRUE(std::holds_alternative<NeedBytes>(*parsed)) << cut;
    EXPECT_GT(std::get<NeedBytes>(*parsed).total, cut);
  }
  const base::Bytes bad[] = {
      {0x82, 127, 0, 0, 0, 1, 0, 0, 0, 0},     // 2^32
      {0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0},  // top bit set
      {0x89, 126, 0, 126},                     // a ping of 126 bytes
      {0x88, 127, 0, 0, 0, 0, 0, 0, 0, 200},   // a close of 200 bytes
  };
  for (const auto& b : bad) {
    auto parsed = parse_frame_head(b);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), "websocket: frame payload_len 超出 usize");
  }
  auto largest = parse_frame_head(base::Bytes{0x82, 127, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
  ASSERT_TRUE(largest);
  EXPECT_EQ(std::get<FrameHead>(*largest).payload_len, 0xFFFFFFFFu);
}

TEST(WebSocketFrame, MaskInPiecesMatchesMaskWhole) {
  // Pieces shorter than a word, ending mid-word, long enough for the
  // four-word steps, and long enough for the wide words (1 KiB and more,
  // with tails of every kind), each at its own offset into the key.
  const MaskKey key{0xA1, 0xB2, 0xC3, 0xD4};
  base::Bytes whole(400 + 1024 + 1283 + 1 + 2047 + 4099);
  for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<std::uint8_t>(i * 7);
  base::Bytes pieces = whole;
  base::Bytes copied(whole.size());
  for (std::size_t i = 0; i < whole.size(); ++i) whole[i] ^= key[i % 4];
  std::size_t at = 0;
  for (std::size_t n : {3u, 1u, 13u, 20u, 63u, 150u, 17u, 64u, 69u, 1024u, 1283u, 1u, 2047u, 4099u}) {
    apply_mask(base::ByteSpan(pieces).subspan(at, n), key, at);
    at += n;
  }
  ASSERT_EQ(at, whole.size());
  EXPECT_EQ(pieces, whole);
  // Out of place from the key's start, the source left as it was.
  const base::Bytes source = pieces;
  copy_masked(source, copied, key);
  EXPECT_EQ(source, whole);
  for (std::size_t i = 0; i < copied.size(); ++i) ASSERT_EQ(copied[i], static_cast<std::uint8_t>(i * 7)) << i;
}

}  // namespace
}  // namespace vexa::proto::websocket

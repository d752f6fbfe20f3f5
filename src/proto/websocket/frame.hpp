// WebSocket frames (RFC 6455 section 5.2): the head written and parsed,
// and the payload mask applied in place. A reader parses the head out of
// bytes it holds, then takes the payload straight into its caller's buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>

#include "base/buffer.hpp"
#include "base/error.hpp"

namespace vexa::proto::websocket {

namespace opcode {
inline constexpr std::uint8_t kContinuation = 0;
inline constexpr std::uint8_t kText = 1;
inline constexpr std::uint8_t kBinary = 2;
inline constexpr std::uint8_t kClose = 8;
inline constexpr std::uint8_t kPing = 9;
inline constexpr std::uint8_t kPong = 10;
}  // namespace opcode

using MaskKey = std::array<std::uint8_t, 4>;

// Two bytes, an 8-byte length and a key.
inline constexpr std::size_t kMaxFrameHead = 14;
// Longest payload a control frame may carry.
inline constexpr std::size_t kMaxControlPayload = 125;
// Longest payload taken: the length must fit 32 bits.
inline constexpr std::uint64_t kMaxPayload = 0xFFFFFFFFu;

inline constexpr std::string_view kPayloadTooLong = "websocket: frame payload_len 超出 usize";

std::size_t frame_head_size(std::uint64_t payload_len, bool masked);

// The head of one final frame into the front of `out` (frame_head_size
// bytes at least); its length. Lengths go out big-endian from a 64-bit
// value, so 32-bit hosts write the long form alike.
std::size_t write_frame_head(std::uint8_t op, std::uint64_t payload_len, const MaskKey* key, base::ByteSpan out);

// One whole final frame.
base::Bytes encode_frame(std::uint8_t op, base::ConstByteSpan payload, const MaskKey* key);

// XOR with the key, `offset` bytes into the payload (a payload delivered
// in pieces keeps its place in the key).
void apply_mask(base::ByteSpan data, const MaskKey& key, std::uint64_t offset);
// `in` XOR-ed with the key from its start into `out` (as long as `in`), in
// one pass.
void copy_masked(base::ConstByteSpan in, base::ByteSpan out, const MaskKey& key);

struct FrameHead {
  bool fin = true;
  std::uint8_t op = 0;
  std::optional<MaskKey> key;
  std::uint32_t payload_len = 0;
  std::size_t head_len = 0;
};

// Bytes still needed before the head can be parsed.
struct NeedBytes {
  std::size_t total = 0;
};

// The head at the front of `bytes`, or how many bytes it takes in all. A
// length above 32 bits, or a control frame over 125 bytes, fails with
// kPayloadTooLong.
base::Result<std::variant<FrameHead, NeedBytes>> parse_frame_head(base::ConstByteSpan bytes);

inline bool is_control(std::uint8_t op) { return op >= 8; }

}  // namespace vexa::proto::websocket

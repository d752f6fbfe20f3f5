#include "proto/websocket/frame.hpp"

#include <algorithm>
#include <cstring>

#include "base/wire.hpp"

namespace vexa::proto::websocket {

namespace wire = base::wire;

std::size_t frame_head_size(std::uint64_t payload_len, bool masked) {
  const std::size_t base = payload_len < 126 ? 2 : payload_len <= 0xFFFF ? 4 : 10;
  return base + (masked ? 4 : 0);
}

std::size_t write_frame_head(std::uint8_t op, std::uint64_t payload_len, const MaskKey* key, base::ByteSpan out) {
  const std::uint8_t mask_bit = key ? 0x80 : 0;
  out[0] = static_cast<std::uint8_t>(0x80 | op);
  std::size_t at = 2;
  if (payload_len < 126) {
    out[1] = static_cast<std::uint8_t>(mask_bit | payload_len);
  } else if (payload_len <= 0xFFFF) {
    out[1] = mask_bit | 126;
    wire::store_be16(out.subspan(2), static_cast<std::uint16_t>(payload_len));
    at = 4;
  } else {
    out[1] = mask_bit | 127;
    wire::store_be64(out.subspan(2), payload_len);
    at = 10;
  }
  if (key) {
    std::copy(key->begin(), key->end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    at += 4;
  }
  return at;
}

base::Bytes encode_frame(std::uint8_t op, base::ConstByteSpan payload, const MaskKey* key) {
  base::Bytes out(frame_head_size(payload.size(), key != nullptr) + payload.size());
  const std::size_t head = write_frame_head(op, payload.size(), key, out);
  if (key) {
    copy_masked(payload, base::ByteSpan(out).subspan(head), *key);
  } else {
    std::copy(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(head));
  }
  return out;
}

namespace {

// `in` XOR-ed into `out` with the key turned to start at `offset` and
// repeated over a machine word: the word's byte order does not matter, as
// memory order is kept both ways.
void mask_words(const std::uint8_t* in, std::uint8_t* out, std::size_t n, const MaskKey& key, std::uint64_t offset) {
  std::array<std::uint8_t, sizeof(std::uint64_t)> turned{};
  for (std::size_t i = 0; i < turned.size(); ++i) turned[i] = key[(offset + i) % 4];
  std::uint64_t word = 0;
  std::memcpy(&word, turned.data(), sizeof word);
  std::size_t i = 0;
  // Four words a step: the compiler keeps them in vector registers.
  for (; i + 4 * sizeof word <= n; i += 4 * sizeof word) {
    std::array<std::uint64_t, 4> chunk;
    std::memcpy(chunk.data(), in + i, sizeof chunk);
    for (auto& c : chunk) c ^= word;
    std::memcpy(out + i, chunk.data(), sizeof chunk);
  }
  for (; i + sizeof word <= n; i += sizeof word) {
    std::uint64_t chunk = 0;
    std::memcpy(&chunk, in + i, sizeof chunk);
    chunk ^= word;
    std::memcpy(out + i, &chunk, sizeof chunk);
  }
  for (; i < n; ++i) out[i] = in[i] ^ turned[i % turned.size()];
}

}  // namespace

void apply_mask(base::ByteSpan data, const MaskKey& key, std::uint64_t offset) {
  mask_words(data.data(), data.data(), data.size(), key, offset);
}

void copy_masked(base::ConstByteSpan in, base::ByteSpan out, const MaskKey& key) {
  mask_words(in.data(), out.data(), in.size(), key, 0);
}

base::Result<std::variant<FrameHead, NeedBytes>> parse_frame_head(base::ConstByteSpan bytes) {
  if (bytes.size() < 2) return NeedBytes{2};
  FrameHead head;
  head.fin = (bytes[0] & 0x80) != 0;
  head.op = bytes[0] & 0x0F;
  const bool masked = (bytes[1] & 0x80) != 0;
  const std::uint8_t code = bytes[1] & 0x7F;
  const std::size_t ext = code == 126 ? 2 : code == 127 ? 8 : 0;
  head.head_len = 2 + ext + (masked ? 4 : 0);
  if (bytes.size() < head.head_len) return NeedBytes{head.head_len};
  std::uint64_t len = code;
  if (code == 126) len = wire::load_be16(bytes.subspan(2));
  if (code == 127) len = wire::load_be64(bytes.subspan(2));
  if (len > kMaxPayload || (is_control(head.op) && len > kMaxControlPayload))
    return base::fail(base::BaseError::message(std::string(kPayloadTooLong)));
  head.payload_len = static_cast<std::uint32_t>(len);
  if (masked) {
    MaskKey key{};
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(2 + ext), 4, key.begin());
    head.key = key;
  }
  return head;
}

}  // namespace vexa::proto::websocket

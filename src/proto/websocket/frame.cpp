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

// Key bytes as one vector of `Width` bytes: a GCC vector type, lowered to
// the host's XOR of that width (SSE2 on x86-64, plain words on a MIPS
// without MSA).
template <std::size_t Width>
struct Lanes;
template <>
struct Lanes<16> {
  using Word = std::uint8_t __attribute__((vector_size(16)));
};
template <>
struct Lanes<32> {
  using Word = std::uint8_t __attribute__((vector_size(32)));
};

// `in` XOR-ed into `out` with the key turned to start at `offset` and
// repeated over a vector word: loads and stores go through memcpy, so
// neither alignment nor byte order matters, as memory order is kept both
// ways. Words are whole key turns, so every word starts at the same place
// in the key.
template <std::size_t Width>
[[gnu::always_inline]] inline void mask_with(const std::uint8_t* in, std::uint8_t* out, std::size_t n,
                                             const MaskKey& key, std::uint64_t offset) {
  using Word = typename Lanes<Width>::Word;
  static_assert(Width % sizeof(MaskKey) == 0);
  std::array<std::uint8_t, Width> turned{};
  for (std::size_t i = 0; i < Width; ++i) turned[i] = key[(offset + i) % 4];
  Word word;
  std::memcpy(&word, turned.data(), Width);
  std::size_t i = 0;
  // Four words a step, all loaded before any is stored (`out` may be
  // `in`), kept in registers: a word array here went through the stack and
  // halved the rate.
  for (; i + 4 * Width <= n; i += 4 * Width) {
    Word a, b, c, d;
    std::memcpy(&a, in + i, Width);
    std::memcpy(&b, in + i + Width, Width);
    std::memcpy(&c, in + i + 2 * Width, Width);
    std::memcpy(&d, in + i + 3 * Width, Width);
    a ^= word;
    b ^= word;
    c ^= word;
    d ^= word;
    std::memcpy(out + i, &a, Width);
    std::memcpy(out + i + Width, &b, Width);
    std::memcpy(out + i + 2 * Width, &c, Width);
    std::memcpy(out + i + 3 * Width, &d, Width);
  }
  for (; i + Width <= n; i += Width) {
    Word a;
    std::memcpy(&a, in + i, Width);
    a ^= word;
    std::memcpy(out + i, &a, Width);
  }
  for (; i < n; ++i) out[i] = in[i] ^ turned[i % Width];
}

#if defined(__x86_64__)
// The mask is bound by its stores, about one word a cycle: AVX2's words
// halve its cost per byte where the processor has them (AVX-512's gained
// nothing more in the carrier bench). GCC's generic vectors
// wider than the target's registers go through the stack, so the wide
// width gets a build of its own rather than one wide type cloned.
[[gnu::target("avx2")]] void mask_words_256(const std::uint8_t* in, std::uint8_t* out, std::size_t n,
                                            const MaskKey& key, std::uint64_t offset) {
  mask_with<32>(in, out, n, key, offset);
}
#endif

void mask_words(const std::uint8_t* in, std::uint8_t* out, std::size_t n, const MaskKey& key, std::uint64_t offset) {
#if defined(__x86_64__)
  // Short payloads (control frames, small writes) are not worth the wide
  // registers' start.
  if (n >= 1024 && __builtin_cpu_supports("avx2")) return mask_words_256(in, out, n, key, offset);
#endif
  mask_with<16>(in, out, n, key, offset);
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

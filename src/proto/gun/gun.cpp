/*
 * Builds frames around payloads and takes payloads back out of a byte stream cut at arbitrary
 * points. On the way out write_frame_head lays down the head, and the encoders call it on a buffer
 * sized by frame_head_size. On the way in Reader::read goes by remaining_: zero means a header
 * starts at offset_, anything else is payload still owed. feed appends to the buffer that read
 * consumes and compact trims.
 */
#include "proto/gun/gun.hpp"

#include <algorithm>

#include "base/wire.hpp"

namespace vexa::proto::gun {

namespace {

constexpr std::uint8_t kPayloadKey = 0x0A;  // field 1, wire type 2

std::size_t varint_length(std::uint64_t v) {
  std::size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

}  // namespace

std::size_t frame_head_size(std::uint64_t payload_len) { return kFixedHeader + varint_length(payload_len); }

std::size_t write_frame_head(std::uint64_t payload_len, base::ByteSpan out) {
  const std::uint64_t n = payload_len;
  // A payload of 300 bytes gives v = 2, a length field of 1 + 2 + 300 = 303 and the varint bytes
  // 0xAC 0x02.
  const std::size_t v = varint_length(n);
  out[0] = 0;
  // A message length past 32 bits cannot be said; no chunk comes near it.
  base::wire::store_be32(out.subspan(1, 4), static_cast<std::uint32_t>(1 + v + n));
  out[5] = kPayloadKey;
  for (std::size_t i = 0; i + 1 < v; ++i) out[kFixedHeader + i] = static_cast<std::uint8_t>((n >> (7 * i)) | 0x80);
  out[kFixedHeader + v - 1] = static_cast<std::uint8_t>(n >> (7 * (v - 1)));
  return kFixedHeader + v;
}

base::Bytes encode_frame_head(std::uint64_t payload_len) {
  base::Bytes out(frame_head_size(payload_len));
  write_frame_head(payload_len, out);
  return out;
}

base::Bytes encode_frame(base::ConstByteSpan payload) {
  base::Bytes out = encode_frame_head(payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

FrameHeader parse_header(base::ConstByteSpan bytes) {
  FrameHeader h;
  if (bytes.size() < kFixedHeader) return h;
  h.started = true;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < kMaxVarint; ++i) {
    if (kFixedHeader + i >= bytes.size()) return h;
    const std::uint8_t b = bytes[kFixedHeader + i];
    // Nine bytes carry 63 bits, so the tenth has room for bit 63 alone; a larger value would
    // overflow or ask for an eleventh byte.
    if (i + 1 == kMaxVarint && b > 1) return {HeaderState::Invalid};
    value |= std::uint64_t{b & 0x7Fu} << (7 * i);
    if ((b & 0x80) == 0) return {HeaderState::Complete, false, value, kFixedHeader + i + 1};
  }
  return {HeaderState::Invalid};
}

Reader::Step Reader::read(base::ByteSpan out) {
  for (;;) {
    if (remaining_ > 0) {
      if (out.empty()) return {Kind::Data};
      if (buffered() == 0) return {Kind::NeedMore};
      const auto k = static_cast<std::size_t>(std::min<std::uint64_t>({out.size(), remaining_, buffered()}));
      std::copy_n(buf_.begin() + static_cast<std::ptrdiff_t>(offset_), k, out.begin());
      offset_ += k;
      remaining_ -= k;
      compact();
      return {Kind::Data, k};
    }
    // A header cut short consumes nothing: offset_ stays, and the next call parses it again from
    // its first byte.
    const auto h = parse_header(base::ConstByteSpan(buf_).subspan(offset_));
    if (h.state == HeaderState::Invalid) return {Kind::Invalid};
    if (h.state == HeaderState::NeedMore) return {Kind::NeedMore, 0, h.started};
    remaining_ = h.payload_length;
    offset_ += h.header_length;
    compact();
  }
}

void Reader::compact() {
  constexpr std::size_t kCompactAt = 4096;
  if (offset_ == buf_.size()) {
    buf_.clear();
    offset_ = 0;
    return;
  }
  // Waiting until the read part is at least half means an erase moves no more bytes than it drops.
  if (offset_ < kCompactAt || 2 * offset_ < buf_.size()) return;
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(offset_));
  offset_ = 0;
}

}  // namespace vexa::proto::gun

// One KCP segment: a 24-byte big-endian header (conv, cmd, frg, wnd, ts,
// sn, una, len) and its payload. A datagram may hold several back to back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/buffer.hpp"

namespace vexa::proto::kcp {

inline constexpr std::size_t kHeaderLen = 24;

enum Command : std::uint8_t {
  kPush = 81,
  kAck = 82,
  kWask = 83,
  kWins = 84,
};

struct SegmentHeader {
  std::uint32_t conv = 0;
  std::uint8_t cmd = 0;
  std::uint8_t frg = 0;
  std::uint16_t wnd = 0;
  std::uint32_t ts = 0;
  std::uint32_t sn = 0;
  std::uint32_t una = 0;
  std::uint32_t len = 0;

  friend bool operator==(const SegmentHeader&, const SegmentHeader&) = default;
};

// Writes the header, with len set to `payload_len`, into the first
// kHeaderLen bytes of `out`.
void encode_header(const SegmentHeader& header, std::uint32_t payload_len, base::ByteSpan out);

// Appends the header, with len set to the payload's length, and the payload.
void encode_segment(const SegmentHeader& header, base::ConstByteSpan payload, base::Bytes& out);

struct SegmentView {
  SegmentHeader header;
  // What the datagram holds of the payload: a length field that runs past
  // the end takes what is there.
  base::ConstByteSpan payload;
};

// Walks the segments of one datagram. Stops when fewer than a header's
// bytes remain, or at a length field of 0xFFFFFFE8 or more.
class SegmentReader {
 public:
  explicit SegmentReader(base::ConstByteSpan datagram) : rest_(datagram) {}
  std::optional<SegmentView> next();

 private:
  base::ConstByteSpan rest_;
};

}  // namespace vexa::proto::kcp

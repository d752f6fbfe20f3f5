// A small codec for FramedStream's tests: each frame is a 2-byte big-endian
// payload length, then the payload XORed with a key. Pure, like the codecs
// it stands in for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "stream/codec.hpp"

namespace vexa::stream::test {

class LengthXorCodec {
 public:
  static constexpr std::uint8_t kKey = 0x5a;
  static constexpr std::size_t kHeader = 2;

  // `max_frame` 0: just the largest frame the payload limit allows. A
  // smaller one makes a codec that waits for frames its reader cannot hold.
  explicit LengthXorCodec(std::size_t max_payload = 1000, std::size_t max_frame = 0)
      : max_payload_(max_payload), max_frame_(max_frame ? max_frame : kHeader + max_payload) {}

  std::size_t max_payload() const { return max_payload_; }
  std::size_t max_frame() const { return max_frame_; }
  std::size_t header_len(std::size_t) const { return kHeader; }
  std::size_t trailer_len(std::size_t) const { return 0; }

  base::Result<> seal(base::ByteSpan header, base::ByteSpan payload, base::ByteSpan) {
    header[0] = static_cast<std::uint8_t>(payload.size() >> 8);
    header[1] = static_cast<std::uint8_t>(payload.size());
    flip(payload);
    return {};
  }

  base::Result<Opened> open(base::ByteSpan in) {
    if (in.size() < kHeader) return Opened{};
    const std::size_t len = std::size_t{in[0]} << 8 | in[1];
    if (len > max_payload_)
      return base::fail(
          base::BaseError::message("frame of " + std::to_string(len) + " bytes over " + std::to_string(max_payload_)));
    if (in.size() < kHeader + len) return Opened{};
    flip(in.subspan(kHeader, len));
    return Opened{kHeader + len, kHeader, len};
  }

  // `payloads` framed one frame each, as a peer would send them.
  static base::Bytes frames(std::initializer_list<std::string> payloads) {
    base::Bytes out;
    for (const std::string& p : payloads) {
      out.push_back(static_cast<std::uint8_t>(p.size() >> 8));
      out.push_back(static_cast<std::uint8_t>(p.size()));
      for (char c : p) out.push_back(static_cast<std::uint8_t>(c) ^ kKey);
    }
    return out;
  }

 private:
  static void flip(base::ByteSpan bytes) {
    for (std::uint8_t& b : bytes) b ^= kKey;
  }

  std::size_t max_payload_;
  std::size_t max_frame_;
};

static_assert(FrameCodec<LengthXorCodec>);

}  // namespace vexa::stream::test

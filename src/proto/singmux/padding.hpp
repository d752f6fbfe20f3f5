// The padded frames of a sing-mux session with padding on: each direction's
// first 16 frames are a 16-bit data length D, a 16-bit filler length P, the
// data and P filler bytes; later bytes pass unframed. A codec for
// stream::FramedStream: one write is one frame (so a write takes at most
// 65,535 bytes while framing), and a frame without data is skipped, never
// read as the end of the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "stream/codec.hpp"

namespace vexa::proto::singmux {

inline constexpr std::size_t kPaddedFrames = 16;
inline constexpr std::size_t kPaddedHeaderLen = 4;
inline constexpr std::size_t kMaxPaddedData = 65535;

class PaddingCodec {
 public:
  // `filler_len` draws the filler length of each frame sent.
  explicit PaddingCodec(std::function<std::uint16_t()> filler_len)
      : filler_len_(std::move(filler_len)), next_filler_(filler_len_()) {}

  std::size_t max_payload() const { return kMaxPaddedData; }
  std::size_t max_frame() const { return max_frame_; }
  std::size_t header_len(std::size_t) const { return sent_ < kPaddedFrames ? kPaddedHeaderLen : 0; }
  std::size_t trailer_len(std::size_t) const { return sent_ < kPaddedFrames ? next_filler_ : 0; }
  base::Result<> seal(base::ByteSpan header, base::ByteSpan payload, base::ByteSpan trailer);
  base::Result<stream::Opened> open(base::ByteSpan in);

  std::size_t frames_sent() const { return sent_; }
  std::size_t frames_opened() const { return opened_; }

 private:
  static constexpr std::size_t kReadRoom = 65536;
  std::function<std::uint16_t()> filler_len_;
  std::size_t next_filler_;
  std::size_t sent_ = 0;
  std::size_t opened_ = 0;
  // Raised to a frame's length when its header announces more than the
  // read buffer holds.
  std::size_t max_frame_ = kReadRoom;
};

static_assert(stream::FrameCodec<PaddingCodec>);

}  // namespace vexa::proto::singmux

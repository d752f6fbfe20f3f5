// The gun framing of a byte stream inside one gRPC request stream: every
// chunk written is one gRPC message (compressed flag, 32-bit length) whose
// body is a protobuf message with the chunk as field 1.
//
//   0     flag    1 byte, written 0
//   1     length  4 bytes big-endian, 1 + V + n
//   5     key     0x0A (field 1, length-delimited)
//   6     n       base-128 varint, V = 1..5 bytes as written
//   6+V   payload n bytes
//
// A reader takes the six fixed bytes as they come (peers differ in what
// they put there) and trusts only the varint.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/buffer.hpp"

namespace vexa::proto::gun {

// The bytes before the varint.
inline constexpr std::size_t kFixedHeader = 6;
// The longest varint a reader takes: 64 bits, the 10th byte 0 or 1.
inline constexpr std::size_t kMaxVarint = 10;

// The payload as one frame, of exactly 6 + V + n bytes.
base::Bytes encode_frame(base::ConstByteSpan payload);
// The head of a frame of `payload_len` bytes, which follow it on the wire.
base::Bytes encode_frame_head(std::uint64_t payload_len);
// The longest head a writer puts down.
inline constexpr std::size_t kMaxFrameHead = kFixedHeader + kMaxVarint;
// The head's length for a payload of `payload_len` bytes.
std::size_t frame_head_size(std::uint64_t payload_len);
// The same head written at the front of `out` (at least
// frame_head_size(payload_len) long); its length.
std::size_t write_frame_head(std::uint64_t payload_len, base::ByteSpan out);

enum class HeaderState : std::uint8_t {
  NeedMore,  // the header is not all there yet
  Complete,
  Invalid,  // a varint longer than 10 bytes or past 64 bits
};

struct FrameHeader {
  HeaderState state = HeaderState::NeedMore;
  // NeedMore: whether the header has begun (the six fixed bytes are in but
  // the varint is not complete), so that an end of stream here is a cut
  // frame rather than the end between frames.
  bool started = false;
  std::uint64_t payload_length = 0;  // Complete
  std::size_t header_length = 0;     // Complete: 6 + the varint's length
};

// The frame header at the front of `bytes`.
FrameHeader parse_header(base::ConstByteSpan bytes);

// Payload bytes out of frames that arrive cut anywhere: chunks go in as
// they come, reads take at most one frame's payload each (a zero-length
// frame gives nothing). The buffer moves its rest to the front only once
// the part already read is at least 4 KiB and half of it, so small reads
// do not move data.
class Reader {
 public:
  enum class Kind : std::uint8_t {
    Data,      // `n` payload bytes copied out (0 only for an empty `out`)
    NeedMore,  // feed the next chunk; `started` as in FrameHeader
    Invalid,   // the varint is not a length
  };
  struct Step {
    Kind kind;
    std::size_t n = 0;
    bool started = false;
  };

  void feed(base::ConstByteSpan chunk) { buf_.insert(buf_.end(), chunk.begin(), chunk.end()); }
  Step read(base::ByteSpan out);
  // Bytes fed and not yet taken (headers included).
  std::size_t buffered() const { return buf_.size() - offset_; }
  // Payload of the frame under way not yet read. While the reader holds
  // none of it (buffered() is 0), a caller may take it from where the
  // bytes come from instead, and count it here.
  std::uint64_t payload_left() const { return remaining_; }
  void took_payload(std::size_t n) { remaining_ -= std::min<std::uint64_t>(n, remaining_); }

 private:
  void compact();

  base::Bytes buf_;
  std::size_t offset_ = 0;
  std::uint64_t remaining_ = 0;  // payload of the current frame not yet read
};

}  // namespace vexa::proto::gun

// The contract between FramedStream and the pure codec it drives. A codec
// turns payloads into frames and frames back into payloads over byte spans
// only: it never reads or writes a stream, so the codec of a protocol lives
// in its pure library (this header includes nothing but base) and is tested
// and fuzzed without a socket.
#pragma once

#include <concepts>
#include <cstddef>

#include "base/buffer.hpp"
#include "base/error.hpp"

namespace vexa::stream {

// What open() found at the front of the bytes it was given.
struct Opened {
  // Bytes of the input the frame took, header and all; 0 when the input
  // holds no whole frame yet (nothing is taken then).
  std::size_t frame_len = 0;
  // Where the frame's payload lies within the input, opened in place. A
  // frame may carry no payload (a padding or keep-alive frame).
  std::size_t payload_offset = 0;
  std::size_t payload_len = 0;
  // The payload was opened into the caller's span (open_into), not in
  // place: payload_offset means nothing then.
  bool into = false;
};

// seal: `payload` holds the bytes to send; the codec writes the frame's
// header into `header` and its trailer (a tag, say) into `trailer`, each
// exactly as long as header_len/trailer_len said for this payload length,
// and may transform the payload in place. The three spans are adjacent in
// one buffer, in that order.
//
// open: `in` starts at a frame boundary; the codec opens the first frame in
// place (it may overwrite the frame's bytes) or reports that more bytes are
// needed. Called again on what follows, until it needs more. A frame that
// cannot be opened (bad header, bad tag, a declared length above
// max_frame()) is an error, and the stream is broken from then on.
//
// Sizes may depend on the codec's state (a first frame that carries a salt),
// so they are asked before each frame.
template <class C>
concept FrameCodec = requires(C& codec, const C& view, base::ByteSpan bytes, std::size_t n) {
  // Most payload bytes one sealed frame carries; at least 1.
  { view.max_payload() } -> std::convertible_to<std::size_t>;
  // Most bytes one frame takes on the wire, as open() accepts it: the read
  // buffer is this large.
  { view.max_frame() } -> std::convertible_to<std::size_t>;
  { view.header_len(n) } -> std::convertible_to<std::size_t>;
  { view.trailer_len(n) } -> std::convertible_to<std::size_t>;
  { codec.seal(bytes, bytes, bytes) } -> std::same_as<base::Result<>>;
  { codec.open(bytes) } -> std::same_as<base::Result<Opened>>;
};

}  // namespace vexa::stream

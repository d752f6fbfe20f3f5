// BufferedConn: lets the sniffers look at the first bytes of a stream
// without consuming them. peek() waits until n bytes have arrived and hands
// back a copy, leaving them queued; afterwards the owner takes the stream and
// the queued bytes apart and replays the bytes through a PrefixedConn.
#pragma once

#include <cstddef>
#include <utility>

#include "io/conn.hpp"

namespace vexa::io {

class BufferedConn {
 public:
  // Each read of the inner stream moves at most this many bytes.
  static constexpr std::size_t kReadChunk = 4096;

  explicit BufferedConn(StreamConnPtr inner) : inner_(std::move(inner)) {}

  // The first n queued bytes, reading the stream until that many are
  // queued. The end of the stream before that is Eof and a read error is
  // returned unchanged; either way every byte received stays queued.
  // Abandoning the peek loses nothing: bytes join the queue only once a read
  // has completed.
  Task<Result<base::Bytes>> peek(std::size_t n);

  std::size_t queued() const { return queue_.size(); }
  StreamConn& inner() { return *inner_; }
  // The stream and the bytes read ahead, oldest first.
  std::pair<StreamConnPtr, base::Bytes> into_parts() && { return {std::move(inner_), std::move(queue_)}; }

 private:
  // Bytes read but not consumed. Nothing is ever consumed from the front
  // (peeks copy), so a plain vector does the job of a queue.
  base::Bytes queue_;
  StreamConnPtr inner_;
};

}  // namespace vexa::io

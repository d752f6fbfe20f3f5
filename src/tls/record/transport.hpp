// What the record layer needs of a transport: one read into a span, one
// vectored write of several spans. The stream adapters implement these
// over their sockets; tests over plain buffers.
#pragma once

#include <cstddef>
#include <expected>
#include <span>

#include "base/buffer.hpp"
#include "base/error.hpp"

namespace vexa::tls::record {

using IoResult = std::expected<std::size_t, base::IoError>;

class TransportReader {
 public:
  virtual ~TransportReader() = default;
  // Bytes read into `into`; 0 is the end of the stream.
  virtual IoResult read(base::ByteSpan into) = 0;
};

class TransportWriter {
 public:
  virtual ~TransportWriter() = default;
  // Bytes taken from the front of `slices`, in order.
  virtual IoResult write_vectored(std::span<const base::ConstByteSpan> slices) = 0;
};

}  // namespace vexa::tls::record

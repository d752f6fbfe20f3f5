// The two ends of a carrier bench's transfer, moving bytes as the daemon's
// relay does: a pooled buffer filled by a read, handed to the next layer's
// write_buffer whole.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/buffer.hpp"
#include "io/conn.hpp"

namespace vexa::bench {

// `total` bytes in buffers of `chunk` bytes (their content as the pool
// left it); stops at the first failed write.
inline io::Task<> send_buffers(io::StreamConn& out, std::uint64_t total, std::size_t chunk) {
  for (std::uint64_t sent = 0; sent < total; sent += chunk) {
    base::Buffer buf = base::Buffer::with_size(chunk);
    buf.extend(chunk);
    if (!co_await out.write_buffer(std::move(buf))) co_return;
  }
}

// Reads until `total` bytes have come, the stream ends or a read fails.
inline io::Task<> receive_buffers(io::StreamConn& in, std::uint64_t total, std::size_t chunk) {
  for (std::uint64_t got = 0; got < total;) {
    base::Buffer buf = base::Buffer::with_size(chunk);
    if (!co_await in.read_buffer(buf)) co_return;
    got += buf.len();
  }
}

}  // namespace vexa::bench

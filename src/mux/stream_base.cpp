/*
 * Carries buffer reads and writes over a stream's slice calls, moving the buffer's bounds by the
 * count each call returns.
 */
#include "mux/stream_base.hpp"

namespace vexa::mux {

io::Task<base::Result<>> read_buffer_via_read(io::StreamRead& stream, base::Buffer& buf) {
  // With no room, read() could return 0 and pass for the end of the stream.
  if (buf.free_len() == 0) co_return base::Result<>{};
  auto n = co_await stream.read(buf.free_bytes());
  if (!n) co_return base::fail(std::move(n.error()));
  if (*n == 0) co_return base::fail(base::BaseError::eof());
  buf.extend(*n);
  co_return base::Result<>{};
}

io::Task<base::Result<>> MuxStream::write_buffer(base::Buffer buf) {
  while (!buf.empty()) {
    auto n = co_await write(buf.data());
    if (!n) co_return base::fail(std::move(n.error()));
    // Zero progress must fail, or this loop could spin forever.
    if (*n == 0) co_return base::fail(base::BaseError::closed());
    buf.advance(*n);
  }
  co_return base::Result<>{};
}

}  // namespace vexa::mux

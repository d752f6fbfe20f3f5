// What the connections of the obfuscation plugins share: buffers go
// through their own read and write, the ConnBase operations are the
// socket's, and no half-close passes through a disguise.
#pragma once

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "io/conn.hpp"
#include "stream/stream_io.hpp"

namespace vexa::outbound::ssr {

class ObfsConn : public io::ForwardingStreamConn<io::StreamConnPtr> {
 public:
  using io::ForwardingStreamConn<io::StreamConnPtr>::ForwardingStreamConn;

  io::Task<base::Result<>> read_buffer(base::Buffer& buf) override {
    if (buf.free_len() == 0) co_return base::Result<>{};
    auto n = co_await read(buf.free_bytes());
    if (!n) co_return base::fail(std::move(n.error()));
    if (*n == 0) co_return base::fail(base::BaseError::eof());
    buf.extend(*n);
    co_return base::Result<>{};
  }

  io::Task<base::Result<>> write_buffer(base::Buffer buf) override {
    auto n = co_await write(buf.data());
    if (!n) co_return base::fail(std::move(n.error()));
    co_return base::Result<>{};
  }

  io::CloseWrite* as_close_write() override { return nullptr; }

 protected:
  io::Task<base::Result<>> send(base::ConstByteSpan bytes) { return stream::write_all(*inner_, bytes); }
};

}  // namespace vexa::outbound::ssr

// What the connections of the obfuscation plugins share: buffers go
// through their own read and write, the ConnBase operations are the
// socket's, and no half-close passes through a disguise.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "io/conn.hpp"
#include "io/waker.hpp"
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

// A layer whose writes may wait for the server (its answer, or the bytes
// the reader is sending first): closing it ends such a wait with Closed.
class WaitingObfsConn : public ObfsConn {
 public:
  using ObfsConn::ObfsConn;

  base::Result<> close() override {
    closed_.store(true, std::memory_order_release);
    changed_->wake();
    return inner_->close();
  }

 protected:
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // Wakes the waiting writes to look again.
  void changed() { changed_->wake(); }
  io::Task<> wait_for_change() { return changed_->wait(); }

 private:
  io::WakerPtr changed_ = io::make_waker();
  std::atomic<bool> closed_{false};
};

// Bytes received ahead of the caller, handed out from the front; once
// emptied they hold no storage, so an idle connection keeps none.
struct HeldBytes {
  base::Bytes bytes;
  std::size_t at = 0;

  bool empty() const { return at == bytes.size(); }
  std::size_t take(base::ByteSpan out) {
    const std::size_t n = std::min(out.size(), bytes.size() - at);
    std::memcpy(out.data(), bytes.data() + at, n);
    at += n;
    if (at == bytes.size()) {
      bytes = base::Bytes();
      at = 0;
    }
    return n;
  }
};

}  // namespace vexa::outbound::ssr

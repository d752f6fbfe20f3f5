// EarlyDataConn: the WebSocket stream whose handshake waits for the first
// write. Up to the limit of that write's first bytes ride in the upgrade
// request (URL-safe base64, in the early-data header or in the path), so
// the server has them without a round trip; the rest follows as a frame.
// Readers wait until a write has made the stream. Once made, the stream
// is set for good and every operation goes straight to it.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>

#include "io/conn.hpp"
#include "io/waker.hpp"
#include "net/fair_lock.hpp"
#include "stream/websocket/client.hpp"

namespace vexa::stream::websocket {

class EarlyDataConn final : public io::StreamConn {
 public:
  EarlyDataConn(io::StreamConnPtr raw, HandshakeSettings settings, std::size_t limit);

  io::Task<base::Result<std::size_t>> read(base::ByteSpan out) override;
  io::Task<base::Result<>> read_buffer(base::Buffer& buf) override;
  io::Task<base::Result<std::size_t>> write(base::ConstByteSpan in) override;
  io::Task<base::Result<>> write_buffer(base::Buffer buf) override;

  base::Result<> close() override;
  std::optional<base::SocketAddr> local_addr() const override { return local_; }
  std::optional<base::SocketAddr> remote_addr() const override { return remote_; }
  base::Result<> set_deadline(io::OptDuration d) override;
  base::Result<> set_read_deadline(io::OptDuration d) override;
  base::Result<> set_write_deadline(io::OptDuration d) override;
  io::CloseWrite* as_close_write() override;

 private:
  struct Pending {
    io::StreamConnPtr raw;
    HandshakeSettings settings;
  };
  io::StreamConn* established() const { return established_.load(std::memory_order_acquire); }
  // The established stream, once a reader may go to it; null when closed.
  io::Task<base::Result<io::StreamConn*>> wait_established();
  io::Task<base::Result<std::size_t>> first_write(base::ConstByteSpan in);

  std::optional<base::SocketAddr> local_;
  std::optional<base::SocketAddr> remote_;
  std::size_t limit_;
  std::atomic<bool> closed_{false};
  net::FairLock dial_lock_;
  std::mutex mutex_;                // guards pending_ and made_
  std::optional<Pending> pending_;  // until the first write takes it
  io::StreamConnPtr made_;
  std::atomic<io::StreamConn*> established_{nullptr};
  io::WakerPtr ready_ = io::make_waker();
};

}  // namespace vexa::stream::websocket

// KcpStream: a stream connection over one KCP session. The pump task
// receives, ticks and hands received bytes over in chunks; writes go
// straight to the control block under the session lock.
//
// Memory stays bounded on both sides: a write waits while more than two
// send windows of segments are queued, and the pump stops taking data out
// of the control block while a receive window's worth of bytes waits for
// the reader (the window the peer sees then closes).
#pragma once

#include <cstdint>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "io/conn.hpp"
#include "io/queue.hpp"
#include "io/runtime.hpp"
#include "io/waker.hpp"
#include "kcp/session.hpp"
#include "rt/host_lookup.hpp"

namespace vexa::kcp {

// What the outbound's dialer settings say about its sockets.
struct SocketOptions {
  std::string interface = {};
  std::uint32_t mark = 0;
};

// What the pump hands to the reader, and the wake-ups between them.
struct Delivery {
  explicit Delivery(const io::asio::any_io_executor& ex) : chunks(ex, io::kUnbounded) {}
  // Received data in order; closed once the session ended (the reader gets
  // what came before) or the reader went (the pump drops what comes).
  io::Queue<base::Bytes> chunks;
  // Bytes in `chunks`: the pump stops draining at delivery_limit().
  std::atomic<std::size_t> bytes{0};
  // Rings when the peer released sent segments or the session closed.
  io::WakerPtr writable = io::make_waker();
};

class KcpStream final : public io::StreamConn {
 public:
  // Binds a UDP socket for `peer`, builds the session and starts its pump
  // on `ex`.
  static base::Result<std::unique_ptr<KcpStream>> connect(const io::asio::any_io_executor& ex,
                                                          const base::SocketAddr& peer, const KcpOptions& options,
                                                          const SocketOptions& socket_options);
  // Resolves "host:port" first: "kcp: no address" when it yields none.
  static io::Task<base::Result<std::unique_ptr<KcpStream>>> dial(rt::HostLookup& lookup, std::string address,
                                                                 KcpOptions options, SocketOptions socket_options);
  static std::unique_ptr<KcpStream> start(const io::asio::any_io_executor& ex, std::shared_ptr<KcpSession> session);

  ~KcpStream() override;

  io::Task<base::Result<std::size_t>> read(base::ByteSpan out) override;
  io::Task<base::Result<>> read_buffer(base::Buffer& buf) override;
  io::Task<base::Result<std::size_t>> write(base::ConstByteSpan in) override;
  io::Task<base::Result<>> write_buffer(base::Buffer buf) override;
  base::Result<> close() override;
  std::optional<base::SocketAddr> local_addr() const override;
  std::optional<base::SocketAddr> remote_addr() const override;
  base::Result<> set_deadline(io::OptDuration) override { return {}; }
  base::Result<> set_read_deadline(io::OptDuration) override { return {}; }
  base::Result<> set_write_deadline(io::OptDuration) override { return {}; }
  io::CloseWrite* as_close_write() override { return nullptr; }

  const std::shared_ptr<KcpSession>& session() const { return session_; }

 private:
  KcpStream(std::shared_ptr<KcpSession> session, std::shared_ptr<Delivery> delivery)
      : session_(std::move(session)), delivery_(std::move(delivery)) {}

  std::shared_ptr<KcpSession> session_;
  std::shared_ptr<Delivery> delivery_;
  std::mutex leftover_mutex_;
  std::deque<std::uint8_t> leftover_;
  io::TaskHandle pump_;
};

// 4 MiB to receive, 1 MiB to send, as far as the system allows.
void set_socket_buffers(int fd);

// The bytes of received data the pump lets wait for the reader.
std::size_t delivery_limit(const KcpSessionConfig& config);

}  // namespace vexa::kcp

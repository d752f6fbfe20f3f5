// MuxStream: what the streams of every multiplexer have in common. They
// read and write slices of their own; buffers go through those, deadlines
// are accepted and change nothing, there is no half-close, and the
// addresses are the carrier's, taken when the session started.
#pragma once

#include <optional>

#include "io/conn.hpp"

namespace vexa::mux {

// The carrier's addresses as the session found them.
struct CarrierAddrs {
  std::optional<base::SocketAddr> local;
  std::optional<base::SocketAddr> remote;
  static CarrierAddrs of(const io::ConnBase& carrier) { return {carrier.local_addr(), carrier.remote_addr()}; }
};

// read_buffer through the stream's own read(): a read of 0 is Eof.
io::Task<base::Result<>> read_buffer_via_read(io::StreamRead& stream, base::Buffer& buf);

class MuxStream : public io::StreamConn {
 public:
  explicit MuxStream(CarrierAddrs addrs) : addrs_(std::move(addrs)) {}

  // A read of 0 (the end of the stream) is Eof here.
  io::Task<base::Result<>> read_buffer(base::Buffer& buf) override { return read_buffer_via_read(*this, buf); }
  // The whole window through write(), then the buffer goes back.
  io::Task<base::Result<>> write_buffer(base::Buffer buf) override;

  std::optional<base::SocketAddr> local_addr() const override { return addrs_.local; }
  std::optional<base::SocketAddr> remote_addr() const override { return addrs_.remote; }
  base::Result<> set_deadline(io::OptDuration) override { return {}; }
  base::Result<> set_read_deadline(io::OptDuration) override { return {}; }
  base::Result<> set_write_deadline(io::OptDuration) override { return {}; }
  io::CloseWrite* as_close_write() override { return nullptr; }

 private:
  CarrierAddrs addrs_;
};

}  // namespace vexa::mux

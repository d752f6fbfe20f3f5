// UDP over a Vision connection: every datagram of the session goes to the
// one destination the stream was opened for, as a 16-bit big-endian length
// and the payload.
#pragma once

#include <memory>
#include <utility>

#include "io/conn.hpp"
#include "net/fair_lock.hpp"
#include "outbound/stream_packet_readiness.hpp"
#include "outbound/vision/vision_conn.hpp"

namespace vexa::outbound::vision {

class VisionPacketConn final : public io::PacketConn, public outbound::StreamPacketReadiness {
 public:
  VisionPacketConn(std::shared_ptr<VisionConn> conn, base::SocksAddr destination)
      : conn_(std::move(conn)), destination_(std::move(destination)) {}

  // A datagram larger than the free space is read whole, dropped, and
  // reported as ShortBuffer; the next read returns the one after it.
  io::Task<Result<base::SocksAddr>> read_packet(base::Buffer& buf) override;
  io::Task<Result<std::pair<base::Buffer, base::SocksAddr>>> wait_read_packet() override;
  // The destination is the stream's; a payload over 65535 bytes is refused.
  io::Task<Result<>> write_packet(base::Buffer buf, base::SocksAddr dest) override;

  io::Task<Result<>> wait_packet_readable() override { return wait_stream_readable(*conn_); }

  Result<> close() override {
    wake_packet_waits();
    return conn_->close();
  }
  std::optional<base::SocketAddr> local_addr() const override { return conn_->local_addr(); }
  std::optional<base::SocketAddr> remote_addr() const override { return conn_->remote_addr(); }
  Result<> set_deadline(io::OptDuration d) override { return conn_->set_deadline(d); }
  Result<> set_read_deadline(io::OptDuration d) override { return conn_->set_read_deadline(d); }
  Result<> set_write_deadline(io::OptDuration d) override { return conn_->set_write_deadline(d); }
  io::CloseWrite* as_close_write() override { return conn_->as_close_write(); }

 private:
  // The next datagram's length; its payload follows.
  io::Task<Result<std::size_t>> read_length();

  std::shared_ptr<VisionConn> conn_;
  base::SocksAddr destination_;
  // One datagram's length and payload are never split between readers.
  net::FairLock read_lock_;
};

}  // namespace vexa::outbound::vision

// The datagrams of one TrustTunnel UDP association, framed on its "_udp2"
// CONNECT stream. One reader at a time takes a whole frame; writes go
// straight to the stream, each frame in one write, which the stream never
// splits among writers.
#pragma once

#include "base/socks_addr.hpp"
#include "io/conn.hpp"
#include "net/fair_lock.hpp"

namespace vexa::outbound::trusttunnel {

class TrustTunnelPacketConn final : public io::ForwardingConnBase<io::PacketConn, io::SharedStreamConn> {
 public:
  explicit TrustTunnelPacketConn(io::SharedStreamConn stream)
      : io::ForwardingConnBase<io::PacketConn, io::SharedStreamConn>(std::move(stream)) {}

  // A payload longer than the buffer's free space is cut to it; a buffer
  // with none fails ShortBuffer. Either way the whole frame is taken, so
  // the next read starts on a frame.
  io::Task<base::Result<base::SocksAddr>> read_packet(io::Buffer& buf) override;
  io::Task<base::Result<std::pair<io::Buffer, base::SocksAddr>>> wait_read_packet() override;
  // "only support IP" for a destination given by name.
  io::Task<base::Result<>> write_packet(io::Buffer buf, base::SocksAddr dest) override;
  io::CloseWrite* as_close_write() override { return nullptr; }

 private:
  // The next frame's source and whole payload.
  io::Task<base::Result<std::pair<io::Buffer, base::SocksAddr>>> read_frame();

  net::FairLock read_lock_;
};

}  // namespace vexa::outbound::trusttunnel

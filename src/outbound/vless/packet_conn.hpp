// The datagrams of one UDP session carried in one VLESS stream, after the
// request header has gone out: each behind a two-byte length (plain), or
// behind a length and the port-first address of its peer (packetaddr).
// Reads take one datagram at a time under a read lock; writes are
// serialised too, so two senders never interleave their bytes. (XUDP
// frames, the third framing, are VMess's XUDP session over the VLESS
// stream.)
#pragma once

#include <memory>
#include <optional>

#include "base/buffer.hpp"
#include "base/socks_addr.hpp"
#include "io/conn.hpp"
#include "net/fair_lock.hpp"
#include "outbound/stream_packet_readiness.hpp"
#include "outbound/vless/conn.hpp"

namespace vexa::outbound::vless {

enum class DatagramForm : std::uint8_t { Plain, PacketAddr };

class VlessPacketConn final : public io::ForwardingConnBase<io::PacketConn, std::shared_ptr<VlessConn>>,
                              public StreamPacketReadiness {
 public:
  // `destination`: every datagram read is reported as coming from it (for
  // packetaddr, those that carry no address).
  VlessPacketConn(std::shared_ptr<VlessConn> conn, base::SocksAddr destination, DatagramForm form)
      : ForwardingConnBase(std::move(conn)), destination_(std::move(destination)), form_(form) {}

  io::Task<base::Result<base::SocksAddr>> read_packet(io::Buffer& buf) override;
  io::Task<base::Result<std::pair<io::Buffer, base::SocksAddr>>> wait_read_packet() override;
  io::Task<base::Result<>> write_packet(io::Buffer buf, base::SocksAddr dest) override;

  // Ready at once on a broken stream, whose reads fail without waiting.
  io::Task<base::Result<>> wait_packet_readable() override;
  base::Result<> close() override;

 private:
  struct Datagram {
    base::Bytes bytes;
    std::size_t payload_at = 0;
    base::SocksAddr source;
  };
  io::Task<base::Result<Datagram>> read_datagram();

  base::SocksAddr destination_;
  DatagramForm form_;
  net::FairLock read_lock_;
  net::FairLock write_lock_;
};

}  // namespace vexa::outbound::vless

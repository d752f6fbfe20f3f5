// The UDP conversation of a version 3 entry: datagrams as frames inside
// one Snell stream, a chunk each way per datagram (one that does not fit a
// chunk behind its frame head as several frames to the same destination).
#pragma once

#include <memory>

#include "io/conn.hpp"
#include "outbound/snell/snell_conn.hpp"

namespace vexa::outbound::snell {

class SnellPacketConn final : public io::ForwardingConnBase<io::PacketConn, std::unique_ptr<SnellConn>> {
 public:
  static constexpr std::size_t kDatagramSize = 16384;

  // `conn` has sent the conversation's request; its reply comes in front of
  // the first datagram.
  explicit SnellPacketConn(std::unique_ptr<SnellConn> conn) : ForwardingConnBase(std::move(conn)) {}

  // As much of the payload as the free space takes (the rest is dropped);
  // a payload and no free space is ShortBuffer.
  io::Task<base::Result<base::SocksAddr>> read_packet(io::Buffer& buf) override;
  io::Task<base::Result<std::pair<io::Buffer, base::SocksAddr>>> wait_read_packet() override;
  io::Task<base::Result<>> write_packet(io::Buffer buf, base::SocksAddr dest) override;
  io::CloseWrite* as_close_write() override { return nullptr; }
};

}  // namespace vexa::outbound::snell

// Direct: dials the destination itself through its dialer. COMPATIBLE is a
// Direct whose kind reads Compatible.
#pragma once

#include <memory>

#include "net/udp_conn.hpp"
#include "outbound/conn.hpp"
#include "outbound/leaf.hpp"

namespace vexa::outbound {

class Direct final : public LeafAdapter {
 public:
  // With a guard, every dial is checked against it for the metadata's
  // source (see rt/dial_guard.hpp); without one, nothing is refused.
  explicit Direct(AdapterBase base, rt::DialGuardPtr guard = nullptr)
      : LeafAdapter(std::move(base)), guard_(std::move(guard)) {}

  bool is_ip_level() const override { return true; }
  // Dials Metadata::remote_address with network "tcp"; a host name is left
  // to the dialer. Dialer errors come back unchanged.
  io::Task<OutboundResult<OutboundConnPtr>> dial_context(Metadata metadata) override;
  // An unconnected UDP socket, with the destination IP (unmapped) as the
  // dialer's hint when the metadata has one. With a guard and a source not
  // on loopback, datagrams to loopback or unspecified addresses are refused.
  io::Task<OutboundResult<OutboundPacketConnPtr>> listen_packet_context(Metadata metadata) override;

 private:
  io::Task<OutboundResult<OutboundConnPtr>> dial_address(std::string address, std::optional<base::IpAddr> source);
  io::Task<OutboundResult<OutboundPacketConnPtr>> listen_packet(std::optional<base::SocketAddr> hint,
                                                                bool off_loopback);

  rt::DialGuardPtr guard_;
};

// A kernel UDP socket seen as a proxy-layer packet connection: addresses
// only, no domain destinations.
class RawPacketConn final : public io::ForwardingConnBase<io::PacketConn, net::NetPacketConnPtr>,
                            public PacketReadiness {
 public:
  using ForwardingConnBase::ForwardingConnBase;
  // `off_loopback`: the session's client is not on loopback, so this host's
  // loopback and unspecified addresses are no destination for it.
  RawPacketConn(net::NetPacketConnPtr inner, bool off_loopback)
      : ForwardingConnBase(std::move(inner)), off_loopback_(off_loopback) {}

  io::Task<Result<SocksAddr>> read_packet(io::Buffer& buf) override;
  // A 16384-byte pooled buffer, taken once a datagram is waiting. Unlike
  // the other operations it follows a read deadline set while it waits (its
  // wait holds no datagram yet, so it can begin again under the new one):
  // the deadline wrapper above hands down a deadline set during a read.
  io::Task<Result<std::pair<io::Buffer, SocksAddr>>> wait_read_packet() override;
  // The socket's own readiness wait, and wait_read_packet's read when a
  // datagram is waiting.
  io::Task<Result<>> wait_packet_readable() override { return inner_->wait_readable(); }
  std::optional<Result<std::pair<io::Buffer, SocksAddr>>> try_read_packet() override;
  void wake_packet_waits() override { inner_->wake_readable_waits(); }
  Result<> set_deadline(io::OptDuration d) override;
  Result<> set_read_deadline(io::OptDuration d) override;
  // An IPv4-mapped destination goes out as IPv4; a domain destination is
  // "raw packet conn does not support domain destination".
  io::Task<Result<>> write_packet(io::Buffer buf, SocksAddr dest) override;

 private:
  bool off_loopback_ = false;
};

}  // namespace vexa::outbound

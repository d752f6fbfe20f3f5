// The SOCKS5 outbound: a SOCKS version 5 client with optional
// username/password login. TCP through CONNECT, UDP through an association
// that lives as long as its control connection.
#pragma once

#include <string>

#include "base/error.hpp"
#include "net/udp_conn.hpp"
#include "outbound/conn.hpp"
#include "outbound/leaf.hpp"
#include "outbound/options/build_context.hpp"
#include "outbound/outbound.hpp"
#include "outbound/socks5/option.hpp"
#include "rt/host_lookup.hpp"
#include "stream/socks5_client.hpp"

namespace vexa::outbound::socks5 {

// The destination as SOCKS5 address bytes: the host name when the metadata
// has one (even beside an IP), else its IP; an error when the name is over
// 255 bytes or there is neither.
base::Result<base::Bytes> socks_addr_from_metadata(const Metadata& metadata);

// A received datagram's header: the source (an address; IPv4-mapped as
// IPv4) and the payload. Errors: "socks5 udp decode: <decoder's refusal>",
// "parse udp addr error".
base::Result<std::pair<SocksAddr, base::ConstByteSpan>> socks5_decode_reply(base::ConstByteSpan datagram);
// The relay named by a UDP ASSOCIATE reply: "invalid UDP bind address"
// unless it is an address.
base::Result<base::SocketAddr> socks5_bound_relay(base::ConstByteSpan bound);

// One association's datagrams. Only datagrams from the relay are taken.
class Socks5UdpConn final : public io::PacketConn {
 public:
  static constexpr std::size_t kDatagramSize = 16384;

  Socks5UdpConn(base::SocketAddr relay, std::shared_ptr<net::NetPacketConn> udp,
                std::shared_ptr<io::StreamConn> control, io::TaskHandle keeper);
  ~Socks5UdpConn() override;

  io::Task<Result<SocksAddr>> read_packet(io::Buffer& buf) override;
  io::Task<Result<std::pair<io::Buffer, SocksAddr>>> wait_read_packet() override;
  io::Task<Result<>> write_packet(io::Buffer buf, SocksAddr dest) override;
  Result<> close() override;
  std::optional<io::SocketAddr> local_addr() const override { return udp_->local_addr(); }
  std::optional<io::SocketAddr> remote_addr() const override { return udp_->remote_addr(); }
  Result<> set_deadline(io::OptDuration d) override { return udp_->set_deadline(d); }
  Result<> set_read_deadline(io::OptDuration d) override { return udp_->set_read_deadline(d); }
  Result<> set_write_deadline(io::OptDuration d) override { return udp_->set_write_deadline(d); }
  io::CloseWrite* as_close_write() override { return nullptr; }

 private:
  base::SocketAddr relay_;
  std::shared_ptr<net::NetPacketConn> udp_;
  std::shared_ptr<io::StreamConn> control_;
  io::TaskHandle keeper_;
};

class Socks5Outbound final : public LeafAdapter {
 public:
  // `association_limit` bounds the UDP ASSOCIATE exchange on the control
  // connection; by default the tunnel's dial limit.
  // With `tls` the connections to the server (a UDP association's control
  // connection too) are wrapped in its TLS client.
  Socks5Outbound(AdapterBase base, stream::socks5::Credentials credentials,
                 io::Duration association_limit = rt::kLookupStartLimit,
                 std::optional<options::ServerTls> tls = std::nullopt)
      : LeafAdapter(std::move(base)),
        credentials_(std::move(credentials)),
        association_limit_(association_limit),
        tls_(std::move(tls)) {}

  io::Task<OutboundResult<OutboundConnPtr>> dial_context(Metadata metadata) override;
  io::Task<OutboundResult<OutboundPacketConnPtr>> listen_packet_context(Metadata metadata) override;

 private:
  io::Task<OutboundResult<OutboundConnPtr>> dial_target(base::Result<base::Bytes> target);

  const options::ServerTls* server_tls() const { return tls_ ? &*tls_ : nullptr; }

  stream::socks5::Credentials credentials_;
  io::Duration association_limit_;
  std::optional<options::ServerTls> tls_;
};

// UDP as the entry says. With `tls` the entry's TLS client is built here,
// once.
base::Result<OutboundAdapterPtr> build_socks5(Socks5Option option, const options::BuildContext& ctx);

}  // namespace vexa::outbound::socks5

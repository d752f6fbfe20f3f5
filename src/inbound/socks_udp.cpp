/*
 * Feeds datagrams from admitted SOCKS5 clients to the tunnel and wraps the replies on their way
 * back. The relay makes one packet object per datagram, holding the client's address and a share
 * of the socket. A reply can therefore be sent after the receive loop has moved on.
 */
#include "inbound/socks_udp.hpp"

#include "base/wire.hpp"
#include "proto/socks/addr.hpp"
#include "proto/socks5.hpp"
#include "tunnel/udp_packet.hpp"

namespace vexa::inbound {

base::Result<> UdpInboundPacket::send(base::ConstByteSpan datagram) const {
  auto sent = socket_->try_write_to(datagram, client_);
  if (!sent) return base::fail(sent.error());
  return {};
}

namespace {

class SocksPacket final : public UdpInboundPacket {
 public:
  using UdpInboundPacket::UdpInboundPacket;
  base::Result<> write_back(base::ConstByteSpan reply, const base::SocketAddr& from) override {
    // RSV RSV FRAG, the source, the reply: written once, in place.
    base::Bytes dgram;
    // 3 header bytes and at most 19 of address: type 1, IPv6 16, port 2.
    dgram.reserve(3 + 19 + reply.size());
    base::WireWriter out(dgram);
    out.be16(0).u8(0);
    proto::socks::write_ip(out, from.ip, from.port);
    out.bytes(reply);
    return send(dgram);
  }
};

}  // namespace

io::Task<> socks_udp_relay(net::SharedNetPacketConn socket, ModifierList modifiers,
                           std::shared_ptr<tunnel::TunnelHandler> tunnel,
                           std::shared_ptr<UdpAssociations> associations) {
  const auto local = socket->local_addr();
  co_await receive_datagrams(socket, [&](base::ConstByteSpan dgram, const base::SocketAddr& client) {
    // Looked up for each datagram, so a host whose control connection has closed is refused from
    // its next one. The port is not compared.
    if (!associations->contains(client.ip)) return;
    auto decoded = proto::socks5::decode_udp_packet(dgram);
    if (!decoded) return;
    const auto& [dest, payload] = *decoded;
    auto md = for_inbound_packet(dest, client, local, constant::InboundType::Socks5, modifiers);
    tunnel->handle_udp(std::make_shared<SocksPacket>(base::Bytes(payload.begin(), payload.end()), client, socket), md);
  });
}

}  // namespace vexa::inbound

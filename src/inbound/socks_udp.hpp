// The UDP side of a `socks` or `mixed` listener: SOCKS5 UDP request
// datagrams become tunnel packets, and the tunnel's replies go back wrapped
// in the same header. Only hosts that hold a UDP ASSOCIATE control
// connection on the listener are served; anything else, and any datagram
// that does not decode, is dropped without a word.
#pragma once

#include <memory>

#include "inbound/metadata_build.hpp"
#include "inbound/socks_server.hpp"
#include "io/runtime.hpp"
#include "net/udp_conn.hpp"
#include "tunnel/engine.hpp"
#include "tunnel/udp_packet.hpp"

namespace vexa::inbound {

// Receive buffer of the UDP relays: one datagram at a time, into one buffer
// per listener that each payload is copied out of at its own size, so it
// takes the largest datagram whole.
inline constexpr std::size_t kUdpReceiveBuffer = 65535;

// One datagram received on a listener's UDP socket; replies go back to its
// sender through the same socket, in the form the kind's write_back makes.
class UdpInboundPacket : public tunnel::InboundPacket {
 public:
  UdpInboundPacket(base::Bytes payload, base::SocketAddr client, net::SharedNetPacketConn socket)
      : payload_(std::move(payload)), client_(client), socket_(std::move(socket)) {}
  base::ConstByteSpan data() const override { return payload_; }
  void release() override {}
  base::SocketAddr source_addr() const override { return client_; }

 protected:
  // Sends without waiting: a full socket fails the reply.
  base::Result<> send(base::ConstByteSpan datagram) const;

 private:
  base::Bytes payload_;
  base::SocketAddr client_;
  net::SharedNetPacketConn socket_;
};

// Hands every datagram of `socket` (a view valid during the call) and its
// sender to `on_datagram`, until a receive fails.
template <class OnDatagram>
io::Task<> receive_datagrams(net::SharedNetPacketConn socket, OnDatagram on_datagram) {
  base::Bytes buf(kUdpReceiveBuffer);
  for (;;) {
    auto r = co_await socket->read_from(buf);
    if (!r) co_return;
    on_datagram(base::ConstByteSpan(buf).first(r->first), r->second);
  }
}

// Runs until a receive fails or the task is aborted.
io::Task<> socks_udp_relay(net::SharedNetPacketConn socket, ModifierList modifiers,
                           std::shared_ptr<tunnel::TunnelHandler> tunnel,
                           std::shared_ptr<UdpAssociations> associations);

}  // namespace vexa::inbound

/*
 * Opens TCP connections through a SOCKS5 server. The destination is encoded as address bytes
 * first, so an unusable one fails before the server is dialled; then come the stream to the
 * server, the CONNECT handshake on it, and the wrapped connection. Packet requests are answered
 * with an error.
 */
#include "adapter/socks5.hpp"

#include "proto/socks5.hpp"

namespace vexa::adapter {

base::Result<base::Bytes> socks_addr_from_metadata(const Metadata& metadata) {
  if (!metadata.host.empty()) {
    // Never truncated: a shorter name would reach another host.
    if (metadata.host.size() > 255)
      return base::fail(base::BaseError::message("socks5: destination host name longer than 255 bytes"));
    // One length byte precedes the name, and the port follows with its high byte first:
    // "example.com" with port 443 gives the type, 11, the eleven characters, 0x01 and 0xBB.
    base::Bytes out{proto::socks5::kAtypDomain, static_cast<std::uint8_t>(metadata.host.size())};
    out.insert(out.end(), metadata.host.begin(), metadata.host.end());
    out.push_back(static_cast<std::uint8_t>(metadata.destination_port >> 8));
    out.push_back(static_cast<std::uint8_t>(metadata.destination_port & 0xff));
    return out;
  }
  if (!metadata.destination_ip) return base::fail(base::BaseError::message("socks5: no destination address"));
  return proto::socks5::parse_addr_to_socks_addr(base::SocketAddr{*metadata.destination_ip, metadata.destination_port});
}

io::Task<OutboundResult<io::StreamConnPtr>> Socks5Outbound::connect_server() {
  std::string network = "tcp";
  std::string address = base_.addr;
  auto stream = co_await base_.dialer->dial_context(std::move(network), std::move(address));
  if (!stream)
    co_return outbound_fail(base::BaseError::message(base_.addr + " connect error: " + stream.error()->message()));
  co_return std::move(*stream);
}

io::Task<OutboundResult<OutboundConnPtr>> Socks5Outbound::dial_context(Metadata metadata) {
  // Encoded at once and passed by value, so the coroutine needs nothing from metadata later.
  return dial_target(socks_addr_from_metadata(metadata));
}

io::Task<OutboundResult<OutboundConnPtr>> Socks5Outbound::dial_target(base::Result<base::Bytes> target) {
  if (!target) co_return outbound_fail(std::move(target.error()));
  auto conn = co_await connect_server();
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  // The handshake borrows the stream and the address bytes, both held in this frame; the stream is
  // moved on only after it succeeds.
  auto bound = co_await proto::socks5::client_handshake(**conn, *target, proto::socks5::kCmdConnect, credentials_);
  if (!bound) co_return outbound_fail(std::move(bound.error()));
  co_return ChainedConn::create(std::move(*conn), *this, base_.runtime);
}

io::Task<OutboundResult<OutboundPacketConnPtr>> Socks5Outbound::listen_packet_context(Metadata) {
  co_return outbound_fail(base::BaseError::message("socks5: udp association not built yet"));
}

}  // namespace vexa::adapter

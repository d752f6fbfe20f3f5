#include "outbound/ssr/ssr.hpp"

#include "base/wire.hpp"
#include "outbound/ssr/obfs.hpp"
#include "outbound/ssr/protocol_conn.hpp"
#include "outbound/ssr/stream_conn.hpp"
#include "outbound/ssr/udp_conn.hpp"
#include "rt/host_lookup.hpp"
#include "stream/stream_io.hpp"

namespace vexa::outbound::ssr {

namespace {

// The test against this runs before the increment: a stored id of 0xFF000000 still yields
// 0xFF000001, and the call after that draws anew.
constexpr std::uint32_t kConnectionIdLimit = 0xFF000000u;

}  // namespace

ShadowsocksROutbound::ShadowsocksROutbound(SsrSettings settings)
    : LeafAdapter(std::move(settings.base)), s_(std::move(settings)) {}

std::pair<std::array<std::uint8_t, 4>, std::uint32_t> ShadowsocksROutbound::next_connection_ids() {
  // Held until both ids are copied out, since a redraw changes them together; without it a
  // concurrent dial could pair an old client id with a new connection id.
  std::lock_guard lock(ids_mutex_);
  if (connection_id_ == 0 || connection_id_ > kConnectionIdLimit) {
    s_.rand->fill_bytes(client_id_);
    std::array<std::uint8_t, 4> drawn{};
    s_.rand->fill_bytes(drawn);
    // Keeping 24 bits puts the first id after a draw between 1 and 0x1000000: far below the limit,
    // and not 0, which marks ids not yet drawn.
    connection_id_ = base::wire::load_le32(drawn) & 0xFFFFFFu;
  }
  ++connection_id_;
  return {client_id_, connection_id_};
}

// The plugin's overhead is its own here: the obfuscation's is counted only
// when the entry is checked.
base::Result<proto::ssr::ProtocolPtr> ShadowsocksROutbound::new_protocol_plugin() const {
  proto::ssr::ProtocolBase base{.key = s_.key, .param = s_.protocol_param, .overhead = 0};
  auto plugin = proto::ssr::new_protocol(s_.protocol, base, *s_.rand);
  if (!plugin) return base::fail(base::BaseError::message(proto::ssr::protocol_not_supported(plugin.error())));
  return std::move(*plugin);
}

io::Task<OutboundResult<OutboundConnPtr>> ShadowsocksROutbound::dial_context(Metadata metadata) {
  // Both plugins and the destination bytes are made before dialing, so a refused plugin or a
  // destination that cannot be encoded opens no connection.
  auto obfs = new_obfs(s_.obfs, obfs_base(s_), *s_.rand);
  if (!obfs) co_return outbound_fail(std::move(obfs.error()));
  auto plugin = new_protocol_plugin();
  if (!plugin) co_return outbound_fail(std::move(plugin.error()));
  auto destination = base::SocksAddr::from_host_port(metadata.to_string(), metadata.destination_port).to_bytes();
  if (!destination) co_return outbound_fail(std::move(destination.error()));

  auto transport = co_await dial_server();
  if (!transport) co_return std::unexpected(std::move(transport.error()));
  io::StreamConnPtr disguised = std::move(*obfs->obfs).stream_conn(std::move(*transport), s_.rand, s_.clock);
  base::Bytes iv(s_.iv_len);
  s_.rand->fill_bytes(iv);
  // The cipher layer copies the IV, so the same bytes can be moved into the protocol plugin's ids
  // below.
  auto ciphered = new_ssr_stream_conn(std::move(disguised), s_.cipher, s_.key, iv);
  if (!ciphered) co_return outbound_fail(std::move(ciphered.error()));
  const auto [client_id, connection_id] = next_connection_ids();
  io::StreamConnPtr conn = wrap_protocol_stream(
      std::move(*plugin), std::move(*ciphered),
      proto::ssr::ConnectionIds{.iv = std::move(iv), .client_id = client_id, .connection_id = connection_id},
      ProtocolSources{.rand = s_.rand, .clock = s_.clock});
  // The destination is the first write: each layer's opening goes with it.
  if (auto sent = co_await stream::write_all(*conn, *destination); !sent)
    co_return outbound_fail(std::move(sent.error()));
  co_return ChainedConn::create(std::move(conn), *this, base_.runtime);
}

io::Task<OutboundResult<OutboundPacketConnPtr>> ShadowsocksROutbound::listen_packet_context(Metadata) {
  // The lookup runs on the lookup threads, never on this worker.
  auto found = co_await rt::HostLookup::system()->lookup(base_.addr);
  if (!found) co_return outbound_fail(base::BaseError::io(std::move(found.error())));
  if (found->empty())
    co_return outbound_fail(
        base::BaseError::message("ssr: listen_packet_context 解析 proxy 地址无候选: " + base_.addr));
  // Only the first address found is used. Unmapping turns an IPv4-mapped IPv6 address into plain
  // IPv4, so the family test below picks the matching local bind.
  const base::SocketAddr server{found->front().ip.unmap(), found->front().port};
  std::string network = "udp";
  std::string local = server.ip.is_v6() ? "[::]:0" : "";
  auto udp = co_await base_.dialer->listen_packet(std::move(network), std::move(local), server);
  if (!udp) co_return std::unexpected(std::move(udp.error()));
  auto datagrams =
      SsrUdpConn::create(std::shared_ptr<net::NetPacketConn>(std::move(*udp)), server, s_.cipher, s_.key, s_.rand);
  if (!datagrams) co_return outbound_fail(std::move(datagrams.error()));
  auto plugin = new_protocol_plugin();
  if (!plugin) co_return outbound_fail(std::move(plugin.error()));
  auto packets = std::make_shared<ProtocolPacketConn>(std::move(*datagrams), std::move(*plugin), s_.rand);
  co_return ChainedPacketConn::create(std::move(packets), resolve_host_policy(), *this, base_.runtime);
}

}  // namespace vexa::outbound::ssr

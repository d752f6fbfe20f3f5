#include "outbound/vless/vless.hpp"

#include "base/text.hpp"
#include "convert/random.hpp"
#include "h2/transport.hpp"
#include "outbound/vless/packet_conn.hpp"
#include "tls/stream/client_connect.hpp"

namespace vexa::outbound::vless {

using base::BaseError;

namespace {

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

std::uint64_t fnv1a(std::uint64_t hash, base::ConstByteSpan bytes) {
  for (const std::uint8_t b : bytes) {
    hash ^= b;
    hash *= kFnvPrime;
  }
  return hash;
}

// Headers of a plain WebSocket dial that brings no Host of its own.
proto::websocket::HeaderPairs random_host_headers(proto::websocket::HeaderPairs headers, rt::RuntimeRand& rand) {
  std::erase_if(headers, [](const auto& header) { return base::ascii_iequals(header.first, "host"); });
  headers.emplace_back("Host", convert::random_cdn_host(rand));
  convert::ensure_random_user_agent(headers, rand);
  return headers;
}

}  // namespace

proto::xudp::GlobalId xudp_global_id(const std::optional<base::IpAddr>& ip, std::uint16_t port) {
  proto::xudp::GlobalId id{};
  if (!ip || port == 0) return id;
  std::uint64_t hash = kFnvOffset;
  if (ip->is_v4()) hash = fnv1a(hash, ip->v4_bytes());
  else hash = fnv1a(hash, ip->v6_bytes());
  std::array<std::uint8_t, 2> be_port{};
  base::wire::store_be16(be_port, port);
  hash = fnv1a(hash, be_port);
  base::wire::store_be64(id, hash);
  return id;
}

BaseError VlessOutbound::connect_error(const BaseError& cause) const {
  return BaseError::message(base_.addr + " connect error: " + cause.message());
}

io::Task<base::Result<io::StreamConnPtr>> VlessOutbound::frame(io::StreamConnPtr stream) {
  if (const auto* ws = std::get_if<WsCarrier>(&parts_.carrier)) {
    stream::websocket::WsDialOptions options = ws->options;
    if (ws->random_host) options.headers = random_host_headers(std::move(options.headers), *parts_.rand);
    co_return co_await stream::websocket::dial(std::move(stream), std::move(options));
  }
  if (const auto* h2 = std::get_if<H2Carrier>(&parts_.carrier)) {
    const std::size_t index =
        h2->hosts.size() == 1
            ? 0
            : static_cast<std::size_t>(parts_.rand->intn(static_cast<std::int64_t>(h2->hosts.size())));
    co_return co_await h2::transport::dial(std::move(stream), h2->hosts[index], h2->path);
  }
  co_return stream;
}

io::Task<OutboundResult<io::StreamConnPtr>> VlessOutbound::dial_carrier() {
  if (const auto* gun = std::get_if<GunCarrier>(&parts_.carrier)) {
    auto stream = co_await gun->pool->dial();
    if (!stream) co_return outbound_fail(connect_error(stream.error()));
    co_return std::move(*stream);
  }
  if (const auto* xhttp = std::get_if<XhttpCarrier>(&parts_.carrier)) {
    auto stream = co_await dial_xhttp(*xhttp, base_.addr, parts_.rand);
    if (!stream) co_return outbound_fail(std::move(stream.error()));
    co_return std::move(*stream);
  }
  auto stream = co_await dial_server(parts_.tls ? &*parts_.tls : nullptr);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  auto framed = co_await frame(std::move(*stream));
  if (!framed) co_return outbound_fail(connect_error(framed.error()));
  co_return std::move(*framed);
}

io::Task<OutboundResult<std::unique_ptr<VlessConn>>> VlessOutbound::vless_dial(proto::vless::RequestTarget target) {
  auto carrier = co_await dial_carrier();
  if (!carrier) co_return std::unexpected(std::move(carrier.error()));
  auto conn = std::make_unique<VlessConn>(std::move(*carrier), parts_.id, parts_.addons, std::move(target));
  // The header goes out alone now, so that the first payload written later
  // goes straight to the carrier.
  if (auto sent = co_await conn->write({}); !sent) co_return outbound_fail(connect_error(sent.error()));
  co_return conn;
}

io::Task<OutboundResult<OutboundConnPtr>> VlessOutbound::dial_context(Metadata metadata) {
  auto target = proto::vless::make_target(metadata.host, metadata.destination_ip, metadata.destination_port,
                                          metadata.network == constant::NetworkKind::Udp, false);
  if (!target) co_return outbound_fail(std::move(target.error()));
  auto conn = co_await vless_dial(std::move(*target));
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  co_return ChainedConn::create(std::move(*conn), *this, base_.runtime);
}

io::Task<OutboundResult<OutboundPacketConnPtr>> VlessOutbound::listen_packet_context(Metadata metadata) {
  if (!metadata.destination_ip) {
    co_return outbound_fail(BaseError::message(
        "vless udp: metadata dst_ip unresolved (can't capture r_addr; resolver injection deferred [L-RESOLVE-MUT])"));
  }
  const base::SocksAddr remote = base::SocksAddr::from_ip(*metadata.destination_ip, metadata.destination_port);
  // Every header of the session names the IP, not the host.
  const bool xudp = parts_.udp_form == UdpForm::Xudp;
  auto target = proto::vless::make_target({}, metadata.destination_ip, metadata.destination_port, true, xudp);
  if (!target) co_return outbound_fail(std::move(target.error()));
  auto dialled = co_await vless_dial(std::move(*target));
  if (!dialled) co_return std::unexpected(std::move(dialled.error()));
  std::shared_ptr<VlessConn> conn(std::move(*dialled));
  io::SharedPacketConn packets;
  switch (parts_.udp_form) {
    case UdpForm::Xudp:
      packets = std::make_shared<VlessXudpPacketConn>(std::move(conn), remote,
                                                      xudp_global_id(metadata.source_ip, metadata.source_port));
      break;
    case UdpForm::PacketAddr:
      packets = std::make_shared<VlessPacketConn>(std::move(conn), remote, DatagramForm::PacketAddr);
      break;
    case UdpForm::Plain:
      packets = std::make_shared<VlessPacketConn>(std::move(conn), remote, DatagramForm::Plain);
      break;
  }
  co_return ChainedPacketConn::create(std::move(packets), resolve_host_policy(), *this, base_.runtime);
}

}  // namespace vexa::outbound::vless

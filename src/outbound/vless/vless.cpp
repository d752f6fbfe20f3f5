/*
 * Opens the outbound's connections: a stream for dial_context, a datagram session for
 * listen_packet_context. Each first builds the request target, then takes one of two paths.
 * Without Vision, dial_carrier brings up the configured carrier and vless_dial sends the VLESS
 * header over it; with Vision, vision_dial starts from a bare server connection and hands the TLS
 * settings and the encoded header to vision_connect. The result is wrapped in a chained connection
 * tied to this outbound and its runtime.
 */
#include "outbound/vless/vless.hpp"

#include "base/text.hpp"
#include "convert/random.hpp"
#include "h2/transport.hpp"
#include "outbound/vision/vision_packet_conn.hpp"
#include "outbound/vless/packet_conn.hpp"
#include "outbound/vmess/client.hpp"
#include "outbound/vmess/packet_conn.hpp"
#include "tls/stream/client_connect.hpp"

namespace vexa::outbound::vless {

using base::BaseError;

namespace {

// Headers of a plain WebSocket dial that brings no Host of its own.
proto::websocket::HeaderPairs random_host_headers(proto::websocket::HeaderPairs headers, rt::RuntimeRand& rand) {
  // Header names are case-insensitive, so "host" and "HOST" both go; otherwise the request could
  // carry two Host headers.
  std::erase_if(headers, [](const auto& header) { return base::ascii_iequals(header.first, "host"); });
  headers.emplace_back("Host", convert::random_cdn_host(rand));
  convert::ensure_random_user_agent(headers, rand);
  return headers;
}

}  // namespace

// Puts the server address in front of the cause, as in "example.com:443 connect error: timed out".
BaseError VlessOutbound::connect_error(const BaseError& cause) const {
  return BaseError::message(base_.addr + " connect error: " + cause.message());
}

io::Task<base::Result<io::StreamConnPtr>> VlessOutbound::frame(io::StreamConnPtr stream) {
  if (const auto* ws = std::get_if<WsCarrier>(&parts_.carrier)) {
    // A copy, because the dial consumes its options and the carrier's own must serve the next
    // connection; a random Host is thus drawn anew for each dial.
    stream::websocket::WsDialOptions options = ws->options;
    if (ws->random_host) options.headers = random_host_headers(std::move(options.headers), *parts_.rand);
    co_return co_await stream::websocket::dial(std::move(stream), std::move(options));
  }
  if (const auto* h2 = std::get_if<H2Carrier>(&parts_.carrier)) {
    // A single host needs no random draw. With three, intn(3) gives 0, 1 or 2. The list must not
    // be empty, since there would be no element to take.
    const std::size_t index =
        h2->hosts.size() == 1
            ? 0
            : static_cast<std::size_t>(parts_.rand->intn(static_cast<std::int64_t>(h2->hosts.size())));
    co_return co_await h2::transport::dial(std::move(stream), h2->hosts[index], h2->path);
  }
  // The other carriers add no framing here; gRPC and XHTTP have already returned from dial_carrier
  // and do not get this far.
  co_return stream;
}

// The gRPC pool and XHTTP make their own connections, so they branch off before dial_server; what
// remains is a server connection, with TLS if set, then the WebSocket or HTTP/2 layer on top of
// it.
io::Task<OutboundResult<io::StreamConnPtr>> VlessOutbound::dial_carrier() {
  if (const auto* gun = std::get_if<GunCarrier>(&parts_.carrier)) {
    auto stream = co_await gun->pool->dial();
    if (!stream) co_return outbound_fail(connect_error(stream.error()));
    co_return std::move(*stream);
  }
  if (const auto* xhttp = std::get_if<XhttpCarrier>(&parts_.carrier)) {
    auto stream = co_await dial_xhttp(*xhttp, base_.addr, parts_.rand);
    // dial_xhttp was given the server address, so its error is passed on without connect_error's
    // prefix.
    if (!stream) co_return outbound_fail(std::move(stream.error()));
    co_return std::move(*stream);
  }
  // The pointer refers to this outbound's own settings, which must outlive the dial; null means a
  // connection without TLS.
  auto stream = co_await dial_server(parts_.tls ? &*parts_.tls : nullptr);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  auto framed = co_await frame(std::move(*stream));
  if (!framed) co_return outbound_fail(connect_error(framed.error()));
  co_return std::move(*framed);
}

io::Task<OutboundResult<std::unique_ptr<VlessConn>>> VlessOutbound::vless_dial(proto::vless::RequestTarget target) {
  auto carrier = co_await dial_carrier();
  if (!carrier) co_return std::unexpected(std::move(carrier.error()));
  // The id and addons are the same for every connection of this outbound; only the target differs.
  auto conn = std::make_unique<VlessConn>(std::move(*carrier), parts_.id, parts_.addons, std::move(target));
  // The header goes out alone now, so that the first payload written later
  // goes straight to the carrier.
  if (auto sent = co_await conn->write({}); !sent) co_return outbound_fail(connect_error(sent.error()));
  co_return conn;
}

io::Task<OutboundResult<std::unique_ptr<vision::VisionConn>>> VlessOutbound::vision_dial(
    proto::vless::RequestTarget target) {
  // The constructor allows the flow only with TLS.
  if (!parts_.tls) co_return outbound_fail(BaseError::message("vision → tls=true → config=Some（new_vless 不变式）"));
  // No TLS is asked for here, although the flow requires it: vision_connect receives the raw
  // connection together with the TLS configuration and server name, and a handshake made here
  // would leave it a second one to do.
  auto tcp = co_await dial_server();
  if (!tcp) co_return std::unexpected(std::move(tcp.error()));
  // The header is encoded with an empty payload and travels in the setup, so no VlessConn is
  // involved on this path.
  vision::VisionSetup setup{.user_id = parts_.id,
                            .request_header = proto::vless::encode_request_header(parts_.id, parts_.addons, target, {}),
                            .rand = parts_.rand};
  auto conn = co_await vision::vision_connect(std::move(*tcp), parts_.tls->config, parts_.tls->server_name,
                                              std::move(setup), base_.addr);
  if (!conn) co_return outbound_fail(std::move(conn.error()));
  co_return std::move(*conn);
}

io::Task<OutboundResult<OutboundConnPtr>> VlessOutbound::dial_context(Metadata metadata) {
  // Built before anything is dialled, so a target that cannot be encoded costs no connection. The
  // last argument is the XUDP flag, which this call leaves off even for UDP.
  auto target = proto::vless::make_target(metadata.host, metadata.destination_ip, metadata.destination_port,
                                          metadata.network == constant::NetworkKind::Udp, false);
  if (!target) co_return outbound_fail(std::move(target.error()));
  if (parts_.vision) {
    auto conn = co_await vision_dial(std::move(*target));
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    co_return ChainedConn::create(std::move(*conn), *this, base_.runtime);
  }
  auto conn = co_await vless_dial(std::move(*target));
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  co_return ChainedConn::create(std::move(*conn), *this, base_.runtime);
}

io::Task<OutboundResult<OutboundPacketConnPtr>> VlessOutbound::listen_packet_context(Metadata metadata) {
  // Checked before dialling: the session's packet connection needs an IP as its remote address,
  // and a host name alone cannot give one.
  if (!metadata.destination_ip) {
    co_return outbound_fail(BaseError::message(
        "vless udp: metadata dst_ip unresolved (can't capture r_addr; resolver injection deferred [L-RESOLVE-MUT])"));
  }
  const base::SocksAddr remote = base::SocksAddr::from_ip(*metadata.destination_ip, metadata.destination_port);
  if (parts_.vision) {
    // A Vision stream carries one destination's datagrams; XUDP is not used.
    auto target = proto::vless::make_target({}, metadata.destination_ip, metadata.destination_port, true, false);
    if (!target) co_return outbound_fail(std::move(target.error()));
    auto dialled = co_await vision_dial(std::move(*target));
    if (!dialled) co_return std::unexpected(std::move(dialled.error()));
    // The packet connection takes shared ownership of the stream, which therefore lives as long as
    // the session does.
    io::SharedPacketConn packets =
        std::make_shared<vision::VisionPacketConn>(std::shared_ptr<vision::VisionConn>(std::move(*dialled)), remote);
    co_return ChainedPacketConn::create(std::move(packets), resolve_host_policy(), *this, base_.runtime);
  }
  // Every header of the session names the IP, not the host.
  const bool xudp = parts_.udp_form == UdpForm::Xudp;
  // The flag in the header and the wrapper chosen in the switch below come from the same udp_form
  // and must stay in step, or the two ends would disagree on how datagrams are framed.
  auto target = proto::vless::make_target({}, metadata.destination_ip, metadata.destination_port, true, xudp);
  if (!target) co_return outbound_fail(std::move(target.error()));
  auto dialled = co_await vless_dial(std::move(*target));
  if (!dialled) co_return std::unexpected(std::move(dialled.error()));
  std::shared_ptr<VlessConn> conn(std::move(*dialled));
  io::SharedPacketConn packets;
  // There is no default case: a new form needs its own branch, or packets would still be null when
  // it is wrapped below.
  switch (parts_.udp_form) {
    case UdpForm::Xudp:
      // Reads through the VLESS stream take its response off first.
      packets = std::make_shared<vmess::XudpPacketConn>(io::SharedStreamConn(std::move(conn)), remote,
                                                        vmess::xudp_global_id(metadata), "vless");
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

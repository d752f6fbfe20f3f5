/*
 * Opens the outbound's streams and UDP sessions. Both entry points build a ClientRequest and pass
 * it to dial_stream, which gets a connected carrier from dial_carrier and opens the VMess client
 * over it. The resulting stream is wrapped directly for TCP, or first in a plain or XUDP packet
 * connection for a UDP session. Settings come from `road_`, which is only read here.
 */
#include "outbound/vmess/vmess.hpp"

#include "h2/transport.hpp"
#include "outbound/conn.hpp"
#include "outbound/vmess/packet_conn.hpp"
#include "tls/stream/client_connect.hpp"

namespace vexa::outbound::vmess {

namespace vm = proto::vmess;
using base::BaseError;

io::Task<OutboundResult<io::StreamConnPtr>> VmessOutbound::dial_carrier() {
  // The pool comes first and returns early, because it dials its own connections: the TLS,
  // WebSocket and HTTP/2 steps below must not be applied on top.
  if (road_.gun) {
    auto stream = co_await road_.gun->dial();
    if (!stream)
      co_return outbound_fail(BaseError::message(base_.addr + " connect error: " + stream.error().message()));
    co_return std::move(*stream);
  }
  auto stream = co_await dial_server(road_.tls ? &*road_.tls : nullptr);
  if (!stream) co_return stream;
  // WebSocket is tried before HTTP/2 and returns, so at most one framing is laid over the stream.
  if (road_.ws) {
    auto ws = co_await stream::websocket::dial(std::move(*stream), *road_.ws);
    if (!ws) co_return outbound_fail(BaseError::message(base_.addr + " connect error: " + ws.error().message()));
    co_return std::move(*ws);
  }
  if (road_.h2) {
    const auto& hosts = road_.h2->hosts;
    // A lone host needs no random draw; with three, the index is drawn with 3 as the bound. An
    // empty list would leave no valid index, hence the rule on H2Carrier.
    const std::size_t pick =
        hosts.size() == 1 ? 0 : static_cast<std::size_t>(road_.rand->intn(static_cast<std::int64_t>(hosts.size())));
    auto h2 = co_await h2::transport::dial(std::move(*stream), hosts[pick], road_.h2->path);
    if (!h2) co_return outbound_fail(BaseError::message(base_.addr + " connect error: " + h2.error().message()));
    co_return std::move(*h2);
  }
  co_return stream;
}

io::Task<OutboundResult<std::unique_ptr<VmessConn>>> VmessOutbound::dial_stream(ClientRequest request) {
  auto carrier = co_await dial_carrier();
  // Passed on unchanged, as it is already an outbound error; only the failure of the VMess opening
  // gets the server address put in front.
  if (!carrier) co_return std::unexpected(std::move(carrier.error()));
  auto conn = co_await open_client(std::move(*carrier), request, *road_.rand, *road_.clock);
  if (!conn) co_return outbound_fail(BaseError::message(base_.addr + " connect error: " + conn.error().message()));
  co_return std::move(*conn);
}

io::Task<OutboundResult<OutboundConnPtr>> VmessOutbound::dial_context(Metadata metadata) {
  auto target = request_target(metadata);
  if (!target) co_return outbound_fail(std::move(target.error()));
  ClientRequest request{
      .key = road_.key,
      .security = road_.security,
      .command = metadata.network == constant::NetworkKind::Udp ? vm::Command::Udp : vm::Command::Tcp,
      .target = std::move(*target),
  };
  auto conn = co_await dial_stream(std::move(request));
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  co_return ChainedConn::create(io::StreamConnPtr(std::move(*conn)), *this, base_.runtime);
}

io::Task<OutboundResult<OutboundPacketConnPtr>> VmessOutbound::listen_packet_context(Metadata metadata) {
  // A session needs the peer's IP up front: it becomes `remote`, the source reported for plain
  // replies and the address plain writes are compared with.
  if (!metadata.destination_ip) {
    co_return outbound_fail(BaseError::message(
        "vmess udp: metadata dst_ip unresolved (can't capture r_addr; resolver injection deferred [L-RESOLVE-MUT])"));
  }
  const base::SocksAddr remote = base::SocksAddr::from_ip(*metadata.destination_ip, metadata.destination_port);
  ClientRequest request{.key = road_.key, .security = road_.security};
  // The Mux request is left without a target, since each XUDP frame names its own peer.
  if (road_.xudp) {
    request.command = vm::Command::Mux;
  } else {
    // With the host cleared on a copy, the request can only name the IP, the same address `remote`
    // holds.
    Metadata by_ip = metadata;
    by_ip.host.clear();
    auto target = request_target(by_ip);
    if (!target) co_return outbound_fail(std::move(target.error()));
    request.command = vm::Command::Udp;
    request.target = std::move(*target);
    // Set for the plain form alone, whose reader takes each read as one datagram. XUDP finds its
    // frame bounds itself and can be cut anywhere.
    request.chunks_apart = true;
  }
  auto conn = co_await dial_stream(std::move(request));
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  // The room in a chunk depends on whether the body is encrypted; only the plain form uses this
  // limit.
  const std::size_t max_datagram = road_.security == vm::Security::None ? vm::kMaxPlainPiece : vm::kMaxAeadPiece;
  io::SharedStreamConn shared(std::move(*conn));
  io::SharedPacketConn packets;
  if (road_.xudp) {
    packets = std::make_shared<XudpPacketConn>(std::move(shared), remote, xudp_global_id(metadata), "vmess");
  } else {
    packets = std::make_shared<VmessPacketConn>(std::move(shared), remote, max_datagram);
  }
  co_return ChainedPacketConn::create(std::move(packets), resolve_host_policy(), *this, base_.runtime);
}

}  // namespace vexa::outbound::vmess

// The VLESS outbound: every dial opens a carrier to the server (TCP, TLS
// over it, then WebSocket or HTTP/2 framing, or a stream of the gRPC
// pool), sends the request header alone and hands back the VLESS stream;
// UDP sessions ride one such stream each, in the plain, packetaddr or XUDP
// framing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/error.hpp"
#include "h2/gun/pool.hpp"
#include "io/conn.hpp"
#include "outbound/conn.hpp"
#include "outbound/leaf.hpp"
#include "outbound/options/grpc.hpp"
#include "outbound/options/server_tls.hpp"
#include "outbound/vision/vision_conn.hpp"
#include "outbound/vless/conn.hpp"
#include "outbound/vless/xhttp_carrier.hpp"
#include "proto/vless/header.hpp"
#include "rt/rand.hpp"
#include "stream/websocket/client.hpp"

namespace vexa::outbound::vless {

// The WebSocket framing; with `random_host` (no TLS and no Host header of
// the entry's own) each dial sends a made-up CDN host and a browser
// User-Agent instead.
struct WsCarrier {
  stream::websocket::WsDialOptions options;
  bool random_host = false;
};
struct H2Carrier {
  std::vector<std::string> hosts;  // never empty
  std::string path;
};
struct GunCarrier {
  std::shared_ptr<h2::gun::Pool> pool;
};
// The framing over the TCP (or TLS) connection, or the pool that supplies
// the whole carrier (gRPC), or XHTTP, which opens its own connections.
// Further carriers join this list.
using Carrier = std::variant<std::monostate, WsCarrier, H2Carrier, GunCarrier, XhttpCarrier>;

enum class UdpForm : std::uint8_t { Plain, PacketAddr, Xudp };

struct VlessParts {
  proto::vless::UserId id = {};
  base::Bytes addons = {};
  std::optional<options::ServerTls> tls = {};
  Carrier carrier = {};
  UdpForm udp_form = UdpForm::Plain;
  rt::RuntimeRandPtr rand = {};
  // The flow "xtls-rprx-vision": TCP and UDP go through a Vision
  // connection over its own TLS 1.3 client (`tls` is then set).
  bool vision = false;
};

class VlessOutbound final : public LeafAdapter {
 public:
  VlessOutbound(AdapterBase base, VlessParts parts) : LeafAdapter(std::move(base)), parts_(std::move(parts)) {}

  bool support_uot() const override { return true; }

  io::Task<OutboundResult<OutboundConnPtr>> dial_context(Metadata metadata) override;
  io::Task<OutboundResult<OutboundPacketConnPtr>> listen_packet_context(Metadata metadata) override;

  // The carrier with the request header written on it.
  io::Task<OutboundResult<std::unique_ptr<VlessConn>>> vless_dial(proto::vless::RequestTarget target);
  // TCP to the server, the outer TLS 1.3 handshake, the request header and
  // the first frame written.
  io::Task<OutboundResult<std::unique_ptr<vision::VisionConn>>> vision_dial(proto::vless::RequestTarget target);

 private:
  io::Task<OutboundResult<io::StreamConnPtr>> dial_carrier();
  io::Task<base::Result<io::StreamConnPtr>> frame(io::StreamConnPtr stream);
  base::BaseError connect_error(const base::BaseError& cause) const;

  VlessParts parts_;
};

}  // namespace vexa::outbound::vless

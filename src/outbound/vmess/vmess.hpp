// The VMess outbound: each dial opens the carrier (a gRPC stream of the
// pool, or TCP, TLS, then WebSocket or HTTP/2 framing), writes the sealed
// request header and hands
// back the chunk stream; a UDP session is one such stream, plain or XUDP.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "h2/gun/pool.hpp"
#include "outbound/leaf.hpp"
#include "outbound/options/server_tls.hpp"
#include "outbound/vmess/client.hpp"
#include "stream/websocket/client.hpp"

namespace vexa::outbound::vmess {

struct H2Carrier {
  std::vector<std::string> hosts;  // never empty
  std::string path;
};

struct VmessRoad {
  proto::vmess::CommandKey key = {};
  proto::vmess::Security security = proto::vmess::Security::Chacha20Poly1305;
  bool xudp = false;
  std::optional<options::ServerTls> tls = {};
  std::optional<stream::websocket::WsDialOptions> ws = {};
  std::optional<H2Carrier> h2 = {};
  // The gRPC carrier: streams on the pool's connections, which it dials
  // itself (the TLS above is then its own).
  std::shared_ptr<h2::gun::Pool> gun = {};
  rt::RuntimeRandPtr rand = {};
  std::shared_ptr<const base::WallClock> clock = {};
};

class VmessOutbound final : public LeafAdapter {
 public:
  VmessOutbound(AdapterBase base, VmessRoad road) : LeafAdapter(std::move(base)), road_(std::move(road)) {}

  io::Task<OutboundResult<OutboundConnPtr>> dial_context(Metadata metadata) override;
  io::Task<OutboundResult<OutboundPacketConnPtr>> listen_packet_context(Metadata metadata) override;

 private:
  // The carrier and the request header over it.
  io::Task<OutboundResult<std::unique_ptr<VmessConn>>> dial_stream(ClientRequest request);
  io::Task<OutboundResult<io::StreamConnPtr>> dial_carrier();

  VmessRoad road_;
};

}  // namespace vexa::outbound::vmess

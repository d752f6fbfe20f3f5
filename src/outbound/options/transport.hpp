// What the stream protocols (VMess, VLESS, Trojan) do with their transport
// blocks when the outbound is built: the WebSocket block is copied as it is,
// the HTTP/2 block must name a host, and gRPC gets the shared connection
// pool of the outbound with the function that dials its connections.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "outbound/options/build_context.hpp"
#include "outbound/options/grpc.hpp"
#include "outbound/options/ws.hpp"

namespace vexa::outbound::options {

// The WebSocket block, or its empty value when none is written, and the
// host text the protocol hands the transport with it.
struct WsTransportSettings {
  WsOptionsDto options = {};
  std::string host = {};
};
WsTransportSettings ws_transport(std::optional<WsOptionsDto> block, std::string_view host);

// The HTTP/2 block, which must name at least one host:
// "<prefix>: network=h2 requires non-empty h2-opts.host (...)" otherwise.
base::Result<Http2OptionsDto> check_h2_opts(std::string_view prefix, std::optional<Http2OptionsDto> block);

// What the pool's dial function needs beside the gRPC block.
struct GunDial {
  std::string addr = {};  // "host:port" of the server
  bool tls = false;
  std::string server_name = {};  // the TLS server name; empty without TLS
  std::string host = {};         // the host the requests name
  bool reality = false;          // REALITY resolved, also where TLS is off
};

struct GunConnectorSettings {
  GunDial dial = {};
  std::string service_name = {};
  std::string user_agent = {};
  std::int64_t ping_interval = 0;
};

// The pool's limits as the pool is given them: with all three 0 the pool
// still gets one connection.
struct GunPoolLimits {
  std::int64_t max_connections = 0;
  std::int64_t min_streams = 0;
  std::int64_t max_streams = 0;
  bool operator==(const GunPoolLimits&) const = default;
};
GunPoolLimits gun_pool_limits(const GrpcOptionsDto& block);

struct GunTransportSettings {
  GunConnectorSettings connector = {};
  GunPoolLimits limits = {};
};

// The pool of one outbound, from the gRPC block (its absent value when none
// is written) and the dial settings, once the TLS client and server name
// are known.
base::Result<GunTransportSettings> build_gun_transport(const std::optional<GrpcOptionsDto>& block, GunDial dial,
                                                       const BuildContext& ctx);

}  // namespace vexa::outbound::options

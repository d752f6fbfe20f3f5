/*
 * Turns the optional transport blocks of an outbound into settings the transports can use without
 * asking again whether a block was written. WebSocket and gRPC fall back to a default block, while
 * HTTP/2 refuses a missing one.
 */
#include "outbound/options/transport.hpp"

#include <utility>

#include "outbound/options/facility_step.hpp"

namespace vexa::outbound::options {

WsTransportSettings ws_transport(std::optional<WsOptionsDto> block, std::string_view host) {
  return WsTransportSettings{.options = std::move(block).value_or(WsOptionsDto{}), .host = std::string(host)};
}

base::Result<Http2OptionsDto> check_h2_opts(std::string_view prefix, std::optional<Http2OptionsDto> block) {
  // The missing block has to be tested first, since reading `host` through an empty optional is
  // undefined.
  if (!block || block->host.empty()) {
    return base::fail(base::BaseError::message(
        std::string(prefix) +
        ": network=h2 requires non-empty h2-opts.host (a host is drawn at random from the list for each "
        "connection, and an empty list has none to draw; [L-H2-EMPTY-HOST-REJECT])"));
  }
  return std::move(*block);
}

GunPoolLimits gun_pool_limits(const GrpcOptionsDto& block) {
  GunPoolLimits limits{
      .max_connections = block.max_connections, .min_streams = block.min_streams, .max_streams = block.max_streams};
  // Applies when all three are 0: {0, 0, 0} becomes {1, 0, 0}, while {0, 4, 0} stays as written,
  // with max_connections still 0.
  if (limits == GunPoolLimits{}) limits.max_connections = 1;
  return limits;
}

base::Result<GunTransportSettings> build_gun_transport(const std::optional<GrpcOptionsDto>& block, GunDial dial,
                                                       const BuildContext&) {
  // The two branches yield a temporary, a copy of the block or a default one, and the reference
  // keeps it alive to the end of the function.
  const GrpcOptionsDto& grpc = block ? *block : GrpcOptionsDto{};
  GunTransportSettings out{.connector = {.dial = std::move(dial),
                                         .service_name = grpc.grpc_service_name,
                                         .user_agent = grpc.grpc_user_agent,
                                         .ping_interval = grpc.ping_interval},
                           .limits = gun_pool_limits(grpc)};
  return out;
}

}  // namespace vexa::outbound::options

/*
 * Decodes the gRPC and HTTP/2 transport blocks, each through its own table from key to member. The
 * two reads share no state and follow the same path: build the table on first use, then apply it
 * to the node.
 */
#include "outbound/options/grpc.hpp"

#include "config/option_record.hpp"

namespace vexa::config {

using outbound::options::GrpcOptionsDto;
using outbound::options::Http2OptionsDto;

Decoded<GrpcOptionsDto> Decode<GrpcOptionsDto>::read(const Node& node, const DecodeContext& ctx) {
  // None of these keys is required, so an omitted number stays 0 and cannot be told apart from a
  // written 0. A new setting needs both a member in the struct and a line here.
  static const OptionFields<GrpcOptionsDto> fields = OptionFields<GrpcOptionsDto>("GrpcOptionsDto")
                                                         .field("grpc-service-name", &GrpcOptionsDto::grpc_service_name)
                                                         .field("grpc-user-agent", &GrpcOptionsDto::grpc_user_agent)
                                                         .field("ping-interval", &GrpcOptionsDto::ping_interval)
                                                         .field("max-connections", &GrpcOptionsDto::max_connections)
                                                         .field("min-streams", &GrpcOptionsDto::min_streams)
                                                         .field("max-streams", &GrpcOptionsDto::max_streams);
  return fields.read(node, ctx);
}

Decoded<Http2OptionsDto> Decode<Http2OptionsDto>::read(const Node& node, const DecodeContext& ctx) {
  // `host` is a list while `path` is a single text; omitted, they stay an empty list and an empty
  // string.
  static const OptionFields<Http2OptionsDto> fields = OptionFields<Http2OptionsDto>("Http2OptionsDto")
                                                          .field("host", &Http2OptionsDto::host)
                                                          .field("path", &Http2OptionsDto::path);
  return fields.read(node, ctx);
}

}  // namespace vexa::config

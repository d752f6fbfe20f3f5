#include "outbound/options/grpc.hpp"

#include "config/weak.hpp"
#include "outbound/options/block.hpp"

namespace vexa::config {

using outbound::options::GrpcOptionsDto;
using outbound::options::Http2OptionsDto;

Decoded<GrpcOptionsDto> Decode<GrpcOptionsDto>::read(const Node& node, const DecodeContext& ctx) {
  static const Fields<GrpcOptionsDto> fields =
      Fields<GrpcOptionsDto>("GrpcOptionsDto")
          .field("grpc-service-name", &GrpcOptionsDto::grpc_service_name, &weak::decode_text)
          .field("grpc-user-agent", &GrpcOptionsDto::grpc_user_agent, &weak::decode_text)
          .field("ping-interval", &GrpcOptionsDto::ping_interval, &weak::decode_i64)
          .field("max-connections", &GrpcOptionsDto::max_connections, &weak::decode_i64)
          .field("min-streams", &GrpcOptionsDto::min_streams, &weak::decode_i64)
          .field("max-streams", &GrpcOptionsDto::max_streams, &weak::decode_i64);
  return outbound::options::read_block(fields, node, ctx);
}

Decoded<Http2OptionsDto> Decode<Http2OptionsDto>::read(const Node& node, const DecodeContext& ctx) {
  static const Fields<Http2OptionsDto> fields = Fields<Http2OptionsDto>("Http2OptionsDto")
                                                     .field("host", &Http2OptionsDto::host, &weak::decode_string_list)
                                                     .field("path", &Http2OptionsDto::path, &weak::decode_text);
  return outbound::options::read_block(fields, node, ctx);
}

}  // namespace vexa::config

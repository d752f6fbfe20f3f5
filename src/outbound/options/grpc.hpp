// The `grpc-opts` and `h2-opts` blocks of the stream protocols: the gRPC
// transport with its connection pool, and plain HTTP/2, as written. The
// numbers are kept as read, signs and all; the pool decides what they mean.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/decode.hpp"

namespace vexa::outbound::options {

struct GrpcOptionsDto {
  std::string grpc_service_name = {};
  std::string grpc_user_agent = {};
  std::int64_t ping_interval = 0;
  std::int64_t max_connections = 0;
  std::int64_t min_streams = 0;
  std::int64_t max_streams = 0;

  bool operator==(const GrpcOptionsDto&) const = default;
};

struct Http2OptionsDto {
  std::vector<std::string> host = {};
  std::string path = {};

  bool operator==(const Http2OptionsDto&) const = default;
};

}  // namespace vexa::outbound::options

template <>
struct vexa::config::Decode<vexa::outbound::options::GrpcOptionsDto> {
  static Decoded<vexa::outbound::options::GrpcOptionsDto> read(const Node& n, const DecodeContext& c);
};
template <>
struct vexa::config::Decode<vexa::outbound::options::Http2OptionsDto> {
  static Decoded<vexa::outbound::options::Http2OptionsDto> read(const Node& n, const DecodeContext& c);
};

// The record of a `type: http` entry.
#pragma once

#include <cstdint>
#include <string>

#include "config/decode.hpp"
#include "outbound/options/proxy_server.hpp"
#include "proto/http1/headers.hpp"

namespace vexa::outbound::http {

struct HttpOption : options::ProxyServerOption {
  std::string sni = {};
  // In entry order, names as written: they reach the server as they are.
  proto::http1::HeaderList headers = {};
};

// The `headers` of an entry read before its keys are normalised, so that the
// names keep their spelling: the first key that normalises to "headers"
// counts; null or absent gives none.
config::Decoded<proto::http1::HeaderList> read_headers_as_written(const config::Node& entry,
                                                                  const config::DecodeContext& ctx);

// The whole entry: its headers as written, then the record.
config::Decoded<HttpOption> decode_http_entry(const config::Node& entry, const config::DecodeContext& ctx);

}  // namespace vexa::outbound::http

template <>
struct vexa::config::Decode<vexa::outbound::http::HttpOption> {
  static Decoded<vexa::outbound::http::HttpOption> read(const Node& n, const DecodeContext& c);
};

// The record of a `type: trusttunnel` entry: what the user wrote, unchecked;
// the three pool numbers left out are 0 and the constructor gives them
// their meaning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/decode.hpp"
#include "outbound/options/basic_option.hpp"
#include "outbound/options/ech.hpp"

namespace vexa::outbound::trusttunnel {

struct TrustTunnelOption {
  std::string name = {};
  std::string server = {};
  std::uint16_t port = 0;
  std::string username = {};
  std::string password = {};
  std::optional<std::vector<std::string>> alpn = {};
  std::string sni = {};
  bool skip_cert_verify = false;
  std::string fingerprint = {};
  std::string certificate = {};
  std::string private_key = {};
  std::string client_fingerprint = {};
  std::optional<options::EchOptionsDto> ech_opts = {};
  bool udp = false;
  bool quic = false;
  std::int64_t max_connections = 0;
  std::int64_t min_streams = 0;
  std::int64_t max_streams = 0;
  options::BasicOption basic = {};
};

}  // namespace vexa::outbound::trusttunnel

template <>
struct vexa::config::Decode<vexa::outbound::trusttunnel::TrustTunnelOption> {
  static Decoded<vexa::outbound::trusttunnel::TrustTunnelOption> read(const Node& n, const DecodeContext& c);
};

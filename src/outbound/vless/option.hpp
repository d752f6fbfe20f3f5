// The record of a `type: vless` entry, as written: nothing in it is judged
// yet; build_vless decides which combinations it takes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/decode.hpp"
#include "outbound/options/basic_option.hpp"
#include "outbound/options/ech.hpp"
#include "outbound/options/grpc.hpp"
#include "outbound/options/reality.hpp"
#include "outbound/options/ws.hpp"
#include "outbound/options/xhttp.hpp"

namespace vexa::outbound::vless {

struct VlessOption {
  std::string name = {};
  std::string server = {};
  std::uint16_t port = 0;
  std::string uuid = {};  // the user id; any text, a UUID or a name for one
  std::string flow = {};  // "xtls-rprx-vision", or shorter texts that mean nothing
  bool tls = false;
  std::optional<std::vector<std::string>> alpn = {};  // an empty list is written, and kept
  bool udp = false;
  bool packet_addr = false;
  bool xudp = false;
  std::string packet_encoding = {};
  std::string encryption = {};  // "" and "none" are none
  std::string network = {};     // the carrier: "", "tcp", "ws", "grpc", "h2", "xhttp"
  std::optional<options::EchOptionsDto> ech_opts = {};
  std::optional<options::RealityOptionsDto> reality_opts = {};
  // Only whether the block was written: no VLESS carrier reads it.
  bool http_opts = false;
  std::optional<options::Http2OptionsDto> h2_opts = {};
  std::optional<options::GrpcOptionsDto> grpc_opts = {};
  std::optional<options::WsOptionsDto> ws_opts = {};
  std::optional<options::XhttpOptionsDto> xhttp_opts = {};
  bool skip_cert_verify = false;
  std::string fingerprint = {};  // the server certificate pin
  std::string certificate = {};
  std::string private_key = {};
  std::string servername = {};
  std::string client_fingerprint = {};  // the ClientHello of a REALITY handshake
  options::BasicOption basic = {};

  bool operator==(const VlessOption&) const = default;
};

}  // namespace vexa::outbound::vless

template <>
struct vexa::config::Decode<vexa::outbound::vless::VlessOption> {
  static Decoded<vexa::outbound::vless::VlessOption> read(const Node& n, const DecodeContext& c);
};

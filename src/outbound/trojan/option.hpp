// The record of a `type: trojan` entry, as written. Trojan always runs over
// TLS, so the record has no `tls` key; such a key, like `h2-opts`, is one
// the record does not know.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/decode.hpp"
#include "outbound/options/basic_option.hpp"
#include "outbound/options/ech.hpp"
#include "outbound/options/grpc.hpp"
#include "outbound/options/kcp.hpp"
#include "outbound/options/reality.hpp"
#include "outbound/options/ws.hpp"

namespace vexa::outbound::trojan {

// `ss-opts`: a Shadowsocks cipher layer inside the Trojan stream.
struct TrojanSSOptsDto {
  bool enabled = false;
  std::string method = {};    // a Shadowsocks method name
  std::string password = {};  // taken as written

  bool operator==(const TrojanSSOptsDto&) const = default;
};

struct TrojanOption {
  std::string name = {};
  std::string server = {};
  std::uint16_t port = 0;
  std::string password = {};                          // any text, taken as written
  std::optional<std::vector<std::string>> alpn = {};  // an empty list is written, and kept
  std::string sni = {};
  bool skip_cert_verify = false;
  std::string fingerprint = {};  // the server certificate pin
  std::string certificate = {};  // inline PEM or a path
  std::string private_key = {};
  bool udp = false;
  std::string network = {};  // the carrier: "", "tcp", "ws", "grpc"
  std::optional<options::EchOptionsDto> ech_opts = {};
  std::optional<options::RealityOptionsDto> reality_opts = {};
  std::optional<options::GrpcOptionsDto> grpc_opts = {};
  std::optional<options::WsOptionsDto> ws_opts = {};
  std::optional<TrojanSSOptsDto> ss_opts = {};
  std::string client_fingerprint = {};  // the ClientHello of a REALITY handshake
  std::optional<options::KcpClientDto> kcp = {};
  options::BasicOption basic = {};

  bool operator==(const TrojanOption&) const = default;
};

}  // namespace vexa::outbound::trojan

template <>
struct vexa::config::Decode<vexa::outbound::trojan::TrojanSSOptsDto> {
  static Decoded<vexa::outbound::trojan::TrojanSSOptsDto> read(const Node& n, const DecodeContext& c);
};
template <>
struct vexa::config::Decode<vexa::outbound::trojan::TrojanOption> {
  static Decoded<vexa::outbound::trojan::TrojanOption> read(const Node& n, const DecodeContext& c);
};

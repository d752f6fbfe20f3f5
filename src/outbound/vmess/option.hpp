// The record of a `type: vmess` entry, as written: what the entry says and
// nothing judged yet; build_vmess decides which combinations it takes.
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

namespace vexa::outbound::vmess {

struct VmessOption {
  std::string name = {};
  std::string server = {};
  std::uint16_t port = 0;
  std::string uuid = {};  // the user id; any text, judged when the key is made
  // The legacy header count; entries write it alterId, which the key
  // normalisation folds. Only 0 is taken.
  std::int32_t alterid = 0;
  std::string cipher = {};  // the body's security, any letter case
  bool udp = false;
  std::string network = {};  // the carrier: "", "tcp", "ws", "grpc", "h2"
  bool tls = false;
  std::optional<std::vector<std::string>> alpn = {};  // an empty list is written, and kept
  bool skip_cert_verify = false;
  std::string fingerprint = {};  // the server certificate pin
  std::string certificate = {};
  std::string private_key = {};
  std::string servername = {};
  std::optional<options::EchOptionsDto> ech_opts = {};
  std::optional<options::RealityOptionsDto> reality_opts = {};
  // Only whether the block was written: the HTTP carrier is refused, so
  // nothing of it is read.
  bool http_opts = false;
  std::optional<options::Http2OptionsDto> h2_opts = {};
  std::optional<options::GrpcOptionsDto> grpc_opts = {};
  std::optional<options::WsOptionsDto> ws_opts = {};
  bool packet_addr = false;
  bool xudp = false;
  std::string packet_encoding = {};
  bool global_padding = false;
  bool authenticated_length = false;
  std::string client_fingerprint = {};  // the ClientHello of a REALITY handshake
  options::BasicOption basic = {};

  bool operator==(const VmessOption&) const = default;
};

}  // namespace vexa::outbound::vmess

template <>
struct vexa::config::Decode<vexa::outbound::vmess::VmessOption> {
  static Decoded<vexa::outbound::vmess::VmessOption> read(const Node& n, const DecodeContext& c);
};

// The record of a `type: hysteria` entry (the protocol's first version):
// what the user wrote, unchecked; every number left out is 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/decode.hpp"
#include "outbound/options/basic_option.hpp"
#include "outbound/options/ech.hpp"

namespace vexa::outbound::hysteria {

struct HysteriaOption {
  std::string name = {};
  std::string server = {};
  std::uint16_t port = 0;
  std::string ports = {};
  std::string protocol = {};
  std::string obfs_protocol = {};  // a key of its own, not another spelling of `protocol`
  std::string up = {};             // bandwidths as written; required even beside the numbers
  std::int64_t up_speed = 0;       // megabits per second
  std::string down = {};
  std::int64_t down_speed = 0;
  std::string auth = {};  // base64
  std::string auth_str = {};
  std::string obfs = {};
  std::string sni = {};
  bool skip_cert_verify = false;
  std::string fingerprint = {};
  std::optional<std::vector<std::string>> alpn = {};
  std::int64_t recv_window_conn = 0;
  std::int64_t recv_window = 0;
  std::optional<options::EchOptionsDto> ech_opts = {};
  bool disable_mtu_discovery = false;
  bool fast_open = false;
  std::int64_t hop_interval = 0;
  std::string certificate = {};
  std::string private_key = {};
  options::BasicOption basic = {};
};

}  // namespace vexa::outbound::hysteria

template <>
struct vexa::config::Decode<vexa::outbound::hysteria::HysteriaOption> {
  static Decoded<vexa::outbound::hysteria::HysteriaOption> read(const Node& n, const DecodeContext& c);
};

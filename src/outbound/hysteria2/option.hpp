// The record of a `type: hysteria2` entry: what the user wrote, unchecked;
// every number left out is 0 and the constructor gives it its meaning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/decode.hpp"
#include "outbound/options/basic_option.hpp"
#include "outbound/options/ech.hpp"

namespace vexa::outbound::hysteria2 {

struct Hysteria2Option {
  std::string name = {};
  std::string server = {};
  std::uint16_t port = 0;  // not required: a port list may stand in for it
  std::string ports = {};  // the port-hopping list, as written
  std::int64_t hop_interval = 0;
  std::string up = {};  // bandwidths, as written
  std::string down = {};
  std::string password = {};
  std::string obfs = {};
  std::string obfs_password = {};
  std::string sni = {};
  std::optional<options::EchOptionsDto> ech_opts = {};
  bool skip_cert_verify = false;
  std::string fingerprint = {};
  std::string certificate = {};
  std::string private_key = {};
  std::optional<std::vector<std::string>> alpn = {};  // written empty stays empty
  std::int64_t cwnd = 0;
  std::int64_t udp_mtu = 0;
  std::uint64_t initial_stream_receive_window = 0;
  std::uint64_t max_stream_receive_window = 0;
  std::uint64_t initial_connection_receive_window = 0;
  std::uint64_t max_connection_receive_window = 0;
  options::BasicOption basic = {};
};

}  // namespace vexa::outbound::hysteria2

template <>
struct vexa::config::Decode<vexa::outbound::hysteria2::Hysteria2Option> {
  static Decoded<vexa::outbound::hysteria2::Hysteria2Option> read(const Node& n, const DecodeContext& c);
};

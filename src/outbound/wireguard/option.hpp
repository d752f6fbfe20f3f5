// The record of a `type: wireguard` entry, with its AmneziaWG block.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/decode.hpp"
#include "outbound/options/basic_option.hpp"

namespace vexa::outbound::wireguard {

// `amnezia-wg-option`, every value as written: the constructor checks them.
struct AmneziaWgOption {
  std::int64_t jc = 0;
  std::int64_t jmin = 0;
  std::int64_t jmax = 0;
  std::int64_t s1 = 0;
  std::int64_t s2 = 0;
  std::int64_t s3 = 0;
  std::int64_t s4 = 0;
  std::string h1 = {};
  std::string h2 = {};
  std::string h3 = {};
  std::string h4 = {};
  std::string i1 = {};
  std::string i2 = {};
  std::string i3 = {};
  std::string i4 = {};
  std::string i5 = {};
  std::string j1 = {};
  std::string j2 = {};
  std::string j3 = {};
  std::int64_t itime = 0;

  friend bool operator==(const AmneziaWgOption&, const AmneziaWgOption&) = default;
};

struct WireGuardOption {
  std::string name = {};
  std::string server = {};
  std::uint16_t port = 0;
  std::string private_key = {};
  std::string public_key = {};
  std::string pre_shared_key = {};
  // YAML integers of 0 to 255 only: a byte written as a text is refused.
  std::vector<std::uint8_t> reserved = {};
  std::string ip = {};
  std::string ipv6 = {};
  std::int64_t mtu = 0;
  bool udp = false;
  std::int64_t persistent_keepalive = 0;
  bool remote_dns_resolve = false;
  std::vector<std::string> dns = {};
  std::optional<AmneziaWgOption> amnezia_wg_option = {};
  // Kept unread: only a single peer, the one the top-level keys name, is
  // carried, and the constructor refuses a list with entries.
  std::vector<config::Node> peers = {};
  options::BasicOption basic = {};

  friend bool operator==(const WireGuardOption&, const WireGuardOption&) = default;
};

}  // namespace vexa::outbound::wireguard

template <>
struct vexa::config::Decode<vexa::outbound::wireguard::AmneziaWgOption> {
  static Decoded<vexa::outbound::wireguard::AmneziaWgOption> read(const Node& n, const DecodeContext& c);
};
template <>
struct vexa::config::Decode<vexa::outbound::wireguard::WireGuardOption> {
  static Decoded<vexa::outbound::wireguard::WireGuardOption> read(const Node& n, const DecodeContext& c);
};

// The record of a `type: masque` entry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/decode.hpp"
#include "outbound/options/basic_option.hpp"

namespace vexa::outbound::masque {

// Holds the entry before any checking: both keys are still base64 text, and an empty uri or sni
// tells prepare_masque to use its default.
struct MasqueOption {
  std::string name = {};
  std::string server = {};
  std::uint16_t port = 0;
  std::string private_key = {};
  std::string public_key = {};
  std::string ip = {};
  std::string ipv6 = {};
  std::string uri = {};
  std::string sni = {};
  // Passed on unchanged, 0 included.
  std::int64_t mtu = 0;
  bool udp = false;
  std::string congestion_controller = {};
  std::int64_t cwnd = 0;
  bool remote_dns_resolve = false;
  std::vector<std::string> dns = {};
  options::BasicOption basic = {};

  // Compares each member, basic included, so a member added later takes part without further
  // edits.
  friend bool operator==(const MasqueOption&, const MasqueOption&) = default;
};

}  // namespace vexa::outbound::masque

template <>
struct vexa::config::Decode<vexa::outbound::masque::MasqueOption> {
  static Decoded<vexa::outbound::masque::MasqueOption> read(const Node& n, const DecodeContext& c);
};

// The record of a `type: mieru` entry.
#pragma once

#include <cstdint>
#include <string>

#include "config/decode.hpp"
#include "outbound/options/basic_option.hpp"

namespace vexa::outbound::mieru {

// Transport, multiplexing, handshake mode and traffic pattern stay plain text here, so whoever
// consumes the record has to interpret their words.
struct MieruOption {
  std::string name = {};
  std::string server = {};
  std::uint16_t port = 0;  // 0 when the entry gives `port-range` instead
  std::string port_range = {};
  std::string transport = {};
  bool udp = false;
  std::string username = {};
  std::string password = {};
  std::string multiplexing = {};
  std::string handshake_mode = {};
  std::string traffic_pattern = {};
  options::BasicOption basic = {};

  // Compares member by member, `basic` included, so two entries that differ only in a dialer key
  // are unequal.
  bool operator==(const MieruOption&) const = default;
};

}  // namespace vexa::outbound::mieru

// Declared beside the struct because a specialization must be visible before the first use that
// would instantiate the template.
template <>
struct vexa::config::Decode<vexa::outbound::mieru::MieruOption> {
  static Decoded<vexa::outbound::mieru::MieruOption> read(const Node& n, const DecodeContext& c);
};

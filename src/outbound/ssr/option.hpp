// The record of a `type: ssr` entry, which `type: vexa` entries share (their
// `server` holds the encrypted address, read as any text).
#pragma once

#include <cstdint>
#include <string>

#include "config/decode.hpp"
#include "outbound/options/basic_option.hpp"

namespace vexa::outbound::ssr {

struct ShadowSocksROption {
  std::string name = {};
  std::string server = {};
  std::uint16_t port = 0;
  std::string password = {};
  std::string cipher = {};
  std::string obfs = {};
  std::string obfs_param = {};
  std::string protocol = {};
  std::string protocol_param = {};
  bool udp = false;
  options::BasicOption basic = {};

  bool operator==(const ShadowSocksROption&) const = default;
};

}  // namespace vexa::outbound::ssr

template <>
struct vexa::config::Decode<vexa::outbound::ssr::ShadowSocksROption> {
  static Decoded<vexa::outbound::ssr::ShadowSocksROption> read(const Node& n, const DecodeContext& c);
};

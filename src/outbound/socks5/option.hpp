// The record of a `type: socks5` entry.
#pragma once

#include <cstdint>
#include <string>

#include "config/decode.hpp"
#include "outbound/options/proxy_server.hpp"

namespace vexa::outbound::socks5 {

struct Socks5Option : options::ProxyServerOption {
  bool udp = false;
};

}  // namespace vexa::outbound::socks5

template <>
struct vexa::config::Decode<vexa::outbound::socks5::Socks5Option> {
  static Decoded<vexa::outbound::socks5::Socks5Option> read(const Node& n, const DecodeContext& c);
};

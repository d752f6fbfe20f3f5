// One `tunnels` entry: a fixed port forward, written either as the text
// "network,address,target[,proxy]" or as a mapping with those keys.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "config/decode.hpp"

namespace vexa::config {

struct TunnelEntry {
  std::vector<std::string> network;  // "tcp", "udp" (checked in the text form only)
  std::string address;               // listen address, "host:port"
  std::string target;                // destination, "host:port"
  std::string proxy;                 // empty: no proxy named
};
using TunnelConfig = TunnelEntry;

// The text form with its checks; the error value is the message
// ("invalid tunnel config {}", "invalid tunnel network {}",
// "invalid tunnel target or address {}").
std::expected<TunnelEntry, std::string> parse_tunnel_text(std::string_view text);

template <>
struct Decode<TunnelEntry> {
  static Decoded<TunnelEntry> read(const Node& node, const DecodeContext& ctx);
};

}  // namespace vexa::config

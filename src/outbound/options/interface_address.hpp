// The local addresses of the IP-level tunnels (WireGuard, MASQUE): the
// addresses the tunnel's own end uses inside it, each with its prefix
// length, written "address" or "address/prefix".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/ip.hpp"

namespace vexa::outbound::options {

struct InterfaceAddress {
  base::IpAddr addr = {};
  std::uint8_t prefix_len = 0;

  friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
};

// "address" takes `default_prefix`; in "address/prefix" the prefix is read
// first, a decimal of at most 255 ("invalid prefix length <prefix>"), then
// the address ("invalid IP address syntax"), then the prefix against the
// family ("prefix length /<n> out of range for <address>"). The address is
// kept as written, not masked to its prefix.
std::expected<InterfaceAddress, std::string> parse_interface_address(std::string_view text,
                                                                     std::uint8_t default_prefix);

// The tunnel's local addresses from an entry's `ip` (default /32) and
// `ipv6` (default /128), in that order, an empty text naming none. The
// default goes with the key, not with the family written under it. At
// least one is needed: "missing local address".
base::Result<std::vector<InterfaceAddress>> local_addresses(std::string_view ip, std::string_view ipv6);

}  // namespace vexa::outbound::options

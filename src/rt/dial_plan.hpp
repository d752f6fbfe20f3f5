// The pure steps of a dial: reading the network and address texts and
// choosing the order in which candidate addresses are tried.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/ip.hpp"
#include "constant/metadata.hpp"

namespace vexa::rt {

enum class DialNetwork : std::uint8_t { Tcp, Tcp4, Tcp6 };

// "tcp", "tcp4" or "tcp6", exactly.
std::optional<DialNetwork> parse_dial_network(std::string_view network);

// A decimal port that fits 16 bits; one leading '+' is accepted.
inline std::optional<std::uint16_t> parse_port(std::string_view text) {
  return base::parse_port_number(text, /*allow_plus=*/true);
}

struct HostPort {
  std::string_view host;
  std::uint16_t port = 0;
};

// The host that a dial may hand to an injected resolver: a name with a valid
// port. None sends the address to the system lookup (no port, bad port, or
// an IP literal, which the system lookup parses itself).
std::optional<HostPort> injectable_host(std::string_view address);

// Family filter and ordering of system lookup results: tcp4 / tcp6 keep one
// family; tcp follows the preference. Reordering is stable within a family.
std::vector<base::SocketAddr> order_candidates(std::vector<base::SocketAddr> candidates, DialNetwork network,
                                               constant::DnsPrefer preference);

}  // namespace vexa::rt

// The port-hopping list of a Hysteria2 entry: single ports and ranges
// ("443,8443-8445", '/' as another separator), kept as ranges and expanded
// to the ports the client hops over when it hops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::proto::hysteria {

// At most this many pieces between separators, empty ones counted.
inline constexpr std::size_t kMaxPortRanges = 28;

// One piece of the list: a single port is a range of one.
struct PortRange {
  std::uint16_t low = 0;
  std::uint16_t high = 0;  // >= low

  friend bool operator==(const PortRange&, const PortRange&) = default;
};
using PortRanges = std::vector<PortRange>;

// The ranges in the order the text writes them, by the rules and with the
// errors of parse_port_list. A range may cover every port: an entry keeps
// these rather than the ports.
std::expected<PortRanges, std::string> parse_port_ranges(std::string_view text);

// The ports of `ranges` in order, each range ascending, duplicates kept.
std::vector<std::uint16_t> expand_ports(const PortRanges& ranges);

// The ports in the order the text writes them, each range ascending
// whichever way round it is written, duplicates kept. An empty text (after
// white space is trimmed) or "*" is no list; empty pieces are skipped. A
// port is decimal digits, with spaces and square brackets around it
// dropped. The error is the text a caller puts after its own prefix:
// "too many ranges, maximum support 28 ranges", "invalid port range segment
// <piece>" or "invalid port value <value>" (also for a value above 65535,
// which is no port rather than a port cut to 16 bits).
std::expected<std::vector<std::uint16_t>, std::string> parse_port_list(std::string_view text);

}  // namespace vexa::proto::hysteria

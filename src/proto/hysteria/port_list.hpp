// The port-hopping list of a Hysteria2 entry: single ports and ranges
// ("443,8443-8445", '/' as another separator), expanded to the ports the
// client hops over.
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

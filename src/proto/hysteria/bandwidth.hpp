// Bandwidths as the Hysteria entries write them ("100 Mbps", "1 GBps", or a
// bare number of megabits per second), in bytes per second.
#pragma once

#include <cstdint>
#include <string_view>

namespace vexa::proto::hysteria {

// Bytes per second, 0 when the text gives none. A signed decimal integer
// counts megabits per second (a negative one gives 0). Otherwise: decimal
// digits, optional white space, an optional unit K, M, G or T (powers of
// 1000, upper case only), then "bps" or "Bps" ending the text; anything
// else gives 0. Digits beyond 64 bits count as the largest 64-bit value,
// and the product wraps at 2^64 before bits are divided by 8.
std::uint64_t parse_bandwidth(std::string_view text);

}  // namespace vexa::proto::hysteria

// AmneziaWG, WireGuard with obfuscation: junk packets before the handshake,
// junk bytes before the handshake messages and magic message types in
// place of the standard ones. Only the single-value form of the settings is
// carried; the checks keep the tunnel's own messages apart.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace vexa::proto::wireguard {

struct AmneziaWgConfig {
  // The message types of the initiation, response, cookie reply and
  // transport messages.
  std::uint32_t h1 = 1;
  std::uint32_t h2 = 2;
  std::uint32_t h3 = 3;
  std::uint32_t h4 = 4;
  std::uint16_t jc = 0;    // junk packets before a handshake
  std::uint16_t jmin = 0;  // their size range
  std::uint16_t jmax = 0;
  std::uint16_t s1 = 0;  // junk bytes before an initiation
  std::uint16_t s2 = 0;  // and before a response

  friend bool operator==(const AmneziaWgConfig&, const AmneziaWgConfig&) = default;
};

// The settings as the tunnel uses them. A magic value of 0 to 4 stands for
// its message's standard type. Two equal types, or junk sizes that make an
// initiation (148 bytes) as long as a response (92 bytes), would let the
// peer mistake one message for another and are refused. With junk packets,
// the size range must not be reversed, and an empty one (jmin = jmax) is
// widened by one; a range that cannot widen within 16 bits is refused.
base::Result<AmneziaWgConfig> validate_amnezia(std::uint16_t jc, std::uint16_t jmin, std::uint16_t jmax,
                                               std::uint16_t s1, std::uint16_t s2, std::uint32_t h1, std::uint32_t h2,
                                               std::uint32_t h3, std::uint32_t h4);

// A magic header text: white space around it dropped, empty for the
// standard value (0), else one unsigned 32-bit decimal with an optional
// '+'. Ranges ("100-200") are refused by name.
base::Result<std::uint32_t> parse_amnezia_magic(std::string_view text, std::string_view key);

// A junk count or size: 0 to 65535, nothing narrowed.
base::Result<std::uint16_t> check_amnezia_u16(std::int64_t value, std::string_view key);

}  // namespace vexa::proto::wireguard

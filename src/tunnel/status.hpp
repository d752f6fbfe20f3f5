// The two process-wide cells the configuration path writes and every
// connection reads: whether the tunnel serves traffic at all (TunnelStatus)
// and how it routes (TunnelMode).
//
// Both are plain atomic words: writers are the configuration apply and the
// controller, readers are every accepted connection and datagram, and a
// reader seeing the old value for a moment is harmless.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vexa::tunnel {

// Suspend while a configuration is applied, Inner while providers load (only
// the tunnel's own INNER connections pass), Running otherwise.
enum class TunnelStatus : std::uint8_t { Suspend = 0, Inner = 1, Running = 2 };

// Initially Suspend.
TunnelStatus tunnel_status();
void set_tunnel_status(TunnelStatus status);

enum class TunnelMode : std::uint8_t { Global = 0, Rule = 1, Direct = 2 };

// "global", "rule", "direct".
std::string_view to_string(TunnelMode mode);
// Case-insensitive "global", "rule" or "direct"; any other text is none.
std::optional<TunnelMode> parse_tunnel_mode(std::string_view text);

// Initially Rule. Writers follow a write with set_matcher_mode (engine.hpp).
TunnelMode tunnel_mode();
void set_tunnel_mode(TunnelMode mode);

}  // namespace vexa::tunnel

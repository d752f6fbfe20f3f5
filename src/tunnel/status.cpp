/*
 * Keeps the tunnel's status and mode in two independent atomics, so a reader loading both may pair
 * a new value of one with an old value of the other.
 */
#include "tunnel/status.hpp"

#include <atomic>

#include "base/text.hpp"

namespace vexa::tunnel {
namespace {

std::atomic<TunnelStatus> g_status{TunnelStatus::Suspend};
std::atomic<TunnelMode> g_mode{TunnelMode::Rule};

}  // namespace

TunnelStatus tunnel_status() { return g_status.load(std::memory_order_acquire); }
// Release pairs with the acquire load: a thread that reads this status also sees everything its
// writer stored beforehand.
void set_tunnel_status(TunnelStatus status) { g_status.store(status, std::memory_order_release); }

std::string_view to_string(TunnelMode mode) {
  switch (mode) {
    case TunnelMode::Global: return "global";
    case TunnelMode::Rule: return "rule";
    case TunnelMode::Direct: return "direct";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "rule";
}

std::optional<TunnelMode> parse_tunnel_mode(std::string_view text) {
  // Comparing with to_string keeps parsing and printing in step: "RULE" fails against "global",
  // then matches "rule" and gives Rule.
  for (TunnelMode m : {TunnelMode::Global, TunnelMode::Rule, TunnelMode::Direct}) {
    if (base::ascii_iequals(text, to_string(m))) return m;
  }
  return std::nullopt;
}

TunnelMode tunnel_mode() { return g_mode.load(std::memory_order_acquire); }
void set_tunnel_mode(TunnelMode mode) { g_mode.store(mode, std::memory_order_release); }

}  // namespace vexa::tunnel

/*
 * Renders the six counters of an owner snapshot as one line of debug text, in a fixed order and
 * with field names.
 */
#include "tun/handle.hpp"

namespace vexa::tun {

std::string snapshot_debug(const TunOwnerSnapshot& s) {
  auto n = [](std::uint64_t v) { return std::to_string(v); };
  return "TunOwnerSnapshot { tasks: " + n(s.tasks) + ", device_handles: " + n(s.device_handles) +
         ", listeners: " + n(s.listeners) + ", nat_sessions: " + n(s.nat_sessions) +
         ", icmp_sessions: " + n(s.icmp_sessions) + ", writer_queued: " + n(s.writer_queued) + " }";
}

}  // namespace vexa::tun

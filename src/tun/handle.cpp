#include "tun/handle.hpp"

namespace vexa::tun {

std::string TunOwnerSnapshot::debug() const {
  auto n = [](std::uint64_t v) { return std::to_string(v); };
  return "TunOwnerSnapshot { tasks: " + n(tasks) + ", device_handles: " + n(device_handles) +
         ", listeners: " + n(listeners) + ", nat_sessions: " + n(nat_sessions) +
         ", icmp_sessions: " + n(icmp_sessions) + ", writer_queued: " + n(writer_queued) + " }";
}

}  // namespace vexa::tun

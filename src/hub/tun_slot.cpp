/*
 * Keeps one process-wide TUN slot and answers status queries about it, holding the slot's mutex
 * through each query so that owner, flags and failures are read together.
 */
#include "hub/tun_slot.hpp"

namespace vexa::hub {

TunSlot& global_tun_slot() {
  static TunSlot slot;
  return slot;
}

TunStatusSnapshot global_tun_status() {
  auto& slot = global_tun_slot();
  std::lock_guard lock(slot.mutex);
  const auto& s = slot.state;
  TunStatusSnapshot snap;
  snap.generation = s.generation;
  snap.configured = s.configured;
  snap.running = s.owner != nullptr;
  snap.closed = s.closed;
  TunFailurePtr owner_failure = s.owner ? s.owner->current_failure() : nullptr;
  snap.failure = owner_failure ? owner_failure : s.last_failure;
  // A stored last_failure alone makes this false, while tun_enabled_for_settings looks only at the
  // owner.
  snap.healthy = snap.running && !s.owner->failed() && !snap.failure;
  return snap;
}

bool tun_enabled_for_settings() {
  auto& slot = global_tun_slot();
  std::lock_guard lock(slot.mutex);
  const auto& owner = slot.state.owner;
  return owner && !owner->failed() && !owner->current_failure();
}

}  // namespace vexa::hub

// The process-wide record of the default outbound interface and of the
// interfaces auto-detected from the default routes. Written by the TUN
// routing code (auto-detection, through its interface lease) and the
// controller (interface_name); read whenever an outbound socket is bound.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>

namespace vexa::base {

// Auto-detection off / on with no interface known / on with a name.
struct AutoDetectedInterface {
  enum class State : std::uint8_t { Off, Unknown, Known };
  State state = State::Off;
  std::string name;  // when Known

  static AutoDetectedInterface off() { return {}; }
  static AutoDetectedInterface unknown() { return {State::Unknown, {}}; }
  static AutoDetectedInterface known(std::string n) { return {State::Known, std::move(n)}; }
};

// Auto-detection is active while ipv4_interface is not Off: the dialer then
// binds to the family's name and refuses when it is absent.
struct DefaultInterfaceState {
  std::uint64_t owner = 0;
  AutoDetectedInterface ipv4_interface;
  std::optional<std::string> ipv6_interface;
  std::string interface_name;  // empty = none
};

// The record and its readers-writer lock. Hold the lock only to copy or
// store fields, never across a system call.
struct InterfaceStateCell {
  std::shared_mutex mutex;
  DefaultInterfaceState state;
  // The last owner id handed out; never reset, so an old owner's writes are
  // told apart from a later one's.
  std::uint64_t owner_counter = 0;
};

InterfaceStateCell& default_interface_state();

}  // namespace vexa::base

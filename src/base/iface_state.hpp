// The process-wide record of the default outbound interface and of the
// interfaces auto-detected from the default routes. Written by the TUN
// routing code (auto-detection), the controller (interface_name) and by
// releasing an InterfaceLease; read whenever an outbound socket is bound.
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
};

InterfaceStateCell& default_interface_state();

// A lease on the auto-detected names, held by the TUN route code. Dropping
// it clears the names it still owns, leaving auto-detection on with no
// interface known.
class InterfaceLease {
 public:
  explicit InterfaceLease(std::uint64_t number) : number_(number) {}
  InterfaceLease(const InterfaceLease&) = delete;
  InterfaceLease& operator=(const InterfaceLease&) = delete;
  ~InterfaceLease();
  std::uint64_t number() const { return number_; }
  bool released() const { return released_; }

 private:
  std::uint64_t number_;
  bool released_ = false;
};

}  // namespace vexa::base

#include "base/iface_state.hpp"

#include <mutex>

namespace vexa::base {

InterfaceStateCell& default_interface_state() {
  static InterfaceStateCell* cell = new InterfaceStateCell();  // lives for the whole process
  return *cell;
}

InterfaceLease::~InterfaceLease() {
  released_ = true;
  auto& cell = default_interface_state();
  std::unique_lock lock(cell.mutex);
  if (cell.state.owner == number_) {
    cell.state.ipv4_interface = AutoDetectedInterface::unknown();
    cell.state.ipv6_interface.reset();
  }
}

}  // namespace vexa::base

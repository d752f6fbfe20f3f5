#include "base/iface_state.hpp"

namespace vexa::base {

InterfaceStateCell& default_interface_state() {
  static InterfaceStateCell* cell = new InterfaceStateCell();  // lives for the whole process
  return *cell;
}

}  // namespace vexa::base

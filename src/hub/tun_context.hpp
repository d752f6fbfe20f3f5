// What a TUN repair restarts the TUN from: the settings and the start
// context of the apply that started it.
#pragma once

#include "tun/owner.hpp"

namespace vexa::hub {

struct RememberedTun {
  tun::TunInboundSettings settings;
  tun::TunStartContext start;
};

}  // namespace vexa::hub

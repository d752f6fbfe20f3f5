// What the process keeps of its TUN for as long as it runs: the owner of
// the running generation and the start's once-per-process facts. The
// runtime's services hold one; the apply, the repair, the shutdown and the
// controller reach the TUN through it.
#pragma once

#include <atomic>
#include <memory>

#include "tun/owner.hpp"
#include "tun/start.hpp"

namespace vexa::tun {

struct TunServices {
  explicit TunServices(TunOwnerTimings timings = {}) : owner(timings) {}
  TunOwnerSlot owner;
  std::shared_ptr<TunStartMemo> memo = std::make_shared<TunStartMemo>();
  // Held by the controller's repair request under way: a second request
  // is turned away instead of queueing behind it.
  std::atomic<bool> repair_request_running{false};
};

using TunServicesPtr = std::shared_ptr<TunServices>;

}  // namespace vexa::tun

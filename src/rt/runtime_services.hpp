// The three process-wide services that the process entry creates once and
// lends to the main task and to every configuration apply: the runtime, the
// random source and the wall clock.
#pragma once

#include <memory>

#include "base/unix_time.hpp"
#include "io/runtime.hpp"
#include "rt/rand.hpp"

namespace vexa::rt {

struct RuntimeServices {
  io::RuntimePtr runtime;
  RuntimeRandPtr rand;
  std::shared_ptr<const base::WallClock> clock;
};

}  // namespace vexa::rt

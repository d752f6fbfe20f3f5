// The stop request of the process: SIGINT or SIGTERM. SIGHUP is
// acknowledged on standard error and otherwise ignored; a configuration
// reload on SIGHUP does not exist.
//
// Nothing is registered until arm() or the first wait(); from then on the
// three signals stay caught until the object is destroyed, so a stop signal
// that arrives while nobody waits stays pending for the next wait().
#pragma once

#include <memory>
#include <string_view>

#include "io/conn.hpp"

namespace vexa::cli {

inline constexpr std::string_view kSighupNotice =
    "vexa: SIGHUP received; config reload not yet supported, ignoring ([L-PROD-SIGHUP-RELOAD-DEFERRED])";

class ShutdownSignal {
 public:
  ShutdownSignal();
  ~ShutdownSignal();
  ShutdownSignal(ShutdownSignal&&) noexcept;
  ShutdownSignal& operator=(ShutdownSignal&&) noexcept;

  // Registers SIGINT, SIGTERM and SIGHUP, in this order, on the calling
  // task's executor; does nothing when already registered.
  io::Task<> arm();

  // Completes on SIGINT or SIGTERM. Several waits may follow each other;
  // one that is abandoned loses no signal.
  io::Task<> wait();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vexa::cli

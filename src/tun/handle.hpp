// What a started TUN stack gives its owner: the two sources for the
// hand-off tasks and the closer through which the owner reads the
// generation's failure and stops it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/error_records.hpp"
#include "config/raw_tun.hpp"
#include "tun/failure.hpp"
#include "tun/source.hpp"

namespace vexa::tun {

// What a stack still holds: taken at start and by a close that did not
// finish.
using TunOwnerSnapshot = base::TunUnowned;

// "TunOwnerSnapshot { tasks: 1, device_handles: 0, ... }"
std::string snapshot_debug(const TunOwnerSnapshot& snapshot);

// A close that ran out of time or failed: what it says and what it left.
struct TunCloseError {
  std::string message;
  TunOwnerSnapshot snapshot;
};

// The stack's control object. close() blocks (it waits for the stack's
// tasks within its own bound, a few seconds at most): call it from the
// blocking pool, never from a worker.
class TunCloser {
 public:
  virtual ~TunCloser() = default;
  // Marks the generation as closing so that the ends that follow are not
  // recorded as failures. Never blocks.
  virtual void begin_close() = 0;
  // The generation's first runtime failure, if any.
  virtual TunFailurePtr failure() const = 0;
  // Begins closing, stops the stack and returns what is left (nothing on
  // a clean close) or why it could not finish. Called once.
  virtual std::expected<TunOwnerSnapshot, TunCloseError> close() = 0;
};

using TunCloserPtr = std::shared_ptr<TunCloser>;
using TunBackendHandle = TunCloser;

// The state routes install reports. All false when no routes were set up.
struct RouteStatus {
  bool auto_route = false;
  bool ipv4 = false;
  bool ipv6 = false;
  bool rules = false;
};

// A started stack.
struct TunHandle {
  config::TunStack stack = config::TunStack::System;
  TunTcpSourcePtr tcp;
  TunUdpSourcePtr udp;
  TunCloserPtr closer;
  TunOwnerSnapshot initial{};
  RouteStatus routes{};
  // The workers the stack leaves to the flows it accepts, in turn; none:
  // the accepting worker serves them.
  std::vector<boost::asio::any_io_executor> flow_loops;
};

}  // namespace vexa::tun

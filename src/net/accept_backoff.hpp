// What an accept loop does after a failed accept. A failure that says the
// listener is gone (closed, or the wait cancelled) ends the loop; any other
// is passing (descriptors or buffers exhausted, a connection aborted before
// it was taken): the loop pauses and accepts again, so that a burst of
// clients that takes every descriptor does not end the service for good,
// and a failure that repeats does not spin the loop.
#pragma once

#include <chrono>
#include <optional>

#include "base/error.hpp"

namespace vexa::net {

// The first pause, doubled on each failure in a row up to the last one.
inline constexpr std::chrono::milliseconds kAcceptBackoffFirst{5};
inline constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};

// Whether an accept failure ends the loop rather than being waited out.
bool accept_error_stops(const base::BaseError& error);

class AcceptBackoff {
 public:
  // After an accepted connection: the next failure pauses from the start.
  void reset() { pause_ = std::chrono::milliseconds{0}; }
  // The pause before the next accept; none when the failure ends the loop.
  std::optional<std::chrono::milliseconds> after(const base::BaseError& error);

 private:
  std::chrono::milliseconds pause_{0};
};

}  // namespace vexa::net

/*
 * Sorts accept failures into final and passing ones; the backoff asks for that verdict first, so a
 * final failure leaves the stored pause unchanged.
 */
#include "net/accept_backoff.hpp"

#include <algorithm>

namespace vexa::net {

bool accept_error_stops(const base::BaseError& error) {
  using K = base::BaseError::Kind;
  if (error.is_closed()) return true;
  if (error.is(K::Canceled) || error.is(K::Timeout)) return true;
  if (error.is(K::Extended)) return find_canceled_or_timeout(error).has_value() || base::is_timeout_error(error);
  if (const auto* io = error.io_error()) return io->kind() == base::IoErrorKind::TimedOut;
  return false;
}

std::optional<std::chrono::milliseconds> AcceptBackoff::after(const base::BaseError& error) {
  if (accept_error_stops(error)) return std::nullopt;
  // Zero means no failure since the last reset; repeated failures give 5, 10, 20 up to 640, then
  // 1000 ms.
  pause_ = pause_.count() == 0 ? kAcceptBackoffFirst : std::min(pause_ * 2, kAcceptBackoffMax);
  return pause_;
}

}  // namespace vexa::net

/*
 * Sorts dial errors into final and retryable by their text, and arms the timer whose expiry aborts
 * a running retry loop.
 */
#include "tunnel/dial_retry.hpp"

#include "rt/dial_guard.hpp"

namespace vexa::tunnel {

bool is_final_dial_error(std::string_view text) {
  for (std::string_view final_text : {std::string_view("couldn't find ip"), std::string_view("ip version error"),
                                      std::string_view("ipv6 disabled"), rt::kDirectDialRefused}) {
    if (text.find(final_text) != std::string_view::npos) return true;
  }
  return false;
}

void arm_dial_limit(boost::asio::steady_timer& timer, io::Duration limit, std::shared_ptr<DialLimit> race) {
  io::expire_after_or_never(timer, limit);
  timer.async_wait([race = std::move(race)](const boost::system::error_code& ec) {
    if (ec) return;  // the dial ended first and the wait was cancelled
    race->passed = true;
    // The pointer is null once the loop has been joined; a late expiry then touches only the
    // shared record, which this handler keeps alive.
    if (race->loop) race->loop->abort();
  });
}

}  // namespace vexa::tunnel

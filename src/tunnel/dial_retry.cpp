#include "tunnel/dial_retry.hpp"

namespace vexa::tunnel {

bool is_final_dial_error(std::string_view text) {
  for (std::string_view final_text : {"couldn't find ip", "ip version error", "ipv6 disabled"}) {
    if (text.find(final_text) != std::string_view::npos) return true;
  }
  return false;
}

void expire_after_or_never(boost::asio::steady_timer& timer, io::Duration d) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  if (d >= Clock::time_point::max() - now) {
    timer.expires_at(Clock::time_point::max());
  } else {
    timer.expires_at(now + std::chrono::duration_cast<Clock::duration>(d));
  }
}

}  // namespace vexa::tunnel

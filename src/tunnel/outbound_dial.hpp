// How the tunnel dials an outbound, for TCP connections and UDP sessions
// alike: the dial schedule of dial_retry.hpp with randomised pauses that
// start at 10 ms, double with each failure and stop growing at 1 s, and the
// outbound's errors judged by their text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "outbound/backoff.hpp"
#include "outbound/outbound.hpp"
#include "rt/rand.hpp"
#include "tunnel/dial_retry.hpp"

namespace vexa::tunnel {

inline constexpr io::Duration kDialPauseMin = std::chrono::milliseconds(10);
inline constexpr io::Duration kDialPauseMax = std::chrono::seconds(1);
inline constexpr double kDialPauseFactor = 2.0;

// dial() -> io::Task<outbound::OutboundResult<Conn>>. Not a coroutine: the
// pauses' state goes straight into the schedule's own frame.
template <class Conn, class Dial>
io::Task<std::optional<Conn>> dial_outbound(io::Timer& timer, DialSchedule schedule, rt::RuntimeRandPtr rand,
                                            Dial dial) {
  auto error_text = [](const outbound::OutboundError& e) { return e ? e->message() : std::string(); };
  auto pause = [backoff = outbound::Backoff(kDialPauseMin, kDialPauseMax, kDialPauseFactor, std::move(rand))](
                   std::uint64_t n) { return backoff.for_attempt(static_cast<double>(n)); };
  return dial_with_retry<Conn>(timer, schedule, std::move(dial), std::move(error_text), std::move(pause));
}

}  // namespace vexa::tunnel

/*
 * Puts both operations of a wrapped dialer through one shared failure gate, so failed stream dials
 * and failed packet listens add to the same count and a success of either clears it.
 */
#include "outbound/slow_down.hpp"

#include <chrono>

namespace vexa::outbound {

using namespace std::chrono_literals;

Backoff SlowDown::default_backoff(rt::RuntimeRandPtr rand) { return Backoff(10ms, 1s, 2.0, std::move(rand)); }

SlowDownDialer::SlowDownDialer(rt::DialerPtr inner, io::RuntimePtr runtime, Backoff backoff)
    : inner_(std::move(inner)), runtime_(std::move(runtime)), state_(std::make_shared<SlowDown>(std::move(backoff))) {}

io::Task<rt::DialResult<io::StreamConnPtr>> SlowDownDialer::dial_context(std::string network, std::string address) {
  // Copied into locals before the first co_await, since the dialer may be gone while the gate
  // sleeps or the attempt runs; nothing below reads a member.
  auto state = state_;
  auto inner = inner_;
  auto runtime = runtime_;
  // The attempt is named: co_await temporaries (README).
  auto attempt = [&] { return inner->dial_context(std::move(network), std::move(address)); };
  co_return co_await state->gate(*runtime, attempt);
}

io::Task<rt::DialResult<net::NetPacketConnPtr>> SlowDownDialer::listen_packet(std::string network, std::string address,
                                                                              std::optional<base::SocketAddr> hint) {
  auto state = state_;
  auto inner = inner_;
  auto runtime = runtime_;
  // Moves from the parameters, so it can run once only; gate calls it once per dial and does not
  // retry.
  auto attempt = [&] { return inner->listen_packet(std::move(network), std::move(address), std::move(hint)); };
  co_return co_await state->gate(*runtime, attempt);
}

}  // namespace vexa::outbound

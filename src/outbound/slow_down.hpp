// SlowDown counts the consecutive failed attempts of one dialling site and,
// from the eleventh failure in a row on, makes every further attempt wait a
// Backoff delay first; the first success clears both. SlowDownDialer puts a
// Dialer under one such gate.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "io/runtime.hpp"
#include "outbound/backoff.hpp"
#include "rt/dialer.hpp"

namespace vexa::outbound {

class SlowDown {
 public:
  static constexpr std::int64_t kFreeFailures = 10;

  explicit SlowDown(Backoff backoff) : backoff_(std::move(backoff)) {}
  // The 10 ms / 1 s / 2 settings of the WireGuard dialer and the tunnel.
  static Backoff default_backoff(rt::RuntimeRandPtr rand);

  // Runs one attempt under the gate: waits first when more than ten
  // attempts have failed in a row (the wait is part of the returned
  // operation, so dropping it ends the wait). `attempt` is an awaitable
  // factory returning an std::expected.
  template <class Attempt>
  auto gate(io::Timer& timer, Attempt attempt) -> decltype(attempt()) {
    if (err_times_.load() > kFreeFailures) co_await timer.sleep(backoff_.duration());
    auto result = co_await attempt();
    if (result) {
      err_times_.store(0);
      backoff_.reset();
    } else {
      err_times_.fetch_add(1);
    }
    co_return result;
  }

  std::int64_t err_times() const { return err_times_.load(); }
  const Backoff& backoff() const { return backoff_; }

 private:
  std::atomic<std::int64_t> err_times_{0};
  Backoff backoff_;
};

class SlowDownDialer final : public rt::Dialer {
 public:
  SlowDownDialer(rt::DialerPtr inner, io::RuntimePtr runtime, Backoff backoff);

  io::Task<rt::DialResult<io::StreamConnPtr>> dial_context(std::string network, std::string address) override;
  io::Task<rt::DialResult<net::NetPacketConnPtr>> listen_packet(std::string network, std::string address,
                                                                std::optional<base::SocketAddr> hint) override;

  const SlowDown& state() const { return *state_; }

 private:
  rt::DialerPtr inner_;
  io::RuntimePtr runtime_;
  // Shared with running dials, so a dial outlives the dialer.
  std::shared_ptr<SlowDown> state_;
};

}  // namespace vexa::outbound

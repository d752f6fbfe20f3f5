// Where a connection that arrives while a configuration is being published
// waits for the tunnel to serve again, instead of being refused: a reload
// takes milliseconds, a refused client sees an error.
//
// Only connections the status gate turns away come here; the normal path
// never touches it. Each waiter sleeps on a timer of its own, armed at its
// limit, which wake() cuts short, so a waiter holds no worker thread.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "constant/metadata.hpp"
#include "io/conn.hpp"
#include "io/runtime.hpp"

namespace vexa::tunnel {

// How long a connection waits for a publish to end before it is refused.
inline constexpr io::Duration kStatusWaitLimit = std::chrono::seconds(2);

class StatusWait {
 public:
  explicit StatusWait(io::Duration limit) : limit_(limit) {}

  // Completes true as soon as the status gate lets `metadata` through, false
  // once the limit has passed without that. Aborting the waiting task
  // unwinds it.
  io::Task<bool> admit(const constant::Metadata& metadata);

  // Every waiter looks at the status again. Called after the status opens;
  // a waiter that registers later sees the open status itself.
  void wake();

 private:
  struct Waiter {
    std::uint64_t id;
    std::weak_ptr<boost::asio::steady_timer> timer;
  };
  class Registration;

  io::Duration limit_;
  std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  std::vector<Waiter> waiters_;
};

}  // namespace vexa::tunnel

// A wall clock that shows the time the test sets, read from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/unix_time.hpp"

namespace vexa::testing {

class ManualWallClock final : public base::WallClock {
 public:
  explicit ManualWallClock(std::int64_t now = 1'700'000'000) : now_(now) {}
  std::int64_t unix_time_now() const override { return now_.load(); }
  std::int64_t unix_time_micros() const override { return now_.load() * 1'000'000; }
  void set(std::int64_t now) { now_.store(now); }
  void advance(std::int64_t seconds) { now_.fetch_add(seconds); }

 private:
  std::atomic<std::int64_t> now_;
};

}  // namespace vexa::testing

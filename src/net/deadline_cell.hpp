// DeadlineCell: one direction's optional deadline, as an instant of the
// process-wide monotonic clock (io::monotonic_since_start).
//
// Setters and the operations that sample the deadline run on different
// threads. Where the target has lock-free 64-bit atomics the instant is one
// atomic word (every connection carries two cells); elsewhere it sits under
// a mutex that is held only to copy or store it, never across a wait.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <type_traits>

#include "io/conn.hpp"
#include "io/runtime.hpp"

namespace vexa::net {

using io::Duration;
using io::OptDuration;

class DeadlineCell {
 public:
  // Absent clears the deadline; otherwise it becomes now + d, a negative d
  // counting as zero (already passed). An instant beyond the clock's range
  // can never be reached, so it is stored as no deadline at all.
  void set_after(OptDuration d) {
    std::optional<Duration> at;
    if (d) {
      const Duration now = io::monotonic_since_start();
      const Duration after = d->count() < 0 ? Duration::zero() : *d;
      if (after <= Duration::max() - now) at = now + after;
    }
    cell_.store(at);
  }

  // The stored instant, on the monotonic_since_start scale.
  std::optional<Duration> instant() const { return cell_.load(); }

  // Time left: absent without a deadline, zero once it has passed.
  std::optional<Duration> remaining() const { return remaining_until(instant()); }

  static std::optional<Duration> remaining_until(std::optional<Duration> at) {
    if (!at) return std::nullopt;
    const Duration now = io::monotonic_since_start();
    return *at > now ? *at - now : Duration::zero();
  }

 private:
  struct Word {
    // No instant is negative: the clock starts at zero.
    static constexpr Duration::rep kNone = -1;
    std::atomic<Duration::rep> rep{kNone};
    void store(std::optional<Duration> at) { rep.store(at ? at->count() : kNone); }
    std::optional<Duration> load() const {
      const Duration::rep r = rep.load();
      if (r == kNone) return std::nullopt;
      return Duration(r);
    }
  };
  struct Locked {
    mutable std::mutex mutex;
    std::optional<Duration> at;
    void store(std::optional<Duration> value) {
      std::lock_guard lock(mutex);
      at = value;
    }
    std::optional<Duration> load() const {
      std::lock_guard lock(mutex);
      return at;
    }
  };
  std::conditional_t<std::atomic<Duration::rep>::is_always_lock_free, Word, Locked> cell_;
};

// The three deadline setters of a connection interface, over one cell per
// direction. Each cell reads the clock for itself.
template <class Conn>
class WithDeadlines : public Conn {
 public:
  base::Result<> set_deadline(OptDuration d) override {
    read_deadline_.set_after(d);
    write_deadline_.set_after(d);
    return {};
  }
  base::Result<> set_read_deadline(OptDuration d) override {
    read_deadline_.set_after(d);
    return {};
  }
  base::Result<> set_write_deadline(OptDuration d) override {
    write_deadline_.set_after(d);
    return {};
  }

 protected:
  DeadlineCell read_deadline_;
  DeadlineCell write_deadline_;
};

}  // namespace vexa::net

// A process-wide allowance of bytes that work of one kind holds while it is
// in flight (request heads being read), and the moment a burst of such work
// is over: whoever owns the process's heap hears of it and may give the
// memory the burst left free back to the system.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>

namespace vexa::rt {

class ByteBudget {
 public:
  // A burst is this many holders at once; it is over once no more than a
  // sixteenth of them are left (a few that linger must not keep its memory).
  static constexpr std::size_t kBurstHolders = 256;
  // `after_burst` is called at most once in this long.
  static constexpr std::chrono::seconds kAfterBurstGap{10};

  // `after_burst` is called (on the thread of the holder that leaves, which
  // should hand any real work elsewhere) once a burst of `burst_holders` at
  // the same time is over; a call not yet due by the gap waits for a later
  // holder to leave.
  explicit ByteBudget(std::size_t limit, std::function<void()> after_burst = {},
                      std::size_t burst_holders = kBurstHolders,
                      std::chrono::steady_clock::duration after_burst_gap = kAfterBurstGap);
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  std::size_t limit() const { return limit_; }
  std::size_t in_flight() const { return bytes_.load(std::memory_order_relaxed); }
  std::size_t holders() const { return holders_.load(std::memory_order_relaxed); }

  // One piece of work in flight and the bytes it holds, given back when it
  // is dropped. One without a budget takes every byte and counts nothing.
  class Hold {
   public:
    explicit Hold(ByteBudget* budget);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    // False, with nothing taken, when `n` more would pass the limit.
    bool add(std::size_t n);
    std::size_t held() const { return held_; }

   private:
    ByteBudget* budget_;
    std::size_t held_ = 0;
  };

 private:
  bool take(std::size_t n);
  void joined();
  void left(std::size_t n);

  const std::size_t limit_;
  const std::function<void()> after_burst_;
  const std::size_t burst_holders_;
  const std::size_t burst_over_;
  const std::chrono::steady_clock::duration after_burst_gap_;
  std::atomic<std::size_t> bytes_{0};
  std::atomic<std::size_t> holders_{0};
  std::atomic<bool> burst_{false};
  std::mutex last_call_mutex_;
  bool called_ = false;
  std::chrono::steady_clock::time_point last_call_;
};

}  // namespace vexa::rt

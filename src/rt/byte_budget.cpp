/*
 * Keeps an atomic count of bytes against a fixed limit, and a count of live holders that shows
 * when a burst has ended. A Hold joins on construction, takes bytes through add, and returns them
 * all in its destructor, which may run the callback.
 */
#include "rt/byte_budget.hpp"

#include <utility>

namespace vexa::rt {

ByteBudget::ByteBudget(std::size_t limit, std::function<void()> after_burst, std::size_t burst_holders,
                       std::chrono::steady_clock::duration after_burst_gap)
    : limit_(limit),
      after_burst_(std::move(after_burst)),
      burst_holders_(burst_holders),
      burst_over_(burst_holders / 16),
      after_burst_gap_(after_burst_gap) {}

bool ByteBudget::take(std::size_t n) {
  std::size_t now = bytes_.load(std::memory_order_relaxed);
  do {
    // Subtracting keeps a huge n from overflowing a sum; bytes_ never passes limit_, so the
    // difference cannot wrap. With limit 100 and 90 taken, 20 > 10 is refused.
    if (n > limit_ - now) return false;
  } while (!bytes_.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
  return true;
}

void ByteBudget::joined() {
  const std::size_t now = holders_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (now >= burst_holders_ && !burst_.load(std::memory_order_relaxed)) burst_.store(true, std::memory_order_relaxed);
}

void ByteBudget::left(std::size_t n) {
  if (n > 0) bytes_.fetch_sub(n, std::memory_order_relaxed);
  const std::size_t now = holders_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (now > burst_over_ || !burst_.load(std::memory_order_relaxed)) return;
  {
    std::lock_guard lock(last_call_mutex_);
    const auto now = std::chrono::steady_clock::now();
    // burst_ stays set here, so a later departure tries again.
    if (called_ && now - last_call_ < after_burst_gap_) return;
    // Cleared under the lock: a burst that began meanwhile sets it again.
    if (!burst_.exchange(false, std::memory_order_relaxed)) return;
    called_ = true;
    last_call_ = now;
  }
  // Called after the lock is released, so a slow callback does not block other departing holders
  // on the mutex.
  if (after_burst_) after_burst_();
}

ByteBudget::Hold::Hold(ByteBudget* budget) : budget_(budget) {
  if (budget_) budget_->joined();
}

ByteBudget::Hold::~Hold() {
  if (budget_) budget_->left(held_);
}

bool ByteBudget::Hold::add(std::size_t n) {
  if (!budget_ || n == 0) return true;
  if (!budget_->take(n)) return false;
  held_ += n;
  return true;
}

}  // namespace vexa::rt

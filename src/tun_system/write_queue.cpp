/*
 * Holds packets in two bounded first-in, first-out lanes behind one mutex, which each operation
 * takes for its whole check and change. Neither side waits here: a full, empty or closed queue is
 * answered at once, and sleeping and waking are left to the callers. Closing is final, since
 * nothing clears the flag.
 */
#include "tun_system/write_queue.hpp"

#include <algorithm>
#include <utility>

namespace vexa::tun_system {

WriteQueue::WriteQueue(std::uint32_t limit_a, std::uint32_t limit_b) : limit_a_(limit_a), limit_b_(limit_b) {}

PushResult WriteQueue::push(WriteLane lane, bool count_drop, base::PooledBuf packet) {
  std::lock_guard lock(mutex_);
  if (closed_) return {PushStatus::Closed, std::move(packet)};
  const bool a = lane == WriteLane::A;
  auto& queue = a ? lane_a_ : lane_b_;
  // With a limit of 64, the 64th packet finds 63 queued and goes in, while the 65th finds 64 and
  // is handed back.
  if (queue.size() >= (a ? limit_a_ : limit_b_)) {
    if (count_drop) ++(a ? dropped_a_ : dropped_b_);
    return {PushStatus::Full, std::move(packet)};
  }
  queue.push_back(std::move(packet));
  auto& peak = a ? peak_a_ : peak_b_;
  peak = std::max(peak, static_cast<std::uint32_t>(queue.size()));
  // Kept apart from the lane peaks, which may fall at different moments and so cannot be added up.
  peak_total_ = std::max(peak_total_, static_cast<std::uint32_t>(lane_a_.size() + lane_b_.size()));
  return {PushStatus::Pushed, std::nullopt};
}

std::optional<base::PooledBuf> WriteQueue::pop() {
  std::lock_guard lock(mutex_);
  if (closed_) return std::nullopt;
  auto take = [](std::deque<base::PooledBuf>& queue) {
    base::PooledBuf packet = std::move(queue.front());
    queue.pop_front();
    return packet;
  };
  if (lane_a_.empty() && lane_b_.empty()) return std::nullopt;
  if (lane_b_.empty()) return take(lane_a_);
  if (lane_a_.empty()) return take(lane_b_);
  // The turn passes only when both lanes hold packets. On a new queue holding A1, A2, B1 and B2,
  // the order is A1, B1, A2, B2.
  const bool from_a = prefer_a_;
  prefer_a_ = !prefer_a_;
  return take(from_a ? lane_a_ : lane_b_);
}

void WriteQueue::close() {
  std::deque<base::PooledBuf> a;
  std::deque<base::PooledBuf> b;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    a.swap(lane_a_);
    b.swap(lane_b_);
  }
  // The buffers go back to their pools outside the lock (a pool takes its
  // own).
}

bool WriteQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool WriteQueue::empty() const {
  std::lock_guard lock(mutex_);
  return lane_a_.empty() && lane_b_.empty();
}

WriteQueueStats WriteQueue::stats() const {
  std::lock_guard lock(mutex_);
  return {dropped_a_,
          dropped_b_,
          peak_a_,
          peak_b_,
          peak_total_,
          static_cast<std::uint32_t>(lane_a_.size()),
          static_cast<std::uint32_t>(lane_b_.size())};
}

}  // namespace vexa::tun_system

/*
 * Jobs pass from producers to one consumer through a ring guarded by the queue's mutex. The
 * consumer either sleeps in pop() until a producer or close() wakes it, or runs only while it
 * holds a claim that push_or_claim() grants and pop_or_release() gives up. Wake-ups and discards
 * happen after unlocking.
 */
#include "tunnel/udp_queue.hpp"

#include <utility>

namespace vexa::tunnel {

void JobRing::push_back(UdpJobPtr job) {
  if (size_ == capacity_) {
    const std::size_t grown = capacity_ == 0 ? 4 : capacity_ * 2;
    auto slots = std::make_unique<UdpJobPtr[]>(grown);
    // Unrolls the ring so the oldest job lands in slot 0: with capacity 4 and head 3, slots 3, 0,
    // 1, 2 move to 0, 1, 2, 3.
    for (std::size_t i = 0; i < size_; ++i) slots[i] = std::move(slots_[(head_ + i) % capacity_]);
    slots_ = std::move(slots);
    capacity_ = grown;
    head_ = 0;
  }
  slots_[(head_ + size_) % capacity_] = std::move(job);
  ++size_;
}

// The ring must not be empty: nothing here checks, and size_ would wrap below zero.
UdpJobPtr JobRing::pop_front() {
  UdpJobPtr job = std::move(slots_[head_]);
  head_ = (head_ + 1) % capacity_;
  --size_;
  return job;
}

bool BoundedPacketQueue::push(const UdpJobPtr& job) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || jobs_.size() >= bound_) return false;
    jobs_.push_back(job);
    // Taking the flag gives one wake-up per sleep; pop() makes the waker before setting it, so
    // waker_ is not null below.
    wake = std::exchange(consumer_waiting_, false);
  }
  if (wake) waker_->wake();
  return true;
}

io::Task<std::optional<UdpJobPtr>> BoundedPacketQueue::pop() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!jobs_.empty()) co_return jobs_.pop_front();
      if (closed_) co_return std::nullopt;
      if (!waker_) waker_ = io::make_waker();
      consumer_waiting_ = true;
    }
    // A push or close between the unlock and this wait leaves a permit.
    co_await waker_->wait();
  }
}

BoundedPacketQueue::Pushed BoundedPacketQueue::push_or_claim(const UdpJobPtr& job) {
  std::lock_guard lock(mutex_);
  if (closed_ || jobs_.size() >= bound_) return Pushed::Rejected;
  jobs_.push_back(job);
  return std::exchange(consumer_claimed_, true) ? Pushed::Queued : Pushed::StartConsumer;
}

std::optional<UdpJobPtr> BoundedPacketQueue::pop_or_release() {
  // The slots of a drained queue go back, after the unlock: an idle session
  // holds none, and the next burst makes them anew.
  JobRing drained;
  std::lock_guard lock(mutex_);
  if (!closed_ && !jobs_.empty()) return jobs_.pop_front();
  // The claim drops under the same lock as the empty check, so a later push gets StartConsumer and
  // no job is stranded.
  consumer_claimed_ = false;
  if (jobs_.empty()) std::swap(drained, jobs_);
  return std::nullopt;
}

void BoundedPacketQueue::close() {
  JobRing dropped;
  io::WakerPtr waker;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    consumer_waiting_ = false;
    std::swap(dropped, jobs_);
    waker = waker_;
  }
  if (waker) waker->wake();
  while (!dropped.empty()) dropped.pop_front()->discard();
}

std::size_t BoundedPacketQueue::size() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

bool BoundedPacketQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace vexa::tunnel

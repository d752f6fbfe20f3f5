#include "tunnel/udp_queue.hpp"

#include <utility>

namespace vexa::tunnel {

bool BoundedPacketQueue::push(const UdpJobPtr& job) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || jobs_.size() >= bound_) return false;
    jobs_.push_back(job);
    wake = std::exchange(consumer_waiting_, false);
  }
  if (wake) waker_->wake();
  return true;
}

io::Task<std::optional<UdpJobPtr>> BoundedPacketQueue::pop() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!jobs_.empty()) {
        UdpJobPtr job = std::move(jobs_.front());
        jobs_.pop_front();
        co_return job;
      }
      if (closed_) co_return std::nullopt;
      consumer_waiting_ = true;
    }
    // A push or close between the unlock and this wait leaves a permit.
    co_await waker_->wait();
  }
}

void BoundedPacketQueue::close() {
  std::deque<UdpJobPtr> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    consumer_waiting_ = false;
    dropped.swap(jobs_);
  }
  waker_->wake();
  for (auto& job : dropped) job->discard();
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

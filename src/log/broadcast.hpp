// A bounded broadcast channel: every receiver sees every value sent after it
// subscribed, in order, until it falls more than `capacity` values behind;
// then it loses the oldest ones and is told how many.
//
// Sending never waits and never fails the sender: the channel keeps the
// latest `capacity` values in a ring, and a value sent while nobody
// subscribes is dropped on the spot. Any thread may send or receive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "io/waker.hpp"

namespace vexa::log {

template <class T>
class BroadcastReceiver;

// One value as a receiver gets it: the value and the number of values it
// lost just before this one because it lagged.
template <class T>
struct Delivery {
  T value;
  std::uint64_t missed = 0;
};

template <class T>
class Broadcast : public std::enable_shared_from_this<Broadcast<T>> {
 public:
  // Channels are shared with their receivers, so they live on the heap.
  static std::shared_ptr<Broadcast> create(std::size_t capacity) {
    return std::shared_ptr<Broadcast>(new Broadcast(capacity));
  }

  // Sends the value made by `make()` to the current receivers. `make` runs
  // only when somebody subscribes, so that a value nobody will read is never
  // built. Returns the number of receivers.
  template <class Make>
  std::size_t send_with(Make&& make) {
    std::lock_guard lock(mutex_);
    if (wakers_.empty()) return 0;
    ring_[tail_ % ring_.size()] = std::forward<Make>(make)();
    ++tail_;
    for (auto& [id, waker] : wakers_) waker->wake();
    return wakers_.size();
  }

  std::size_t send(T value) {
    return send_with([&]() -> T&& { return std::move(value); });
  }

  // A receiver that starts with the next value sent.
  BroadcastReceiver<T> subscribe() {
    std::lock_guard lock(mutex_);
    auto waker = io::make_waker();
    const std::uint64_t id = ++next_receiver_id_;
    wakers_.emplace_back(id, waker);
    return BroadcastReceiver<T>(this->shared_from_this(), id, tail_, std::move(waker));
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(mutex_);
    return wakers_.size();
  }

  std::size_t capacity() const { return ring_.size(); }

 private:
  friend class BroadcastReceiver<T>;

  explicit Broadcast(std::size_t capacity) : ring_(capacity == 0 ? 1 : capacity) {}

  std::optional<Delivery<T>> take(std::uint64_t& next) const {
    std::lock_guard lock(mutex_);
    if (next == tail_) return std::nullopt;
    std::uint64_t missed = 0;
    const std::uint64_t oldest = tail_ > ring_.size() ? tail_ - ring_.size() : 0;
    if (next < oldest) {
      missed = oldest - next;
      next = oldest;
    }
    Delivery<T> d{*ring_[next % ring_.size()], missed};
    ++next;
    return d;
  }

  void unsubscribe(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    std::erase_if(wakers_, [id](const auto& entry) { return entry.first == id; });
    // Nobody can read the kept values any more; give their memory back.
    if (wakers_.empty()) {
      for (auto& slot : ring_) slot.reset();
    }
  }

  mutable std::mutex mutex_;
  std::vector<std::optional<T>> ring_;
  std::uint64_t tail_ = 0;  // sequence number of the next value sent
  std::uint64_t next_receiver_id_ = 0;
  std::vector<std::pair<std::uint64_t, io::WakerPtr>> wakers_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : channel_(std::move(other.channel_)), id_(other.id_), next_(other.next_), waker_(std::move(other.waker_)) {}
  BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() {
    if (channel_) channel_->unsubscribe(id_);
  }

  // The next value, or none when nothing new has been sent.
  std::optional<Delivery<T>> try_recv() { return channel_->take(next_); }

  // Waits for the next value. Aborting the waiting task unwinds it.
  io::Task<Delivery<T>> recv() {
    for (;;) {
      if (auto d = try_recv()) co_return std::move(*d);
      co_await waker_->wait();
    }
  }

 private:
  friend class Broadcast<T>;
  BroadcastReceiver(std::shared_ptr<Broadcast<T>> channel, std::uint64_t id, std::uint64_t next, io::WakerPtr waker)
      : channel_(std::move(channel)), id_(id), next_(next), waker_(std::move(waker)) {}

  std::shared_ptr<Broadcast<T>> channel_;
  std::uint64_t id_;
  std::uint64_t next_;
  io::WakerPtr waker_;
};

}  // namespace vexa::log

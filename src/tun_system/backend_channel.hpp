// A bounded queue from the reader task to one consumer task: the reader
// never waits on it (a full queue refuses the item, the reader counts it),
// the consumer waits for the next item. Closing it is final: items still in
// it are handed out, then every receive sees the end.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "io/conn.hpp"
#include "io/waker.hpp"

namespace vexa::tun_system {

template <class T>
class BoundedChannel {
 public:
  explicit BoundedChannel(std::size_t capacity) : capacity_(capacity) {}

  // Takes the item unless the queue is full or closed; on refusal the item
  // stays with the caller.
  bool try_send(T& item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    waker_->wake();
    return true;
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // The next item, or none once the channel is closed and empty. Aborting
  // the waiting task unwinds it and loses no item.
  io::Task<std::optional<T>> recv() {
    for (;;) {
      if (auto item = take_or_end()) co_return std::move(*item);
      co_await waker_->wait();
    }
  }

  // As recv(), but also ends, with none, as soon as `other` wakes: the
  // caller tells that from the end by closed().
  io::Task<std::optional<T>> recv_or(io::Waker& other) {
    for (;;) {
      if (auto item = take_or_end()) co_return std::move(*item);
      // Named: co_await temporaries (README).
      auto wait = io::wait_either(*waker_, other);
      const std::size_t woken = co_await std::move(wait);
      if (woken == 1) co_return std::nullopt;
    }
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    waker_->wake();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  // The next item, an empty one at the end, or nothing yet.
  std::optional<std::optional<T>> take_or_end() {
    std::lock_guard lock(mutex_);
    if (!items_.empty()) {
      std::optional<T> item(std::move(items_.front()));
      items_.pop_front();
      return item;
    }
    if (closed_) return std::optional<T>{};
    return std::nullopt;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  io::WakerPtr waker_ = io::make_waker();
};

}  // namespace vexa::tun_system

// SlimFifo<T>: a first-in first-out store that holds no memory while it is
// empty. A std::deque keeps a map and a 512-byte block even then, and a
// multiplexer session owns several queues (each a channel and a leftover
// list) that are empty for nearly all of their life: by the thousand idle
// sessions, those blocks were most of what a session cost.
//
// A ring over one vector that doubles when full; the vector goes as soon
// as the last item leaves, so a queue that drains costs one allocation the
// next time it fills.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace vexa::io {

template <class T>
class SlimFifo {
 public:
  SlimFifo() = default;
  SlimFifo(SlimFifo&& o) noexcept { *this = std::move(o); }
  SlimFifo& operator=(SlimFifo&& o) noexcept {
    if (this != &o) {
      slots_ = std::exchange(o.slots_, {});
      head_ = std::exchange(o.head_, 0);
      count_ = std::exchange(o.count_, 0);
    }
    return *this;
  }
  SlimFifo(const SlimFifo&) = delete;
  SlimFifo& operator=(const SlimFifo&) = delete;

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Slots held: zero whenever the store is empty.
  std::size_t capacity() const { return slots_.size(); }

  void push_back(T&& v) {
    back_slot().emplace(std::move(v));
    ++count_;
  }
  void push_back(const T& v) {
    back_slot().emplace(v);
    ++count_;
  }

  T& front() { return *slots_[head_]; }

  void pop_front() {
    slots_[head_].reset();
    head_ = head_ + 1 == slots_.size() ? 0 : head_ + 1;
    if (--count_ == 0) clear();
  }

  void clear() {
    std::vector<std::optional<T>>().swap(slots_);
    head_ = 0;
    count_ = 0;
  }

 private:
  static constexpr std::size_t kFirstSlots = 4;

  // The free slot behind the last item, made when the ring is full.
  std::optional<T>& back_slot() {
    if (count_ == slots_.size()) grow();
    const std::size_t at = head_ + count_;
    return slots_[at < slots_.size() ? at : at - slots_.size()];
  }

  void grow() {
    std::vector<std::optional<T>> bigger(slots_.empty() ? kFirstSlots : 2 * slots_.size());
    for (std::size_t i = 0; i < count_; ++i) {
      auto& from = slots_[(head_ + i) % slots_.size()];
      bigger[i].emplace(std::move(*from));
    }
    slots_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace vexa::io

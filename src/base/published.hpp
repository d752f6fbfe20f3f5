// A value replaced whole and read as a snapshot. A writer publishes a new
// object; a reader takes a counted reference to whichever object is
// current and keeps using it after a later publish, so neither side waits
// for the other beyond the copy of one pointer. The object a publish
// replaces is released by whoever drops the last reference to it, never
// while the slot's lock is held: its destructor may be slow or touch
// other slots.
//
// `Published<const T>` hands out read-only snapshots; `Published<T>` suits
// objects such as resolvers whose calls are not const but which are
// themselves safe to share.
//
// The pointer sits behind a plain mutex held for one copy or swap.
// GCC 12's std::atomic<std::shared_ptr> is no cheaper on the read side
// (a lock bit in the pointer, then the count), is slower when several
// workers read at once (its lock spins), and releases that lock with
// relaxed order after a load, which a weakly ordered CPU such as the
// MIPS routers does not forgive.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace vexa::base {

template <class T>
class Published {
 public:
  using Snapshot = std::shared_ptr<T>;

  Published() noexcept = default;
  explicit Published(Snapshot initial) noexcept : value_(std::move(initial)) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  // The current object, or null before the first publish.
  Snapshot get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  // Makes `next` current.
  void publish(Snapshot next) {
    Snapshot old = exchange(std::move(next));
    // `old` goes here, after the slot has let go of it.
  }

  // Makes `next` current and hands back the object it replaced.
  Snapshot exchange(Snapshot next) {
    std::lock_guard lock(mutex_);
    value_.swap(next);
    return next;
  }

 private:
  mutable std::mutex mutex_;
  Snapshot value_;
};

}  // namespace vexa::base

/*
 * Implements a lock as one flag, locked_, kept under a briefly held mutex_, which tasks and
 * threads alike can claim. A successful claim returns an ApplyGuard whose end clears the flag,
 * signals freed_ for threads and wakes the queued tasks. Being woken grants nothing: a waiter owns
 * the lock only once it has seen the flag clear and set it under mutex_.
 */
#include "hub/apply_lock.hpp"

namespace vexa::hub {

ApplyGuard& ApplyGuard::operator=(ApplyGuard&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

void ApplyGuard::release() {
  if (auto* lock = std::exchange(lock_, nullptr)) lock->unlock();
}

io::Task<ApplyGuard> ApplyLock::lock() {
  auto waker = io::make_waker();
  std::uint64_t id = 0;
  {
    // The check and the enrolment share one hold of mutex_. An unlock between them would find no
    // waker to wake, and this task could wait on a free lock.
    std::lock_guard l(mutex_);
    if (!locked_) {
      locked_ = true;
      co_return ApplyGuard(this);
    }
    id = ++next_waiter_;
    waiters_.emplace_back(id, waker);
  }
  // Leaves the waiter list however the wait ends, an abort included.
  struct Leave {
    ApplyLock* self;
    std::uint64_t id;
    // Takes mutex_ itself, so no guard on it may still be alive here; the loop's guard is in an
    // inner scope and goes first on co_return.
    ~Leave() {
      std::lock_guard l(self->mutex_);
      std::erase_if(self->waiters_, [this](const auto& w) { return w.first == id; });
    }
  } leave{this, id};
  for (;;) {
    co_await waker->wait();
    std::lock_guard l(mutex_);
    if (!locked_) {
      locked_ = true;
      co_return ApplyGuard(this);
    }
  }
}

ApplyGuard ApplyLock::lock_blocking() {
  std::unique_lock l(mutex_);
  freed_.wait(l, [this] { return !locked_; });
  locked_ = true;
  return ApplyGuard(this);
}

ApplyGuard ApplyLock::try_lock() {
  std::lock_guard l(mutex_);
  if (locked_) return ApplyGuard();
  locked_ = true;
  return ApplyGuard(this);
}

void ApplyLock::unlock() {
  std::lock_guard l(mutex_);
  locked_ = false;
  freed_.notify_all();
  for (auto& [id, waker] : waiters_) waker->wake();
}

ApplyLock& apply_lock() {
  static ApplyLock* const lock = new ApplyLock;  // outlives static destruction
  return *lock;
}

}  // namespace vexa::hub

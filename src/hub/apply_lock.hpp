// The apply lock: every configuration apply, every TUN repair and the
// shutdown sequence run one at a time under it.
//
// Applies hold it across waits and the TUN repair takes it from the blocking
// pool, so it is a lock that a task can wait for without holding up its
// thread, that a plain thread can wait for, and that may be released on
// another thread than the one that took it (a task resumes where its
// executor puts it).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "io/conn.hpp"
#include "io/waker.hpp"

namespace vexa::hub {

class ApplyLock;

// Holds the lock until destroyed or moved from.
class ApplyGuard {
 public:
  ApplyGuard() = default;
  ApplyGuard(ApplyGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  ApplyGuard& operator=(ApplyGuard&& other) noexcept;
  ~ApplyGuard() { release(); }

  bool owns_lock() const { return lock_ != nullptr; }
  void release();

 private:
  friend class ApplyLock;
  explicit ApplyGuard(ApplyLock* lock) : lock_(lock) {}
  ApplyLock* lock_ = nullptr;
};

class ApplyLock {
 public:
  // Waits until the lock is free. Aborting the waiting task unwinds it
  // without taking the lock.
  io::Task<ApplyGuard> lock();
  // Blocks the calling thread until the lock is free.
  ApplyGuard lock_blocking();
  // Takes the lock when it is free at once.
  ApplyGuard try_lock();

 private:
  friend class ApplyGuard;
  void unlock();

  std::mutex mutex_;
  std::condition_variable freed_;
  bool locked_ = false;
  std::uint64_t next_waiter_ = 0;
  // Waiting tasks; all of them are woken when the lock is freed and race
  // for it again, so a waiter that was aborted meanwhile never strands the
  // others.
  std::vector<std::pair<std::uint64_t, io::WakerPtr>> waiters_;
};

// The process-wide apply lock.
ApplyLock& apply_lock();

}  // namespace vexa::hub

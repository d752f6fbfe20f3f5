// FairLock: an asynchronous mutual-exclusion lock that serves waiters in the
// order they started to wait. One guards each direction of a stream
// connection, so concurrent reads (or writes) from several tasks run one
// after another instead of interleaving their bytes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

#include "io/conn.hpp"

namespace vexa::net {

namespace asio = boost::asio;

class FairLock {
 public:
  FairLock() = default;
  ~FairLock();
  FairLock(const FairLock&) = delete;
  FairLock& operator=(const FairLock&) = delete;

  // Held while alive; released on destruction, also when the coroutine that
  // holds it is destroyed unfinished.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_) lock_->unlock();
    }

   private:
    friend class FairLock;
    explicit Guard(FairLock* lock) : lock_(lock) {}
    FairLock* lock_;
  };

  // Completes once the caller holds the lock. Aborting the waiting task
  // unwinds it without taking the lock.
  io::Task<Guard> lock();
  // Takes the lock when that needs no wait, without a coroutine of its
  // own; none while it is held or waited for.
  std::optional<Guard> try_lock();

 private:
  // The lock is the one slot of this channel: holding it means having put the
  // token in. Unlocking takes the token out, which moves the first queued
  // sender's token in and completes that sender, so hand-over is FIFO and a
  // newcomer's try_send cannot jump the queue. A token without a value: the
  // channel only counts what it holds instead of keeping a queue of values.
  using Queue = asio::experimental::concurrent_channel<void()>;

  // Takes the lock at once when nobody holds it and it has never been
  // contended (nullptr), or hands back the queue to wait in.
  Queue* take_or_queue(const asio::any_io_executor& ex);
  void unlock();
  // The queue a state word points to, if any.
  static Queue* queue_of(std::uintptr_t state);

  // Most locks (two per connection) are never contended: until one is, a
  // word is the whole lock, kFree or kHeld. The first task that finds it
  // held puts a queue there, with a token for the holder already in; from
  // then on the queue alone is the lock. One word with no mutex beside it,
  // since every connection carries four of them.
  static constexpr std::uintptr_t kFree = 0;
  static constexpr std::uintptr_t kHeld = 1;
  std::atomic<std::uintptr_t> state_{kFree};
};

}  // namespace vexa::net

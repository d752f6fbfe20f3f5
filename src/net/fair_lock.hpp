// FairLock: an asynchronous mutual-exclusion lock that serves waiters in the
// order they started to wait. One guards each direction of a stream
// connection, so concurrent reads (or writes) from several tasks run one
// after another instead of interleaving their bytes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <utility>

#include "io/conn.hpp"

namespace vexa::net {

namespace asio = boost::asio;

class FairLock {
 public:
  explicit FairLock(asio::any_io_executor ex) : token_(std::move(ex), 1) {}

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

 private:
  void unlock();

  // The lock is the one slot of this channel: holding it means having put the
  // token in. Unlocking takes the token out, which moves the first queued
  // sender's token in and completes that sender, so hand-over is FIFO and a
  // newcomer's try_send cannot jump the queue.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> token_;
};

}  // namespace vexa::net

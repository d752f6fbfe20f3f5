// Single-flight: one job per key at a time, every caller that asks for the
// same key meanwhile waiting for that job's result and getting its own copy.
//
// Generic over the result so the bookkeeping can be tested without a
// network; the resolver runs it over its question keys.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "io/conn.hpp"
#include "io/waker.hpp"

namespace vexa::dns {

template <class T>
class FlightGroup {
 public:
  class Call {
   public:
    // The result once the job has finished, copied for the caller, and
    // whether anyone joined the call after it was made.
    io::Task<std::pair<T, bool>> wait() {
      for (;;) {
        {
          std::unique_lock lock(mutex_);
          if (result_) {
            std::pair<T, bool> out{*result_, duplicates_ != 0};
            lock.unlock();
            // Several waiters may have checked before the wake-up and now
            // sleep on one permit: pass it on so that each of them wakes.
            waker_->wake();
            co_return out;
          }
        }
        co_await waker_->wait();
      }
    }

    bool shared() const {
      std::lock_guard lock(mutex_);
      return duplicates_ != 0;
    }

   private:
    friend class FlightGroup;
    mutable std::mutex mutex_;
    std::optional<T> result_;
    std::size_t duplicates_ = 0;
    io::WakerPtr waker_ = io::make_waker();
  };
  using CallPtr = std::shared_ptr<Call>;

  // The call in flight for `key`, joined (leader false), or a new one the
  // caller must run and finish (leader true).
  std::pair<CallPtr, bool> join(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(key);
    if (it != calls_.end()) {
      {
        std::lock_guard call_lock(it->second->mutex_);
        ++it->second->duplicates_;
      }
      return {it->second, false};
    }
    auto call = std::make_shared<Call>();
    calls_.emplace(key, call);
    return {std::move(call), true};
  }

  // Publishes the leader's result and takes the call out of the table
  // (unless a newer call has taken its key), then wakes the waiters.
  void finish(const std::string& key, const CallPtr& call, T result) {
    {
      std::lock_guard lock(mutex_);
      {
        std::lock_guard call_lock(call->mutex_);
        call->result_ = std::move(result);
      }
      if (auto it = calls_.find(key); it != calls_.end() && it->second == call) calls_.erase(it);
    }
    call->waker_->wake();
  }

  std::size_t in_flight() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, CallPtr> calls_;
};

}  // namespace vexa::dns

#include "io/waker.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vexa::io {

void Waker::wake() {
  std::vector<std::pair<std::uint64_t, Completion>> woken;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      permit_ = true;
      return;
    }
    woken.swap(waiters_);
  }
  for (auto& [id, done] : woken) done({});
}

void Waker::add_waiter(Completion done, std::uint64_t id) {
  std::unique_lock lock(mutex_);
  if (permit_) {
    // A wake-up arrived between the fast-path check and the suspension.
    permit_ = false;
    lock.unlock();
    done({});
    return;
  }
  waiters_.emplace_back(id, std::move(done));
}

void Waker::cancel(std::uint64_t id) {
  Completion done;
  {
    std::lock_guard lock(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->first == id) {
        done = std::move(it->second);
        waiters_.erase(it);
        break;
      }
    }
  }
  if (done) done(asio::error::operation_aborted);
}

Task<> Waker::wait() {
  auto self = shared_from_this();
  {
    std::lock_guard lock(self->mutex_);
    if (self->permit_) {
      self->permit_ = false;
      co_return;
    }
  }
  // Named (co_await temporaries, README), and holding a plain pointer: the
  // frame's `self` keeps the Waker alive.
  auto initiation = [me = self.get()](auto handler) {
    std::uint64_t id;
    {
      std::lock_guard lock(me->mutex_);
      id = ++me->next_id_;
    }
    auto slot = asio::get_associated_cancellation_slot(handler);
    // The completion may be triggered from any thread; it hops to the
    // waiter's own executor (its strand) and keeps that executor's
    // context running while the waiter sleeps, as a socket wait would.
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    Completion done = [h = std::move(handler), work = std::move(work), slot](boost::system::error_code ec) mutable {
      auto ex = work.get_executor();
      asio::post(ex, [h = std::move(h), w = std::move(work), slot, ec]() mutable {
        // Runs on the waiter's strand, where the slot is also emitted.
        if (slot.is_connected()) slot.clear();
        std::move(h)(ec);
      });
    };
    if (slot.is_connected()) {
      // The slot outlives neither the wait nor the Waker in any way that
      // matters: a late signal finds its id gone and does nothing.
      slot.assign([weak = me->weak_from_this(), id](asio::cancellation_type) {
        if (auto s = weak.lock()) s->cancel(id);
      });
    }
    me->add_waiter(std::move(done), id);
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(std::move(initiation),
                                                                                                asio::use_awaitable);
}

}  // namespace vexa::io

// Queue<T>: a first-in first-out hand-over between tasks, bounded or not,
// that can be closed. Multiplexer sessions pass frames, accepted streams and
// datagrams through these instead of keeping lists of waiters of their own.
//
// Closing fails every later send and every send still waiting for room;
// receivers get what was queued before the close, then none. A send that
// reported success is never lost. Senders wait in the order they came;
// receivers re-check after every wake-up.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "io/conn.hpp"
#include "io/runtime.hpp"
#include "io/slim_fifo.hpp"
#include "io/waker.hpp"

namespace vexa::io {

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

template <class T>
class Queue {
 public:
  // Holds at most `capacity` items; kUnbounded never makes a sender wait.
  Queue(const asio::any_io_executor& ex, std::size_t capacity) : channel_(ex, capacity), ready_(make_waker()) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Queues `item` when there is room now: false when full or closed (the
  // item is then dropped).
  bool try_send(T item) { return try_send_from(item); }

  // As try_send, but a refused `item` stays with the caller, who may still
  // send it some other way.
  bool try_send_from(T& item) {
    {
      std::lock_guard lock(mutex_);
      // try_send only moves on success.
      if (closed_ || !channel_.try_send(boost::system::error_code{}, std::move(item))) return false;
    }
    ready_->wake();
    return true;
  }

  // Queues `item`, waiting for room: false once the queue is closed. An
  // abort of the waiting task unwinds it without queueing.
  Task<bool> send(T item) {
    bool sent = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return false;
      // A moved-from item is never sent: try_send only moves on success.
      sent = channel_.try_send(boost::system::error_code{}, std::move(item));
    }
    if (!sent) {
      auto [ec] = co_await channel_.async_send(boost::system::error_code{}, std::move(item),
                                               asio::as_tuple(asio::use_awaitable));
      if (ec) {
        // Cancelled by close, or by an abort of this task (which unwinds).
        co_await throw_if_aborted();
        co_return false;
      }
    }
    ready_->wake();
    co_return true;
  }

  // The next item without waiting, or none when nothing is queued.
  std::optional<T> try_recv() {
    std::optional<T> out;
    if (channel_.try_receive([&](boost::system::error_code, T v) { out.emplace(std::move(v)); })) return out;
    return take_leftover();
  }

  // The next item, waiting for one: none once the queue is closed and empty.
  Task<std::optional<T>> recv() {
    for (;;) {
      if (auto item = try_recv()) co_return item;
      if (is_closed()) co_return take_leftover();
      co_await ready_->wait();
    }
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
    }
    // Fails the senders still waiting for room (close alone would leave them
    // hanging); only senders ever wait on the channel.
    channel_.cancel();
    {
      std::lock_guard lock(mutex_);
      // The channel drops what it buffers when closed: move it out first.
      while (channel_.try_receive([&](boost::system::error_code, T v) { leftover_.push_back(std::move(v)); })) {
      }
      channel_.close();
    }
    ready_->wake();
  }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // Woken by every send and by the close: a task that takes from several
  // queues with try_recv waits on these (wait_either) when all are empty.
  // Only for a queue that no task takes from with recv().
  Waker& arrivals() { return *ready_; }

 private:
  std::optional<T> take_leftover() {
    std::lock_guard lock(mutex_);
    if (leftover_.empty()) return std::nullopt;
    std::optional<T> out(std::move(leftover_.front()));
    leftover_.pop_front();
    return out;
  }

  // Receivers never wait on the channel itself: cancelling a waiting
  // receive leaves a buffered channel refusing sends (Boost 1.81), so they
  // wait on `ready_`, which every successful send wakes.
  // Its buffer is a SlimFifo: an empty queue holds no block.
  template <class... Signatures>
  struct Traits : asio::experimental::channel_traits<Signatures...> {
    template <class... Other>
    struct rebind {
      using other = Traits<Other...>;
    };
    template <class Element>
    struct container {
      using type = SlimFifo<Element>;
    };
  };
  using Channel =
      asio::experimental::basic_concurrent_channel<asio::any_io_executor, Traits<>, void(boost::system::error_code, T)>;
  Channel channel_;
  WakerPtr ready_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  SlimFifo<T> leftover_;
};

}  // namespace vexa::io

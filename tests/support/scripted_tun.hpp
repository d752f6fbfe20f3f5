// A TUN stack without a device, for the owner, the hand-off and the
// controller: sources that hand out what a test queues, a closer that
// answers as scripted, and a starter that builds them.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "tun/owner.hpp"
#include "tun/start.hpp"

namespace vexa::testing {

// Waits `d` and ignores aborts meanwhile: a task stuck in a call that
// cannot be interrupted.
inline io::Task<void> uninterruptible_sleep(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::bind_cancellation_slot(
      boost::asio::cancellation_slot(), boost::asio::redirect_error(boost::asio::use_awaitable, ec)));
}

// Items are polled every few milliseconds; an abort ends the wait.
template <class Item>
class ScriptedQueue {
 public:
  explicit ScriptedQueue(io::RuntimePtr rt) : rt_(std::move(rt)) {}
  void push(std::expected<Item, base::BaseError> item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
  }
  void close() { closed_ = true; }
  bool closed() const { return closed_; }
  // While set, a wait ignores aborts and the close for this long.
  std::chrono::milliseconds stuck{0};
  // A task has waited on the queue.
  std::atomic<bool> entered{false};

  io::Task<std::expected<Item, base::BaseError>> next() {
    entered = true;
    if (stuck.count() > 0) co_await uninterruptible_sleep(stuck);
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          auto item = std::move(items_.front());
          items_.pop_front();
          co_return item;
        }
      }
      if (closed_) co_return std::unexpected(base::BaseError::closed());
      co_await rt_->sleep(std::chrono::milliseconds(2));
    }
  }

 private:
  io::RuntimePtr rt_;
  std::mutex mutex_;
  std::deque<std::expected<Item, base::BaseError>> items_;
  std::atomic<bool> closed_{false};
};

class ScriptedTcpSource final : public tun::TunTcpSource {
 public:
  explicit ScriptedTcpSource(io::RuntimePtr rt) : queue(std::move(rt)) {}
  io::Task<std::expected<tun::AcceptedFlow, base::BaseError>> accept() override { return queue.next(); }
  std::optional<base::BaseError> close() override {
    queue.close();
    return close_error;
  }
  ScriptedQueue<tun::AcceptedFlow> queue;
  std::optional<base::BaseError> close_error;
};

class ScriptedUdpSource final : public tun::TunUdpSource {
 public:
  explicit ScriptedUdpSource(io::RuntimePtr rt) : queue(std::move(rt)) {}
  io::Task<std::expected<tun::ReceivedDatagram, base::BaseError>> recv() override { return queue.next(); }
  std::optional<base::BaseError> close() override {
    queue.close();
    return close_error;
  }
  ScriptedQueue<tun::ReceivedDatagram> queue;
  std::optional<base::BaseError> close_error;
};

class ScriptedCloser final : public tun::TunCloser {
 public:
  ScriptedCloser() : slot(std::make_shared<tun::FailureSlot>()) {}
  void begin_close() override { slot->begin_close(); }
  tun::TunFailurePtr failure() const override { return slot->failure(); }
  std::expected<tun::TunOwnerSnapshot, tun::TunCloseError> close() override {
    slot->begin_close();
    ++closes;
    return answer;
  }
  tun::FailureSlotPtr slot;
  std::expected<tun::TunOwnerSnapshot, tun::TunCloseError> answer = tun::TunOwnerSnapshot{};
  std::atomic<int> closes{0};
};

// One scripted stack per start; the test reaches each generation's parts.
class ScriptedStarter final : public tun::TunStarter {
 public:
  struct Stack {
    std::shared_ptr<ScriptedTcpSource> tcp;
    std::shared_ptr<ScriptedUdpSource> udp;
    std::shared_ptr<ScriptedCloser> closer;
  };
  explicit ScriptedStarter(io::RuntimePtr rt) : rt_(std::move(rt)) {}

  std::expected<tun::TunHandle, base::ErrorPtr> start(const tun::TunSettings& settings) override {
    ++entered_starts;
    if (start_delay.count() > 0) std::this_thread::sleep_for(start_delay);
    std::lock_guard lock(mutex_);
    ++starts_;
    if (refuse_next) {
      refuse_next = false;
      return std::unexpected(tun::text_error("scripted start refused"));
    }
    Stack s{std::make_shared<ScriptedTcpSource>(rt_), std::make_shared<ScriptedUdpSource>(rt_),
            std::make_shared<ScriptedCloser>()};
    s.udp->queue.stuck = udp_stuck;
    stacks_.push_back(s);
    tun::TunHandle h;
    h.stack = settings.stack;
    h.tcp = s.tcp;
    h.udp = s.udp;
    h.closer = s.closer;
    return h;
  }
  Stack last() {
    std::lock_guard lock(mutex_);
    return stacks_.back();
  }
  int starts() {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  bool refuse_next = false;
  std::chrono::milliseconds udp_stuck{0};
  // A start that blocks this long, as a device open may.
  std::chrono::milliseconds start_delay{0};
  // Starts begun, finished or not.
  std::atomic<int> entered_starts{0};

 private:
  io::RuntimePtr rt_;
  std::mutex mutex_;
  std::vector<Stack> stacks_;
  int starts_ = 0;
};

}  // namespace vexa::testing

#include "io/waker.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vexa::io {

namespace {

// The completion of a suspended wait: it may be triggered from any thread;
// it hops to the waiter's own executor (its strand), posted, or with `here`
// run at once when that strand is running on this thread. The waiting
// task's context runs on meanwhile without a guard of ours: the task itself
// holds its context's work until it ends. Two words, the handler and its
// slot, so the type-erased completion keeps them in place instead of in a
// block of their own per wait.
template <class Handler>
auto on_waiter_strand(Handler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  return [h = std::move(handler), slot](bool here, auto... results) mutable {
    auto ex = asio::get_associated_executor(h);
    auto resume = [h = std::move(h), slot, results...]() mutable {
      // Runs on the waiter's strand, where the slot is also emitted.
      if (slot.is_connected()) slot.clear();
      std::move(h)(results...);
    };
    if (here) {
      asio::dispatch(ex, std::move(resume));
    } else {
      asio::post(ex, std::move(resume));
    }
  };
}

}  // namespace

// Named (co_await temporaries, README). The operation's frame holds it,
// so it keeps the Waker alive until the wait is over.
struct Waker::Initiation {
  std::shared_ptr<Waker> me;

  template <class Handler>
  void operator()(Handler handler) const {
    const std::uint64_t id = me->new_id();
    auto slot = asio::get_associated_cancellation_slot(handler);
    Completion done = on_waiter_strand(std::move(handler));
    if (slot.is_connected()) {
      // The slot outlives neither the wait nor the Waker in any way that
      // matters: a late signal finds its id gone and does nothing.
      slot.assign([weak = me->weak_from_this(), id](asio::cancellation_type) {
        if (auto s = weak.lock()) s->cancel(id);
      });
    }
    me->add_waiter(std::move(done), id);
  }
};

// One wait registered on two wakers. Whichever fires first finishes it and
// takes the registration off the other; a wake-up that reaches the other
// afterwards was meant for someone, so it is handed back to that waker (a
// wake() has left its permit already, but a permit taken at registration
// has not).
struct EitherWait : std::enable_shared_from_this<EitherWait> {
  using Done = std::move_only_function<void(bool here, boost::system::error_code, std::size_t)>;

  std::atomic<bool> finished{false};
  Done done;
  std::weak_ptr<Waker> wakers[2];
  std::uint64_t ids[2] = {0, 0};

  void fire(std::size_t which, bool here, boost::system::error_code ec) {
    if (finished.exchange(true)) {
      if (!ec) {
        if (auto w = wakers[which].lock()) w->wake();
      }
      return;
    }
    drop_registration(1 - which);
    std::exchange(done, {})(here, ec, which);
  }

  void abort() {
    if (finished.exchange(true)) return;
    drop_registration(0);
    drop_registration(1);
    std::exchange(done, {})(false, asio::error::operation_aborted, 0);
  }

  void drop_registration(std::size_t which) {
    // Destroyed here, outside the waker's lock: it holds this object.
    if (auto w = wakers[which].lock()) (void)w->take_waiter(ids[which]);
  }

  void register_on(std::size_t which) {
    auto w = wakers[which].lock();
    if (!w) return;
    ids[which] = w->new_id();
    w->add_waiter(
        [self = shared_from_this(), which](bool here, boost::system::error_code ec) { self->fire(which, here, ec); },
        ids[which]);
    // Finished before this registration went in (by the other side, from
    // any thread): it would wait for nobody.
    if (finished.load()) drop_registration(which);
  }
};

void Waker::wake() { wake_all(false); }

void Waker::wake_here() {
  // A task resumed here may drop the last other hold on this waker.
  const auto self = shared_from_this();
  wake_all(true);
}

void Waker::wake_all(bool here) {
  std::vector<std::pair<std::uint64_t, Completion>> woken;
  Completion only;
  {
    std::lock_guard lock(mutex_);
    // Left even when waiters are woken: a task that checked its condition
    // before this wake-up but has not registered yet must not sleep through
    // it. A waiter woken here pays one extra check for it at most.
    permit_ = true;
    if (waiters_.empty()) return;
    if (waiters_.size() == 1) {
      // The storage stays: a waiter resumed here waits again at once, and
      // would otherwise allocate it anew for every wake-up.
      only = std::move(waiters_.front().second);
      waiters_.clear();
    } else {
      woken.swap(waiters_);
    }
  }
  if (only) {
    only(here, {});
    return;
  }
  for (auto& [id, done] : woken) done(here, {});
  // The storage goes back for the next waiters: a waker woken once per
  // chunk would otherwise allocate it anew for every wait.
  woken.clear();
  std::lock_guard lock(mutex_);
  if (waiters_.capacity() == 0) waiters_.swap(woken);
}

bool Waker::take_permit() {
  std::lock_guard lock(mutex_);
  return std::exchange(permit_, false);
}

std::uint64_t Waker::new_id() {
  std::lock_guard lock(mutex_);
  return ++next_id_;
}

void Waker::add_waiter(Completion done, std::uint64_t id) {
  std::unique_lock lock(mutex_);
  if (permit_) {
    // A wake-up arrived between the fast-path check and the suspension.
    permit_ = false;
    lock.unlock();
    done(false, {});
    return;
  }
  waiters_.emplace_back(id, std::move(done));
}

Waker::Completion Waker::take_waiter(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->first == id) {
      Completion done = std::move(it->second);
      waiters_.erase(it);
      return done;
    }
  }
  return {};
}

void Waker::cancel(std::uint64_t id) {
  if (Completion done = take_waiter(id)) done(false, asio::error::operation_aborted);
}

void Waker::shed() {
  std::vector<std::pair<std::uint64_t, Completion>> kept;
  std::lock_guard lock(mutex_);
  if (waiters_.empty()) kept.swap(waiters_);
}

namespace {

Task<> already_woken() { co_return; }

}  // namespace

// Not a coroutine: the wait is the operation's frame alone, not a frame of
// its own above it (every idle stream waits here). The permit is taken
// when the wait is made, and again when it starts (add_waiter).
Task<> Waker::wait() {
  if (take_permit()) return already_woken();
  return asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      Initiation{shared_from_this()}, asio::use_awaitable);
}

Task<bool> Waker::wait_or_aborted() {
  auto self = shared_from_this();
  if (self->take_permit()) co_return true;
  // Named: co_await temporaries (README).
  auto token = asio::as_tuple(asio::use_awaitable);
  auto initiation = Initiation{self};
  auto [ec] =
      co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(std::move(initiation), token);
  co_return !ec;
}

Task<std::size_t> wait_either(Waker& a, Waker& b) {
  // The frame keeps both alive until the wait is over.
  auto first = a.shared_from_this();
  auto second = b.shared_from_this();
  if (first->take_permit()) co_return 0;
  if (second->take_permit()) co_return 1;
  auto initiation = [&first, &second](auto handler) {
    auto wait = std::make_shared<EitherWait>();
    wait->wakers[0] = first;
    wait->wakers[1] = second;
    auto slot = asio::get_associated_cancellation_slot(handler);
    wait->done = on_waiter_strand(std::move(handler));
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<EitherWait>(wait)](asio::cancellation_type) {
        if (auto w = weak.lock()) w->abort();
      });
    }
    wait->register_on(0);
    if (!wait->finished.load()) wait->register_on(1);
  };
  const std::size_t woken =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code, std::size_t)>(
          std::move(initiation), asio::use_awaitable);
  co_return woken;
}

}  // namespace vexa::io

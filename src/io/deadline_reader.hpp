// The read side shared by DeadlineConn and DeadlinePacketConn: read
// deadlines over a connection whose reads cannot be interrupted without
// losing what they already took from the peer.
//
// While a read deadline is set, each read of the inner connection runs in a
// background task on the reader's strand, and the caller waits for "the
// background read finished OR the deadline fired". A caller that times out
// leaves the background read running; whatever it receives is kept and
// handed to the next read, so no byte is lost. Aborting the waiting task
// leaves the background read running too (it is a task of its own).
//
// Without a deadline a read goes straight to the inner connection. Once a
// deadline is set while such a direct read is running, the wrapper cannot
// apply its own deadline to that read, so it hands deadlines to the inner
// connection for good ("passthrough").
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "io/conn.hpp"
#include "io/deadline.hpp"
#include "io/runtime.hpp"
#include "io/waker.hpp"

namespace vexa::io {

// `Outcome` is what a finished inner read produced besides its bytes: a
// count for streams, the source address for packets, or the error.
template <class Outcome>
class DeadlineReader {
 public:
  struct Kept {
    base::Bytes bytes;
    std::size_t offset = 0;  // bytes before it have been handed out
    Outcome outcome{};
    bool has_rest() const { return offset < bytes.size(); }
    // Copies what fits into `dst` and consumes it.
    std::size_t take_into(ByteSpan dst) {
      const auto n = std::min(bytes.size() - offset, dst.size());
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), n, dst.begin());
      offset += n;
      return n;
    }
  };

  explicit DeadlineReader(RuntimePtr runtime) : read_deadline_(runtime), runtime_(std::move(runtime)) {}

  // One read. `Op` supplies, for its kind of read:
  //   R                       the result type (a Result<...>)
  //   Task<R> direct()        the same read straight on the inner connection
  //   bool empty_room()       nothing could be received (an empty slice)
  //   R no_room()             the result for that case
  //   Task<Kept> background() the inner read for a background task; it must
  //                           not refer to the caller's memory
  //   R take(Kept&)           delivers kept bytes, consuming what it uses;
  //                           what it leaves is kept for the next read
  //
  // A read that finds nothing kept and no deadline set goes straight to the
  // inner connection without a coroutine frame of this wrapper's beyond a
  // small guard, so that an idle reader holds little.
  template <class Op>
  Task<typename Op::R> read(Op op) {
    if (idle()) {
      if (std::optional<Task<typename Op::R>> direct = try_direct(op)) return std::move(*direct);
    }
    return read_through(std::move(op));
  }

  // Whether no read result is kept and no background read is running, so
  // that readiness is the inner connection's own.
  bool idle() const {
    Pending* pending = published();
    if (!pending) return true;
    std::lock_guard lock(pending->mutex);
    return pending->state == State::Idle;
  }

  // Whether a read deadline is set (here or, once passed through, on the
  // inner connection).
  bool deadline_armed() const { return read_deadline_armed_.load() || passthrough_.load(); }

  // `forward(d)` applies the deadline to the inner connection.
  template <class Forward>
  Result<> set_read_deadline(OptDuration d, Forward forward) {
    if (passthrough_.load()) return forward(d);
    read_deadline_armed_.store(d.has_value());
    read_deadline_.set(d);
    if (inner_read_active_.load()) {
      passthrough_.store(true);
      return forward(d);
    }
    return {};
  }

  // `close_inner()` closes the inner connection. A read waiting for the
  // background read ends with Closed (or the next read does).
  template <class CloseInner>
  Result<> close(CloseInner close_inner) {
    WakerPtr woken;
    // Nothing to end without a published read: a background read is only
    // started once its state is published, and most connections never need
    // one, so their closes (several per connection) take no lock here.
    if (Pending* pending = published()) {
      {
        std::lock_guard lock(pending->mutex);
        if (pending->state == State::InFlight) {
          pending->kept = Kept{{}, 0, base::fail(BaseError::closed())};
          pending->state = State::Ready;
          woken = std::move(pending->waker);
        }
      }
      std::lock_guard lock(pending->task_mutex);
      if (pending->reader_task) {
        pending->reader_task.abort();
        pending->reader_task = {};
      }
    }
    auto result = close_inner();
    if (woken) woken->wake();
    return result;
  }

 private:
  enum class State { Idle, InFlight, Ready };

  struct ClearOnExit {
    std::atomic<bool>& flag;
    ~ClearOnExit() { flag.store(false); }
  };

  // The read straight on the inner connection, unless a read deadline is
  // set (none). Announces the direct read before looking at the deadline
  // flag, and set_read_deadline sets the flag before looking at this one,
  // so at least one side sees the other: a deadline set at this very moment
  // is never lost on a direct read.
  template <class Op>
  std::optional<Task<typename Op::R>> try_direct(Op& op) {
    if (passthrough_.load()) return op.direct();
    inner_read_active_.store(true);
    if (!read_deadline_armed_.load()) return guarded_direct<typename Op::R>(op.direct(), inner_read_active_);
    inner_read_active_.store(false);
    return std::nullopt;
  }

  // The direct read with the flag that announces it cleared once it ends.
  template <class R>
  static Task<R> guarded_direct(Task<R> direct, std::atomic<bool>& active) {
    ClearOnExit guard{active};
    co_return co_await std::move(direct);
  }

  // The read when something is kept, a background read runs or a deadline
  // is set (and whatever the state turns into while it goes on).
  template <class Op>
  Task<typename Op::R> read_through(Op op) {
    for (;;) {
      auto [state, kept] = take_ready();
      if (state == State::Ready) {
        auto result = op.take(kept);
        if (kept.has_rest()) put_back(std::move(kept));
        co_return result;
      }
      if (state == State::Idle) {
        if (std::optional<Task<typename Op::R>> direct = try_direct(op)) co_return co_await std::move(*direct);
        // A background read into no room would report 0, which reads as
        // the end of the stream.
        if (op.empty_room()) co_return op.no_room();
        co_await start_background(op.background());
        continue;
      }
      if (!co_await wait_in_flight()) co_return base::fail(BaseError::timeout());
    }
  }

  struct Pending {
    std::mutex mutex;
    State state = State::Idle;
    Kept kept;  // meaningful in Ready
    // Identifies the background read that may fill InFlight: a read that
    // was aborted but ended anyway must not land in a later read's slot.
    std::uint64_t ticket = 0;
    WakerPtr waker;  // the reader waiting for InFlight to end
    std::mutex task_mutex;
    TaskHandle reader_task;  // the latest background read
  };

  // The state of background reads once one has started, else null (Idle).
  Pending* published() const { return published_.load(std::memory_order_acquire); }

  std::pair<State, Kept> take_ready() {
    Pending* pending = published();
    if (!pending) return {State::Idle, Kept{}};
    std::lock_guard lock(pending->mutex);
    if (pending->state != State::Ready) return {pending->state, Kept{}};
    pending->state = State::Idle;
    return {State::Ready, std::move(pending->kept)};
  }

  void put_back(Kept kept) {
    Pending* pending = published();
    if (!pending) return;  // cannot be: a kept result came from it
    std::lock_guard lock(pending->mutex);
    // Only one reader at a time: nothing can have started since the take.
    if (pending->state != State::Idle) return;
    pending->kept = std::move(kept);
    pending->state = State::Ready;
  }

  Task<> start_background(Task<Kept> body) {
    // Made by the reader, the only one to touch the owning pointer; the
    // other threads see the state through the published pointer.
    if (!pending_) {
      pending_ = std::make_shared<Pending>();
      published_.store(pending_.get(), std::memory_order_release);
    }
    std::uint64_t ticket;
    {
      std::lock_guard lock(pending_->mutex);
      pending_->kept = Kept{};
      pending_->state = State::InFlight;
      ticket = ++pending_->ticket;
    }
    // The inner connection is used by its owner's strand only, so the
    // background read runs there too.
    auto strand = co_await asio::this_coro::executor;
    auto handle = runtime_->spawn_on(std::move(strand), run_background(pending_, ticket, std::move(body)));
    std::lock_guard lock(pending_->task_mutex);
    pending_->reader_task = std::move(handle);
  }

  static Task<> run_background(std::shared_ptr<Pending> pending, std::uint64_t ticket, Task<Kept> body) {
    Kept kept = co_await std::move(body);
    co_await throw_if_aborted();
    WakerPtr woken;
    {
      std::lock_guard lock(pending->mutex);
      if (pending->state != State::InFlight || pending->ticket != ticket) co_return;  // close() came first
      pending->kept = std::move(kept);
      pending->state = State::Ready;
      woken = std::move(pending->waker);
    }
    if (woken) woken->wake();
  }

  // Waits until the background read has finished (true) or the deadline
  // passed first (false). The notifier is the one current when the wait
  // begins: setting the deadline anew fires it, clearing it lets the wait
  // go on without limit.
  Task<bool> wait_in_flight() {
    Pending* pending = published();
    if (!pending) co_return true;
    if (!waker_) waker_ = make_waker();
    auto notifier = read_deadline_.notifier();
    for (;;) {
      {
        std::lock_guard lock(pending->mutex);
        if (pending->state != State::InFlight) co_return true;
        pending->waker = waker_;
      }
      if (!notifier->register_waker(waker_)) co_return false;
      co_await waker_->wait();
    }
  }

  Deadline read_deadline_;
  // Made with the first background read, as is the waker: most wrapped
  // connections never have a read deadline, and would carry both idle
  // (the background read's handle and its lock included).
  std::shared_ptr<Pending> pending_;
  std::atomic<Pending*> published_{nullptr};
  RuntimePtr runtime_;
  // One waker per wrapper (one reader at a time), so that registering it
  // again and again with the same notifier adds a single entry. Touched by
  // the reader only.
  WakerPtr waker_;
  std::atomic<bool> passthrough_{false};
  std::atomic<bool> inner_read_active_{false};
  std::atomic<bool> read_deadline_armed_{false};
};

}  // namespace vexa::io

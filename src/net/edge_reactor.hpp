// EdgeReactor: readiness of stream sockets, registered in the event loop's
// own epoll set.
//
// Asio's reactor re-arms a descriptor with EPOLL_CTL_MOD for every
// readiness wait, removes it with EPOLL_CTL_DEL before closing an adopted
// descriptor and switches it to non-blocking mode with an ioctl of its own.
// On a router that sets up thousands of short connections a second, those
// calls are a good part of each connection's cost. Here a socket is added
// once, edge-triggered for input and output, to the very set the loop's
// thread sleeps in, and touched again only by an owner that stops its input
// reports for a while (watch_input): closing the descriptor takes it out of
// the set. A report reaches its socket in the loop's own wake-up, with no
// second set to ask: each socket's event data is a loop operation of ours,
// which the loop's reactor queues as it queues its own descriptors' (see
// asio_reactor.hpp for how the set is reached). Timers, posts and every
// other Asio object work as before.
//
// Events are matched to sockets by their slot: a report already taken from
// the kernel when its socket goes away, or one of a socket kept open
// elsewhere after its registration ended (a descriptor shared with a forked
// child, say), reaches the slot's next socket, if any, as a readiness that
// is not there. That costs the next step of that socket one system call
// that would block, after which its waits sleep again: a readiness kept is
// a hint, never a promise of bytes.
//
// Readiness is kept per direction as the kernel last reported it, and a
// wait ends at once while it is set: a wait after a step that did not use
// up all there was must not sleep on an edge that already came. A step that
// would block clears it, so every non-blocking step on a registered socket
// goes through mark() and would_block(); a step that skipped them would
// leave its next wait spinning. So does a read of a stream socket that took
// less than it asked for (read_drained): the kernel hands out everything
// queued, so nothing was left, and every byte that comes later is an edge
// of its own. Not once an end of the input (a FIN, a reset, an error) has
// been reported, though: that report stands for the end itself, which is
// read after the bytes before it, and no edge would come for it again. The
// mark taken before the step keeps an edge that arrives during the step
// from being cleared. A reader that must not start a read unless bytes are
// there asks the kernel once while the readiness is set (known_ready) and
// clears it the same way; while it is clear, a read would block or its
// bytes' report is on its way, so the read may as well wait.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/detail/scheduler_operation.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "net/direction.hpp"

namespace vexa::net {

namespace asio = boost::asio;

// One pending wait's completion handler, kept without a heap allocation
// when it is small (the handler of an awaited wait is a few pointers).
class ReadinessHandler {
 public:
  ReadinessHandler() = default;
  template <class Handler>
  explicit ReadinessHandler(Handler&& handler) {
    using H = std::decay_t<Handler>;
    // Asio's handler wrappers (the cancellation slot's binder among them)
    // do not declare their moves noexcept, though none can throw: they
    // move pointers and executors. Kept inline all the same.
    constexpr bool in_place = sizeof(H) <= kInline && alignof(H) <= alignof(std::max_align_t);
    if constexpr (in_place) {
      new (storage_) H(std::forward<Handler>(handler));
    } else {
      *reinterpret_cast<H**>(storage_) = new H(std::forward<Handler>(handler));
    }
    ops_ = &Stored<H, in_place>::kOps;
  }
  ReadinessHandler(ReadinessHandler&& other) noexcept : ops_(std::exchange(other.ops_, nullptr)) {
    if (ops_) ops_->move(other.storage_, storage_);
  }
  ReadinessHandler& operator=(ReadinessHandler&& other) noexcept {
    if (this != &other) {
      reset();
      ops_ = std::exchange(other.ops_, nullptr);
      if (ops_) ops_->move(other.storage_, storage_);
    }
    return *this;
  }
  ~ReadinessHandler() { reset(); }

  explicit operator bool() const { return ops_ != nullptr; }
  // Drops the handler without running it (as Asio drops pending work at
  // shutdown).
  void reset() {
    if (auto* ops = std::exchange(ops_, nullptr)) ops->destroy(storage_);
  }
  // Hands `ec` to the handler through its own executor (`fallback` when it
  // has none): run in place when `may_run_here` and that executor allows it,
  // else posted. Leaves this object empty.
  void complete(boost::system::error_code ec, const asio::any_io_executor& fallback, bool may_run_here) {
    if (auto* ops = std::exchange(ops_, nullptr)) ops->complete(storage_, ec, fallback, may_run_here);
  }

 private:
  static constexpr std::size_t kInline = 4 * sizeof(void*);
  struct Ops {
    void (*move)(void* from, void* to) noexcept;
    void (*destroy)(void* at) noexcept;
    void (*complete)(void* at, boost::system::error_code ec, const asio::any_io_executor& fallback, bool here);
  };
  template <class H>
  static void finish(H handler, boost::system::error_code ec, const asio::any_io_executor& fallback, bool here) {
    auto ex = asio::get_associated_executor(handler, fallback);
    auto call = [h = std::move(handler), ec]() mutable { std::move(h)(ec); };
    if (here) {
      asio::dispatch(ex, std::move(call));
    } else {
      asio::post(ex, std::move(call));
    }
  }
  // A handler of type H kept in the storage itself, or behind a pointer
  // there when it does not fit.
  template <class H, bool kInPlace>
  struct Stored {
    static H* get(void* at) {
      if constexpr (kInPlace) {
        return static_cast<H*>(at);
      } else {
        return *static_cast<H**>(at);
      }
    }
    static void destroy(void* at) noexcept {
      if constexpr (kInPlace) {
        get(at)->~H();
      } else {
        delete get(at);
      }
    }
    static void move(void* from, void* to) noexcept {
      if constexpr (kInPlace) {
        new (to) H(std::move(*get(from)));
        destroy(from);
      } else {
        *static_cast<H**>(to) = get(from);
      }
    }
    static void complete(void* at, boost::system::error_code ec, const asio::any_io_executor& fallback, bool here) {
      H local(std::move(*get(at)));
      destroy(at);
      finish(std::move(local), ec, fallback, here);
    }
    static constexpr Ops kOps{&move, &destroy, &complete};
  };

  alignas(std::max_align_t) unsigned char storage_[kInline];
  const Ops* ops_ = nullptr;
};

class EdgeRegistration;

class EdgeReactor final : public asio::io_context::service {
 public:
  static asio::io_context::id id;

  explicit EdgeReactor(asio::io_context& loop);
  ~EdgeReactor() override;

  // The io_context behind `ex` (a plain or stranded executor of one), else
  // null.
  static asio::io_context* loop_of(const asio::any_io_executor& ex);
  // Adds `fd` (a socket that stays open while registered) to the set of the
  // loop behind `ex`, for input and output, edge-triggered. The loop's
  // reactor is made on first use; executors of anything but an io_context
  // cannot register.
  static base::Result<EdgeRegistration> register_with(const asio::any_io_executor& ex, int fd);
  base::Result<EdgeRegistration> add(int fd);
  // A place for a descriptor that its owner adds to the loop's set and
  // takes out of it itself, with the registration's event_data() and
  // flags of its own (an exclusive listener). Its reports and waits work
  // as a socket's; it is not counted by sockets().
  base::Result<EdgeRegistration> reserve();

  // The event loop's own executor: the registered sockets' wake-ups start
  // there.
  const asio::any_io_executor& executor() const { return executor_; }

  // Sockets registered now: the connections (and their dials) the loop
  // serves, a measure of how loaded it is.
  std::size_t sockets();

 private:
  friend class EdgeRegistration;
  static constexpr int kDirections = 2;

  // The pending waits of one direction: mostly one, sometimes a few (a
  // read and a readiness probe of the same connection, say).
  class Waiters {
   public:
    bool empty() const { return !first_ && (!more_ || more_->empty()); }
    void add(ReadinessHandler handler, std::uint32_t number);
    // Moves every handler to `out`; returns how many.
    std::size_t take_all(std::vector<ReadinessHandler>& out);
    // The same, the first of them to `first` (empty before) and the
    // others to `more`.
    std::size_t take_all(ReadinessHandler& first, std::vector<ReadinessHandler>& more);
    // The handler of wait `number`, if still pending.
    ReadinessHandler take(std::uint32_t number);

   private:
    struct Waiter {
      ReadinessHandler handler;
      std::uint32_t number;
    };
    std::size_t take_more(std::vector<ReadinessHandler>& out);
    ReadinessHandler first_;
    std::uint32_t first_number_ = 0;
    std::unique_ptr<std::vector<Waiter>> more_;
  };

  struct Slot;
  // What the loop's reactor queues when the kernel reports a slot's
  // socket: run by the loop like any of its operations, with the events
  // reported since the reactor last looked.
  class Event final : public asio::detail::scheduler_operation {
   public:
    Event(EdgeReactor* reactor, Slot* slot);

   private:
    static void run(void* owner, asio::detail::scheduler_operation* base, const boost::system::error_code& ec,
                    std::size_t events);
    EdgeReactor* const reactor_;
    Slot* const slot_;
  };

  struct Slot {
    Slot(EdgeReactor* reactor, std::uint32_t i) : index(i), event(reactor, this) {}
    const std::uint32_t index;
    std::uint32_t generation = 0;
    bool in_use = false;
    bool reserved = false;  // by reserve(): not one of the loop's sockets
    bool ready[kDirections] = {false, false};
    // An end of the input has been reported (see read_drained).
    bool input_end = false;
    // Counts the readiness reports per direction; read without the lock
    // by the steps' marks.
    std::atomic<std::uint32_t> reports[kDirections] = {0, 0};
    // Numbers every wait: a cancellation meant for an earlier wait of the
    // same direction finds no wait of its number and does nothing.
    std::uint32_t wait_number = 0;
    Waiters waiters[kDirections];
    // The socket's event data in the loop's set; outlives every report.
    Event event;
  };

  // The handlers one report wakes: mostly one per direction.
  struct Woken {
    ReadinessHandler first[kDirections];
    std::vector<ReadinessHandler> more;
  };

  class CancelWait;

  void shutdown() override;
  // A free slot, in use from now on; none is added to the set here.
  base::Result<EdgeRegistration> take_slot(bool reserved);
  // Ends a registration: its pending waits complete with operation_aborted.
  void remove(Slot* slot, std::uint32_t generation);
  void unwatch(int fd);
  void watch_input(Slot* slot, std::uint32_t generation, int fd, bool on);
  void start_wait(Slot* slot, std::uint32_t generation, Direction dir, ReadinessHandler handler,
                  asio::cancellation_slot cancel);
  void cancel_wait(Slot* slot, std::uint32_t generation, Direction dir, std::uint32_t wait_number);
  void would_block(Slot* slot, std::uint32_t generation, Direction dir, std::uint32_t mark);
  bool read_drained(Slot* slot, std::uint32_t generation, std::uint32_t mark);
  bool known_ready(Slot* slot, std::uint32_t generation, Direction dir);
  bool input_end_reported(Slot* slot, std::uint32_t generation);
  // The waits pending hold the loop's work, as any pending operation of
  // the loop does, so that a loop runs while a socket wait is pending. Called
  // with the lock held; returns whether the caller, once the lock is let
  // go, ends that work (the last wait went).
  void hold_work_locked();
  bool release_work_locked();
  // A report of `events` for `slot`: wakes its waits in place.
  void on_event(Slot& slot, std::uint32_t events);
  void take_event(Slot& slot, std::uint32_t events, Woken& out);

  asio::any_io_executor executor_;
  asio::detail::scheduler& scheduler_;
  int epoll_fd_ = -1;  // the loop's own set

  std::mutex mutex_;
  std::deque<Slot> slots_;
  // Reused in the order they were freed: a report still on its way for an
  // ended registration then mostly finds its slot unused.
  std::deque<std::uint32_t> free_;
  std::size_t pending_ = 0;   // waits stored across all slots
  std::size_t reserved_ = 0;  // slots in use that reserve() gave
  bool holding_work_ = false;
  bool shut_down_ = false;
};

// One socket's place in an EdgeReactor; dropping it ends the registration
// (no system call: the owner closes the descriptor, which leaves the set).
class EdgeRegistration {
 public:
  EdgeRegistration() = default;
  EdgeRegistration(EdgeRegistration&& other) noexcept
      : reactor_(std::exchange(other.reactor_, nullptr)), slot_(other.slot_), generation_(other.generation_) {}
  EdgeRegistration& operator=(EdgeRegistration&& other) noexcept {
    if (this != &other) {
      reset();
      reactor_ = std::exchange(other.reactor_, nullptr);
      slot_ = other.slot_;
      generation_ = other.generation_;
    }
    return *this;
  }
  ~EdgeRegistration() { reset(); }

  explicit operator bool() const { return reactor_ != nullptr; }
  EdgeReactor* reactor() const { return reactor_; }
  // The event data of the registered descriptor in the loop's set.
  void* event_data() const { return reactor_ ? static_cast<void*>(&slot_->event) : nullptr; }
  void reset() {
    if (auto* r = std::exchange(reactor_, nullptr)) r->remove(slot_, generation_);
  }
  // Ends the registration and takes `fd`, which stays open, out of the set.
  void reset_and_unwatch(int fd) {
    if (auto* r = reactor_) {
      reset();
      r->unwatch(fd);
    }
  }

  // Stops (`on` false) or restarts the reports of input on `fd`, the
  // registered socket, for an owner that takes no input from it until a
  // wait of its own on something else has ended: a relay direction waiting
  // for its destination would otherwise be woken by every segment its
  // source's peer sends meanwhile. A read wait pending meanwhile hears
  // nothing. Restarting reports input that is already there at once, so no
  // edge is lost; the readiness kept for reads is untouched either way.
  // Costs a system call each way, so it is for waits that many arrivals
  // would otherwise interrupt.
  void watch_input(int fd, bool on) {
    if (reactor_) reactor_->watch_input(slot_, generation_, fd, on);
  }

  // Taken before a non-blocking step in `dir`, and handed to would_block()
  // when the step would block. Any thread; 0 when not registered.
  std::uint32_t mark(Direction dir) const {
    return reactor_ ? slot_->reports[dir == Direction::Read ? 0 : 1].load(std::memory_order_acquire) : 0;
  }
  void would_block(Direction dir, std::uint32_t mark) {
    if (reactor_) reactor_->would_block(slot_, generation_, dir, mark);
  }
  // After a read of the stream socket that took less than it asked for,
  // with the mark taken before it: clears the read readiness, as a read
  // that would block does, unless a report came meanwhile or an end of the
  // input has been reported. Whether it did.
  bool read_drained(std::uint32_t mark) { return reactor_ && reactor_->read_drained(slot_, generation_, mark); }
  // Whether a wait in `dir` would end at once: the last report said ready
  // and no step has blocked since. False when not registered.
  bool known_ready(Direction dir) const { return reactor_ && reactor_->known_ready(slot_, generation_, dir); }
  // Whether an end of the input (a FIN, a reset, an error) has been
  // reported: once it has, a read never waits. False when not registered.
  bool input_end_reported() const { return reactor_ && reactor_->input_end_reported(slot_, generation_); }
  // One non-blocking step in `dir` (nullopt when it would block), with its
  // mark taken and handed back.
  template <class Step>
  auto step(Direction dir, Step&& step) {
    const std::uint32_t before = mark(dir);
    auto done = std::forward<Step>(step)();
    if (!done) would_block(dir, before);
    return done;
  }

  // Completes with no error once `dir` may make progress (at once while
  // the socket is known to be ready), with operation_aborted when the
  // handler's cancellation slot is emitted or the registration ends first.
  // Never completes inside the call. Several waits may be pending.
  template <class Token>
  auto async_wait(Direction dir, Token&& token) {
    auto start = [this, dir](auto handler) {
      asio::cancellation_slot cancel = asio::get_associated_cancellation_slot(handler);
      reactor_->start_wait(slot_, generation_, dir, ReadinessHandler(std::move(handler)), cancel);
    };
    return asio::async_initiate<Token, void(boost::system::error_code)>(start, token);
  }

 private:
  friend class EdgeReactor;
  EdgeRegistration(EdgeReactor* reactor, EdgeReactor::Slot* slot, std::uint32_t generation)
      : reactor_(reactor), slot_(slot), generation_(generation) {}

  EdgeReactor* reactor_ = nullptr;
  EdgeReactor::Slot* slot_ = nullptr;  // stable: the reactor keeps its slots in a deque
  std::uint32_t generation_ = 0;
};

}  // namespace vexa::net

// The runtime service the runtime-neutral layers use to start tasks, run
// blocking work, sleep and read the monotonic clock.
//
// Tasks are Asio coroutines. Each spawned task runs on an executor that runs
// one of its handlers at a time (its strand): the runtime picks one for a new
// task (spawn; the native runtime places it on one of its single-thread
// workers), or the caller gives it (spawn_on), which is how helper tasks
// share their owner's strand. Aborting a task emits terminal cancellation on
// its strand: the operation it waits on completes, and the task unwinds at
// that point without running more of its code.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace vexa::io {

namespace asio = boost::asio;
using Duration = std::chrono::nanoseconds;

// Stands between the executors of a runtime and whoever posts to them from
// outside (a spawn, an abort). Posts go through while it is open; close()
// refuses the later ones and waits for those under way, after which the
// owner may let the executors go.
class PostGate {
 public:
  // Holds a post under way for as long as it lives; false when refused.
  class Pass {
   public:
    explicit Pass(PostGate& gate);
    ~Pass();
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    explicit operator bool() const { return open_; }

   private:
    PostGate& gate_;
    bool open_;
  };

  // Idempotent.
  void close();

 private:
  // Posts under way, with kClosed added once closed; 32 bits are lock-free
  // on the 32-bit targets too.
  static constexpr std::uint32_t kClosed = std::uint32_t{1} << 31;
  std::atomic<std::uint32_t> state_{0};
};

// A counted reference to a spawned task. Dropping it detaches the task;
// abort() cancels it. Copies share the same task.
class TaskHandle {
 public:
  TaskHandle() = default;
  void abort() const;
  // Whether the task has ended (for tests and bookkeeping).
  bool finished() const;
  explicit operator bool() const { return state_ != nullptr; }

  struct State;

 private:
  friend TaskHandle spawn_task(asio::any_io_executor, asio::awaitable<void>, std::shared_ptr<PostGate>);
  explicit TaskHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Starts `task` on `ex` (which should be a strand when the executor runs on
// several threads). Exceptions that escape the task end it quietly.
TaskHandle spawn_task(asio::any_io_executor ex, asio::awaitable<void> task);
// The same for a task whose aborts post to `ex` only while `gate` lets
// them: the caller has passed the gate for the spawn itself.
TaskHandle spawn_task(asio::any_io_executor ex, asio::awaitable<void> task, std::shared_ptr<PostGate> gate);
// The same for a task nobody can abort or ask about: no shared state and no
// cancellation signal are made for it, which is most of what a spawn costs
// beside the task itself.
void spawn_detached_task(asio::any_io_executor ex, asio::awaitable<void> task);

// Completes at once; if the calling task has been aborted, throws so that
// the task unwinds instead of running on. Operations that swallow the
// aborted error code call it after each wait.
asio::awaitable<void> throw_if_aborted();
// The same check without a coroutine frame of its own, for a caller that
// has its state at hand:
//   io::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
void throw_if_cancelled(const asio::cancellation_state& state);

// Whether the calling thread is one of a runtime's worker threads, running
// its event loop: work posted from here to any of that runtime's workers
// will run (barring shutdown).
bool on_worker_thread();

// Marks the calling thread as a worker thread while alive.
class WorkerThreadMark {
 public:
  WorkerThreadMark();
  ~WorkerThreadMark();
  WorkerThreadMark(const WorkerThreadMark&) = delete;
  WorkerThreadMark& operator=(const WorkerThreadMark&) = delete;

 private:
  bool was_;
};

class Spawner {
 public:
  virtual ~Spawner() = default;
  // A new task on a strand the runtime picks.
  virtual TaskHandle spawn(asio::awaitable<void> task) = 0;
  // A new task on the given executor (e.g. the caller's strand).
  virtual TaskHandle spawn_on(asio::any_io_executor ex, asio::awaitable<void> task) = 0;
  // spawn for a caller that drops the handle at once (a task per accepted
  // connection): a runtime may start it without a handle
  // (spawn_detached_task). By default it is spawn with the handle dropped.
  virtual void spawn_detached(asio::awaitable<void> task) { (void)spawn(std::move(task)); }
  // spawn_detached for a task that takes over the calling task's work on
  // the same connection (a handshake handing its stream on): placed on the
  // calling worker when called from one of the runtime's workers, where the
  // stream's wake-ups already arrive, so that neither the start nor any
  // later wake-up has to cross to another thread. It then runs at once, up
  // to its first wait, before the call returns. Elsewhere it is
  // spawn_detached.
  virtual void spawn_detached_here(asio::awaitable<void> task) { spawn_detached(std::move(task)); }
  // Runs the job on the blocking pool; completes when it has ended. The
  // job's exceptions are swallowed. Cancelling the waiting task ends the
  // wait at once (the task unwinds) but does not stop the job, which runs
  // to its end: it must own what it touches.
  virtual asio::awaitable<void> spawn_blocking(std::move_only_function<void()> job) = 0;
  virtual bool is_multi_thread() const = 0;
};

class Timer {
 public:
  virtual ~Timer() = default;
  // Completes once `d` has passed (a duration past the clock's range never
  // completes). Aborting the sleeping task unwinds it.
  virtual asio::awaitable<void> sleep(Duration d) = 0;
  // Monotonic time since the first reading in the process; never decreases.
  virtual Duration now() const = 0;
};

class Runtime : public Spawner, public Timer {};

using RuntimePtr = std::shared_ptr<Runtime>;

// The process-wide monotonic origin shared by every Timer::now.
Duration monotonic_since_start();

// Arms `timer` to expire `d` from now; a `d` past the steady clock's range
// never expires (adding it would overflow).
void expire_after_or_never(asio::steady_timer& timer, Duration d);

}  // namespace vexa::io

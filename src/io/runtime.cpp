/*
 * Starts coroutines on Asio executors and lets other threads cancel them through shared state that
 * the handle and the completion handler both hold. An abort passes the gate, if there is one, then
 * posts to the task's executor, where the signal is emitted. The rest is small helpers for timers,
 * cancellation checks, a per-thread worker mark and a monotonic origin.
 */
#include "io/runtime.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <optional>
#include <thread>
#include <utility>

namespace vexa::io {

// Counts itself in even when the gate is closed, since the destructor subtracts unconditionally.
// One atomic step both adds and reads the closed bit, so a pass is either refused or seen by
// close().
PostGate::Pass::Pass(PostGate& gate)
    : gate_(gate), open_((gate.state_.fetch_add(1, std::memory_order_acquire) & kClosed) == 0) {}

PostGate::Pass::~Pass() { gate_.state_.fetch_sub(1, std::memory_order_release); }

// With two passes alive the state becomes kClosed + 2, and the loop yields until only kClosed is
// left. A thread that calls this while holding a Pass would spin forever.
void PostGate::close() {
  state_.fetch_or(kClosed, std::memory_order_acq_rel);
  while ((state_.load(std::memory_order_acquire) & ~kClosed) != 0) std::this_thread::yield();
}

struct TaskHandle::State {
  State(asio::any_io_executor e, std::shared_ptr<PostGate> g) : ex(std::move(e)), gate(std::move(g)) {}
  asio::any_io_executor ex;
  std::shared_ptr<PostGate> gate;    // null: ex outlives every handle
  asio::cancellation_signal signal;  // touched only on ex
  std::atomic<bool> done{false};
  std::atomic<bool> aborted{false};
};

void TaskHandle::abort() const {
  if (!state_ || state_->done.load() || state_->aborted.exchange(true)) return;
  // Lives until the function returns, so the post below is finished before close() can return.
  std::optional<PostGate::Pass> pass;
  if (state_->gate && !pass.emplace(*state_->gate)) return;  // the task went with its executor
  asio::post(state_->ex, [s = state_] {
    // Checked again because the task may have ended between the post and this handler.
    if (!s->done.load()) s->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::finished() const { return !state_ || state_->done.load(); }

void expire_after_or_never(asio::steady_timer& timer, Duration d) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  // Compares against the remaining range, because now + d could itself overflow.
  if (d >= Clock::time_point::max() - now) {
    timer.expires_at(Clock::time_point::max());
  } else {
    timer.expires_at(now + std::chrono::duration_cast<Clock::duration>(d));
  }
}

TaskHandle spawn_task(asio::any_io_executor ex, asio::awaitable<void> task) {
  return spawn_task(std::move(ex), std::move(task), nullptr);
}

TaskHandle spawn_task(asio::any_io_executor ex, asio::awaitable<void> task, std::shared_ptr<PostGate> gate) {
  auto state = std::make_shared<TaskHandle::State>(ex, std::move(gate));
  // The handler's copy of the state keeps the signal alive while the task runs, even if every
  // handle is dropped.
  asio::co_spawn(ex, std::move(task), asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) {
                   state->done.store(true);
                 }));
  return TaskHandle(state);
}

void spawn_detached_task(asio::any_io_executor ex, asio::awaitable<void> task) {
  asio::co_spawn(std::move(ex), std::move(task), [](const std::exception_ptr&) {});
}

void throw_if_cancelled(const asio::cancellation_state& state) {
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

asio::awaitable<void> throw_if_aborted() { throw_if_cancelled(co_await asio::this_coro::cancellation_state); }

namespace {
thread_local bool t_on_worker_thread = false;
}  // namespace

bool on_worker_thread() { return t_on_worker_thread; }

// Remembers the earlier value, so a nested mark does not clear the outer one when it ends.
WorkerThreadMark::WorkerThreadMark() : was_(std::exchange(t_on_worker_thread, true)) {}

WorkerThreadMark::~WorkerThreadMark() { t_on_worker_thread = was_; }

Duration monotonic_since_start() {
  static const auto start = std::chrono::steady_clock::now();
  const auto now = std::chrono::steady_clock::now();
  if (now < start) return Duration::zero();
  return std::chrono::duration_cast<Duration>(now - start);
}

}  // namespace vexa::io

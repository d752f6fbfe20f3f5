/*
 * Places coroutines on worker executors and sends blocking jobs to a separate thread pool. Each
 * spawn takes a pass of the shared gate before it picks or uses an executor, so after close() the
 * task is dropped without touching a context. Blocking jobs and sleeps take no pass; they suspend
 * the calling task on its own executor.
 */
#include "rt/native_runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/offload.hpp"

namespace vexa::rt {

NativeRuntime::NativeRuntime(WorkerContexts& workers, asio::thread_pool& blocking)
    : one_thread_each_(true), blocking_(blocking) {
  for (std::size_t i = 0; i < workers.size(); ++i) contexts_.push_back(&workers[i]);
}

NativeRuntime::NativeRuntime(asio::io_context& ioc, asio::thread_pool& blocking)
    : contexts_{&ioc}, one_thread_each_(false), blocking_(blocking) {}

asio::any_io_executor NativeRuntime::new_strand() {
  // Relaxed is enough because the counter only spreads load: with 3 contexts, counts 0 to 4 pick
  // 0, 1, 2, 0, 1.
  const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
  auto ex = contexts_[i]->get_executor();
  if (one_thread_each_) return ex;
  return asio::make_strand(ex);
}

void NativeRuntime::close() { gate_->close(); }

TaskHandle NativeRuntime::spawn(asio::awaitable<void> task) {
  // Held until return, so close() waits for a spawn already under way.
  const io::PostGate::Pass pass(*gate_);
  if (!pass) return {};
  return io::spawn_task(new_strand(), std::move(task), gate_);
}

void NativeRuntime::spawn_detached(asio::awaitable<void> task) {
  const io::PostGate::Pass pass(*gate_);
  if (pass) io::spawn_detached_task(new_strand(), std::move(task));
}

std::optional<asio::any_io_executor> NativeRuntime::calling_worker() const {
  if (!one_thread_each_) return std::nullopt;
  for (asio::io_context* context : contexts_) {
    // True only on a thread currently running that context, so a foreign thread matches none and
    // the caller falls back to new_strand().
    if (context->get_executor().running_in_this_thread()) return context->get_executor();
  }
  return std::nullopt;
}

void NativeRuntime::spawn_detached_here(asio::awaitable<void> task) {
  const io::PostGate::Pass pass(*gate_);
  if (!pass) return;
  std::optional<asio::any_io_executor> here = calling_worker();
  io::spawn_detached_task(here ? std::move(*here) : new_strand(), std::move(task));
}

TaskHandle NativeRuntime::spawn_on(asio::any_io_executor ex, asio::awaitable<void> task) {
  const io::PostGate::Pass pass(*gate_);
  if (!pass) return {};
  return io::spawn_task(std::move(ex), std::move(task), gate_);
}

asio::awaitable<void> NativeRuntime::spawn_blocking(std::move_only_function<void()> job) {
  // Named: co_await temporaries (README).
  std::move_only_function<void(OffloadDone)> hand_over = [&pool = blocking_,
                                                          job = std::move(job)](OffloadDone done) mutable {
    // The handler owns the job, which therefore survives cancellation of the waiting task.
    asio::post(pool, [job = std::move(job), done = std::move(done)]() mutable {
      // An exception is dropped so that done() still runs; without that report the task would wait
      // until cancelled.
      try {
        job();
      } catch (...) {
      }
      done();
    });
  };
  co_await wait_offloaded(std::move(hand_over));
}

asio::awaitable<void> NativeRuntime::sleep(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  io::expire_after_or_never(timer, d);
  // as_tuple returns a cancelled wait's error instead of throwing it, leaving the abort to the
  // next check.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_await io::throw_if_aborted();
}

}  // namespace vexa::rt

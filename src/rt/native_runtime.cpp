#include "rt/native_runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vexa::rt {

NativeRuntime::NativeRuntime(WorkerContexts& workers, asio::thread_pool& blocking)
    : one_thread_each_(true), blocking_(blocking) {
  for (std::size_t i = 0; i < workers.size(); ++i) contexts_.push_back(&workers[i]);
}

NativeRuntime::NativeRuntime(asio::io_context& ioc, asio::thread_pool& blocking)
    : contexts_{&ioc}, one_thread_each_(false), blocking_(blocking) {}

asio::any_io_executor NativeRuntime::new_strand() {
  const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
  auto ex = contexts_[i]->get_executor();
  if (one_thread_each_) return ex;
  return asio::make_strand(ex);
}

TaskHandle NativeRuntime::spawn(asio::awaitable<void> task) { return io::spawn_task(new_strand(), std::move(task)); }

void NativeRuntime::spawn_detached(asio::awaitable<void> task) { io::spawn_detached_task(new_strand(), std::move(task)); }

TaskHandle NativeRuntime::spawn_on(asio::any_io_executor ex, asio::awaitable<void> task) {
  return io::spawn_task(std::move(ex), std::move(task));
}

asio::awaitable<void> NativeRuntime::spawn_blocking(std::move_only_function<void()> job) {
  auto& pool = blocking_;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&pool](auto handler, std::move_only_function<void()> j) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool, [h = std::move(handler), j = std::move(j), w = std::move(work)]() mutable {
          try {
            j();
          } catch (...) {
          }
          auto ex = w.get_executor();
          asio::dispatch(ex, std::move(h));
        });
      },
      asio::use_awaitable, std::move(job));
}

asio::awaitable<void> NativeRuntime::sleep(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  io::expire_after_or_never(timer, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_await io::throw_if_aborted();
}

}  // namespace vexa::rt

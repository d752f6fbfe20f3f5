// A running NativeRuntime for tests: worker threads, each running its own
// io_context, a blocking pool, and run() to drive a coroutine to its end from
// the test thread (with a watchdog so that a hung test fails instead of
// hanging).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "rt/native_runtime.hpp"

namespace vexa::testing {

namespace asio = boost::asio;

class TestRuntime {
 public:
  explicit TestRuntime(unsigned threads = 2);
  ~TestRuntime();
  TestRuntime(const TestRuntime&) = delete;
  TestRuntime& operator=(const TestRuntime&) = delete;

  rt::NativeRuntime& runtime() { return *runtime_; }
  std::shared_ptr<rt::NativeRuntime> runtime_ptr() { return runtime_; }
  // The first worker's context (for sockets a test opens itself).
  asio::io_context& context() { return workers_[0]; }
  // The executor a new task would get: the next worker's, which runs one
  // handler at a time as a strand does.
  asio::any_io_executor strand() { return runtime_->new_strand(); }

  // Runs the coroutine on the next worker and waits for its result. Fails the
  // test (and throws) when it does not finish within `limit`.
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto fut = asio::co_spawn(strand(), std::move(task), asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) {
      throw std::runtime_error("test coroutine did not finish in time");
    }
    return fut.get();
  }

 private:
  rt::WorkerContexts workers_;
  asio::thread_pool blocking_;
  std::shared_ptr<rt::NativeRuntime> runtime_;
  std::vector<std::thread> threads_;
};

// Waits `d` inside a coroutine, on its own executor: the tasks started beside
// it get that long to run.
inline asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace vexa::testing

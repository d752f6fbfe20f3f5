// NativeRuntime: the Runtime over the process's multi-thread io_context and
// its blocking pool.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "io/runtime.hpp"

namespace vexa::rt {

namespace asio = boost::asio;
using io::Duration;
using io::TaskHandle;

class NativeRuntime final : public io::Runtime {
 public:
  NativeRuntime(asio::io_context& ioc, asio::thread_pool& blocking) : ioc_(ioc), blocking_(blocking) {}

  TaskHandle spawn(asio::awaitable<void> task) override;
  TaskHandle spawn_on(asio::any_io_executor ex, asio::awaitable<void> task) override;
  asio::awaitable<void> spawn_blocking(std::move_only_function<void()> job) override;
  bool is_multi_thread() const override { return true; }
  asio::awaitable<void> sleep(Duration d) override;
  Duration now() const override { return io::monotonic_since_start(); }

  asio::io_context& context() { return ioc_; }
  // A fresh strand on the worker threads.
  asio::any_io_executor new_strand();

 private:
  asio::io_context& ioc_;
  asio::thread_pool& blocking_;
};

}  // namespace vexa::rt

// The process's asynchronous runtime: one io_context run by the worker
// threads, and the blocking pool for file and other blocking work.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rt/native_runtime.hpp"

namespace vexa::cli {

namespace asio = boost::asio;

// Linux keeps 15 bytes of a thread name.
inline constexpr char kWorkerThreadName[] = "vexa-worker";
inline constexpr char kBlockingThreadName[] = "vexa-blocking";
static_assert(sizeof kWorkerThreadName - 1 <= 15 && sizeof kBlockingThreadName - 1 <= 15);

// Far above what any machine this runs on can use; a larger count is
// refused before a thread starts instead of exhausting the system's
// threads or memory.
inline constexpr std::uint32_t kMaxWorkerThreads = 1024;
inline constexpr std::uint32_t kBlockingThreads = 4;

class ProcessRuntime {
 public:
  // Starts the threads. The error is the reason text of "build runtime: ";
  // on failure every thread already started has been stopped again.
  static std::expected<std::unique_ptr<ProcessRuntime>, std::string> build(std::uint32_t workers);

  ~ProcessRuntime() { shutdown(); }
  ProcessRuntime(const ProcessRuntime&) = delete;
  ProcessRuntime& operator=(const ProcessRuntime&) = delete;

  const std::shared_ptr<rt::NativeRuntime>& runtime() const { return runtime_; }

  // Stops the io_context and the blocking pool and joins their threads;
  // tasks still running are dropped with the io_context. Idempotent.
  void shutdown();

 private:
  ProcessRuntime();
  std::expected<void, std::string> start_threads(std::uint32_t count, const char* name, void (*body)(ProcessRuntime&));
  static void run_worker(ProcessRuntime& self);
  static void run_blocking(ProcessRuntime& self);

  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  // Built without threads of its own: its threads are started here, so that
  // they carry a name and a failure to start one is an error, not an abort.
  asio::thread_pool blocking_{0};
  std::shared_ptr<rt::NativeRuntime> runtime_;
  std::vector<std::thread> threads_;
};

// Names the calling thread (cut to the 15 bytes Linux keeps).
void set_thread_name(const char* name);

}  // namespace vexa::cli

// The process's asynchronous runtime: the worker threads, each running its
// own io_context, and the blocking pool for file and other blocking work.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rt/native_runtime.hpp"
#include "rt/worker_contexts.hpp"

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

  // Stops the worker contexts and the blocking pool and joins their threads;
  // tasks still running are dropped with the contexts. Idempotent.
  void shutdown();

 private:
  explicit ProcessRuntime(std::uint32_t workers);
  // Starts `count` threads named `name`; thread i runs body(*this, i).
  std::expected<void, std::string> start_threads(std::uint32_t count, const char* name,
                                                 void (*body)(ProcessRuntime&, std::uint32_t));
  static void run_worker(ProcessRuntime& self, std::uint32_t i);
  static void run_blocking(ProcessRuntime& self, std::uint32_t i);

  rt::WorkerContexts workers_;
  // Built without threads of its own: its threads are started here, so that
  // they carry a name and a failure to start one is an error, not an abort.
  asio::thread_pool blocking_{0};
  std::shared_ptr<rt::NativeRuntime> runtime_;
  std::vector<std::thread> threads_;
};

// Names the calling thread (cut to the 15 bytes Linux keeps).
void set_thread_name(const char* name);

}  // namespace vexa::cli

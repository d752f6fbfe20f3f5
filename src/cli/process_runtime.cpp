#include "cli/process_runtime.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>

namespace vexa::cli {

void set_thread_name(const char* name) {
  char cut[16] = {};
  std::strncpy(cut, name, sizeof cut - 1);
  ::pthread_setname_np(::pthread_self(), cut);
}

ProcessRuntime::ProcessRuntime(std::uint32_t workers)
    : workers_(workers), runtime_(std::make_shared<rt::NativeRuntime>(workers_, blocking_)) {}

std::expected<std::unique_ptr<ProcessRuntime>, std::string> ProcessRuntime::build(std::uint32_t workers) {
  if (workers == 0 || workers > kMaxWorkerThreads) {
    return std::unexpected("worker thread count " + std::to_string(workers) + " is outside 1.." +
                           std::to_string(kMaxWorkerThreads));
  }
  std::unique_ptr<ProcessRuntime> rt(new ProcessRuntime(workers));
  auto started = rt->start_threads(workers, kWorkerThreadName, &run_worker);
  if (started) started = rt->start_threads(kBlockingThreads, kBlockingThreadName, &run_blocking);
  if (!started) return std::unexpected(started.error());  // the destructor stops what started
  return rt;
}

std::expected<void, std::string> ProcessRuntime::start_threads(std::uint32_t count, const char* name,
                                                               void (*body)(ProcessRuntime&, std::uint32_t)) {
  // Each thread reports once it carries its name, so that the runtime is
  // complete, names included, when build() returns.
  struct Started {
    std::mutex mutex;
    std::condition_variable cv;
    std::uint32_t count = 0;
  } started;
  std::uint32_t created = 0;
  std::expected<void, std::string> outcome;
  for (; created < count; ++created) {
    try {
      threads_.emplace_back([this, name, body, created, &started] {
        set_thread_name(name);
        {
          // Notified under the lock: once the count is complete the waiter
          // may return and end `started`, so nothing may touch it after the
          // lock is released.
          std::lock_guard lock(started.mutex);
          ++started.count;
          started.cv.notify_one();
        }
        body(*this, created);
      });
    } catch (const std::system_error& e) {
      outcome = std::unexpected(std::string("cannot start thread ") + name + ": " + e.code().message());
      break;
    } catch (const std::bad_alloc&) {
      outcome = std::unexpected(std::string("cannot start thread ") + name + ": out of memory");
      break;
    }
  }
  std::unique_lock lock(started.mutex);
  started.cv.wait(lock, [&] { return started.count == created; });
  return outcome;
}

void ProcessRuntime::run_worker(ProcessRuntime& self, std::uint32_t i) { self.workers_.run(i); }

void ProcessRuntime::run_blocking(ProcessRuntime& self, std::uint32_t) {
  // The pool's own loop ends the process on an escaping exception, but the
  // runtime's blocking jobs swallow theirs; attach returns once stopped.
  self.blocking_.attach();
}

void ProcessRuntime::shutdown() {
  workers_.stop();
  blocking_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  runtime_->close();
}

}  // namespace vexa::cli

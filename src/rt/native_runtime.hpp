// NativeRuntime: the Runtime over the process's worker contexts and its
// blocking pool.
//
// spawn places each new task on the next worker in turn, where it runs to
// its end; spawn_on keeps the executor it is given, and spawn_detached_here
// the calling worker's. The sockets a task dials are registered with its
// worker's context (the dialer opens them on the caller's executor), and an
// accepted connection moves to the worker of the task that first waits on
// it, so a connection's wake-ups and its task share one thread. A relay
// that takes over sockets another worker waited on moves them once more, to
// its own worker.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "io/runtime.hpp"
#include "rt/worker_contexts.hpp"

namespace vexa::rt {

namespace asio = boost::asio;
using io::Duration;
using io::TaskHandle;

class NativeRuntime final : public io::Runtime {
 public:
  // Over the process's workers, each run by one thread. Both must outlive
  // the runtime's tasks; the owner closes the runtime before they go.
  NativeRuntime(WorkerContexts& workers, asio::thread_pool& blocking);
  // Over one context that the caller runs, with any number of threads: each
  // new task gets a strand of its own on it.
  NativeRuntime(asio::io_context& ioc, asio::thread_pool& blocking);

  // After close() a spawn destroys the task unstarted and returns an empty
  // handle, and an abort does nothing.
  TaskHandle spawn(asio::awaitable<void> task) override;
  TaskHandle spawn_on(asio::any_io_executor ex, asio::awaitable<void> task) override;
  void spawn_detached(asio::awaitable<void> task) override;
  void spawn_detached_here(asio::awaitable<void> task) override;
  asio::awaitable<void> spawn_blocking(std::move_only_function<void()> job) override;
  bool is_multi_thread() const override { return true; }
  asio::awaitable<void> sleep(Duration d) override;
  Duration now() const override { return io::monotonic_since_start(); }

  // Refuses every later spawn and abort and waits for those under way.
  // The runtime can outlive its contexts (anything applied holds it, and
  // some of that lives as long as the process), so the owner calls this
  // before the contexts go. Idempotent.
  void close();

  std::size_t worker_count() const { return contexts_.size(); }
  asio::io_context& context(std::size_t worker = 0) { return *contexts_[worker]; }
  // Where the next new task goes: the next worker's executor in turn (tasks
  // that share it run one at a time, as on a strand), or over a single
  // context run by several threads, a fresh strand.
  asio::any_io_executor new_strand();

 private:
  // The executor of the worker whose thread calls, or none when the caller
  // is no thread of this runtime's (or its context is run by several).
  std::optional<asio::any_io_executor> calling_worker() const;

  std::vector<asio::io_context*> contexts_;
  // Whether one thread runs each context, so that its executor serializes.
  bool one_thread_each_;
  asio::thread_pool& blocking_;
  std::atomic<std::size_t> next_{0};
  // Spawns, and aborts of the tasks spawned, pass it.
  std::shared_ptr<io::PostGate> gate_ = std::make_shared<io::PostGate>();
};

}  // namespace vexa::rt

// WorkerContexts: the event loops of the runtime's worker threads, one
// io_context per worker, each run by exactly one thread.
//
// A task stays on the worker it was placed on, and so do its timers and
// sockets: a readiness wake-up is taken by the thread that runs the task and
// resumes it there, with no hop between threads. Since one thread runs each
// context, a worker's executor serializes its tasks as a strand would.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <vector>

namespace vexa::rt {

namespace asio = boost::asio;

class WorkerContexts {
 public:
  // `count` contexts (at least one), kept running until stop().
  explicit WorkerContexts(std::size_t count);
  // Stops the workers (their threads must have returned from run() or be
  // about to) and drops the pending work of every context before any
  // context goes away.
  ~WorkerContexts();
  WorkerContexts(const WorkerContexts&) = delete;
  WorkerContexts& operator=(const WorkerContexts&) = delete;

  std::size_t size() const { return workers_.size(); }
  asio::io_context& operator[](std::size_t i) { return workers_[i]->context; }

  // Runs worker `i` on the calling thread until stop(). A handler that throws
  // does not end the worker: the thread goes back to its loop.
  void run(std::size_t i);
  // Makes every run() return; pending work is dropped with the contexts.
  // Idempotent.
  void stop();

 private:
  // An io_context whose pending handlers can be destroyed ahead of the
  // context itself.
  class Context final : public asio::io_context {
   public:
    // One thread runs this context: Asio then wakes no other thread for its
    // handlers. Posting from other threads stays safe.
    Context() : asio::io_context(1) {}
    // Destroys the pending handlers and abandons the pending operations, as
    // the destructor would, but keeps the context usable as a target of
    // posts, which are then kept until the next call or the destructor.
    void drop_pending() { shutdown(); }
  };
  struct Worker {
    Context context;
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  };
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace vexa::rt

// A task's wait for work that runs on a thread outside the runtime's
// workers (the blocking pool, the name lookup threads).
//
// The wait ends at the first of two events: the work reports its end, or
// the waiting task is cancelled. Cancellation ends the wait at once and the
// task unwinds (operation_aborted, as any aborted wait); the work is not
// stopped and runs to its end on its own state, and its later report does
// nothing. So a task is never held past its own limits by a job it cannot
// interrupt, and the job must own everything it touches.
#pragma once

#include <functional>
#include <memory>

#include "io/conn.hpp"

namespace vexa::rt {

// The work's side of one wait: call it once, from any thread, when the work
// has ended. A call after the wait has ended (by cancellation or an earlier
// call) does nothing; copies share the one wait.
class OffloadDone {
 public:
  struct State;
  explicit OffloadDone(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void operator()() const;

 private:
  std::shared_ptr<State> state_;
};

// Calls `start` at once, on the waiting task's strand, with the work's side
// of the wait; `start` hands the work over (it must not block), and the wait
// then lasts until the work reports or the task is cancelled.
//
// A report that comes after the waiting task's execution context has shut
// down resumes nothing: the wait, and the frame waiting on it, are left
// alone rather than destroyed against a context that is gone (this happens
// only when a detached thread outlives the runtime at exit).
io::Task<> wait_offloaded(std::move_only_function<void(OffloadDone)> start);

}  // namespace vexa::rt

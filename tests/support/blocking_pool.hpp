// Whether a runtime's blocking pool has every thread free: as many jobs as
// it has threads, each waiting for all the others to start. A thread held
// by other work leaves one of them queued, so they cannot all meet.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "support/test_runtime.hpp"

namespace vexa::testing {

inline bool blocking_pool_free(TestRuntime& rt, unsigned threads, std::chrono::milliseconds limit) {
  // Shared with the jobs: one still queued when this returns runs later.
  struct Meeting {
    std::mutex mutex;
    std::condition_variable changed;
    unsigned arrived = 0;
    unsigned met = 0;
    unsigned left = 0;
  };
  auto meeting = std::make_shared<Meeting>();
  for (unsigned i = 0; i < threads; ++i) {
    (void)rt.runtime().spawn([](io::Runtime& r, std::shared_ptr<Meeting> m, unsigned threads,
                                std::chrono::milliseconds limit) -> io::Task<void> {
      std::move_only_function<void()> job = [m, threads, limit] {
        std::unique_lock lock(m->mutex);
        ++m->arrived;
        m->changed.notify_all();
        if (m->changed.wait_for(lock, limit, [&] { return m->arrived >= threads; })) ++m->met;
        ++m->left;
        m->changed.notify_all();
      };
      co_await r.spawn_blocking(std::move(job));
    }(rt.runtime(), meeting, threads, limit));
  }
  std::unique_lock lock(meeting->mutex);
  meeting->changed.wait_for(lock, 2 * limit, [&] { return meeting->left >= threads; });
  return meeting->met == threads;
}

}  // namespace vexa::testing

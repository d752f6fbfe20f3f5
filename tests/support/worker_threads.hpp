// The threads a test server runs its connections on. A thread that has
// finished is joined when the next one starts: a server that takes
// thousands of short connections then holds only the threads still
// running. An unjoined thread keeps its stack, and a 32-bit process (the
// router's build under the emulator) runs out of address space after a few
// hundred of them.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace vexa::testing {

class WorkerThreads {
 public:
  WorkerThreads() = default;
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;
  ~WorkerThreads() { join_all(); }

  void start(std::function<void()> work) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex_);
    reap_finished();
    workers_.push_back({std::thread([work = std::move(work), done] {
                          work();
                          done->store(true);
                        }),
                        done});
  }

  void join_all() {
    std::list<Worker> rest;
    {
      std::lock_guard lock(mutex_);
      rest.swap(workers_);
    }
    for (auto& w : rest) w.thread.join();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void reap_finished() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mutex_;
  std::list<Worker> workers_;
};

}  // namespace vexa::testing

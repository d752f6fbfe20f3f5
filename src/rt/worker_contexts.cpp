#include "rt/worker_contexts.hpp"

#include <algorithm>

namespace vexa::rt {

WorkerContexts::WorkerContexts(std::size_t count) {
  workers_.reserve(std::max<std::size_t>(count, 1));
  for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) workers_.push_back(std::make_unique<Worker>());
}

void WorkerContexts::run(std::size_t i) {
  asio::io_context& context = workers_[i]->context;
  for (;;) {
    try {
      context.run();
      return;
    } catch (...) {
    }
  }
}

void WorkerContexts::stop() {
  for (auto& worker : workers_) {
    worker->work.reset();
    worker->context.stop();
  }
}

}  // namespace vexa::rt

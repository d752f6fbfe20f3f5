#include "rt/worker_contexts.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>

#include "io/runtime.hpp"
#include "net/edge_reactor.hpp"

namespace vexa::rt {

WorkerContexts::WorkerContexts(std::size_t count) {
  workers_.reserve(std::max<std::size_t>(count, 1));
  for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
    workers_.push_back(std::make_unique<Worker>());
    // A context opens its reactor (epoll, eventfd and timerfd descriptors)
    // on the first timer or socket made on it. Opening it here, with the
    // runtime, keeps that out of the workers' handlers, where running out of
    // descriptors would surface as an exception, and leaves the process's
    // descriptor set stable once the runtime is up. The timer service, and
    // so the reactor, lives as long as the context. The same holds for the
    // socket readiness set of our own.
    asio::steady_timer opens_reactor(workers_.back()->context);
    (void)asio::use_service<net::EdgeReactor>(workers_.back()->context);
  }
}

WorkerContexts::~WorkerContexts() {
  stop();
  // Destroying a pending handler can post to another worker (a task's frame
  // that holds the last reference to something that wakes a waiter there),
  // so no context may be gone while another still drops its handlers. Each
  // pass drops what the previous one posted; a chain of such posts ends, as
  // each step destroys what held it, and one more pass than there are
  // contexts covers a wake-up hopping through all of them.
  for (std::size_t pass = 0; pass <= workers_.size(); ++pass) {
    for (auto& worker : workers_) worker->context.drop_pending();
  }
}

void WorkerContexts::run(std::size_t i) {
  asio::io_context& context = workers_[i]->context;
  const io::WorkerThreadMark mark;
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

/*
 * Runs an indexed job for 0 up to count - 1, with no more than limit jobs going at once. Child
 * tasks draw indexes from one shared counter, and the caller joins them all before it returns.
 */
#include "adapter/bounded_run.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "io/child_task.hpp"

namespace vexa::adapter {

boost::asio::awaitable<void> run_bounded(std::size_t count, std::size_t limit, IndexedJob job) {
  if (count == 0 || limit == 0) co_return;
  struct Shared {
    // A plain counter: the workers must not run in parallel on the executor.
    std::size_t next = 0;
    std::size_t count;
    IndexedJob job;
  };
  auto shared = std::make_shared<Shared>(Shared{0, count, std::move(job)});
  auto worker = [](std::shared_ptr<Shared> s) -> boost::asio::awaitable<bool> {
    while (s->next < s->count) co_await s->job(s->next++);
    co_return true;
  };
  const auto ex = co_await boost::asio::this_coro::executor;
  std::vector<std::unique_ptr<io::ChildTask<bool>>> workers;
  const std::size_t n = std::min(limit, count);
  workers.reserve(n);
  for (std::size_t i = 0; i < n; ++i) workers.push_back(std::make_unique<io::ChildTask<bool>>(ex, worker(shared)));
  for (auto& w : workers) co_await w->join();
}

}  // namespace vexa::adapter

#include "group/bounded_run.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "io/child_task.hpp"

namespace vexa::group {

boost::asio::awaitable<void> run_bounded(std::size_t count, std::size_t limit, IndexedJob job) {
  namespace asio = boost::asio;
  if (count == 0 || limit == 0) co_return;
  struct Shared {
    std::size_t next = 0;
    std::size_t count;
    IndexedJob job;
  };
  auto shared = std::make_shared<Shared>(Shared{0, count, std::move(job)});
  auto worker = [](std::shared_ptr<Shared> s) -> asio::awaitable<bool> {
    while (s->next < s->count) co_await s->job(s->next++);
    co_return true;
  };
  const auto ex = co_await asio::this_coro::executor;
  std::vector<std::unique_ptr<io::ChildTask<bool>>> workers;
  const std::size_t n = std::min(limit, count);
  workers.reserve(n);
  for (std::size_t i = 0; i < n; ++i) workers.push_back(std::make_unique<io::ChildTask<bool>>(ex, worker(shared)));
  // Every worker ends into its entry here, so none may outlive this frame:
  // an abort of the caller (a pass cut short by a reload) is passed on to
  // all of them at once and each is still joined to its end. With the
  // throw left on, the join after the first abort would throw before it
  // waited and take the entries of the workers still running with it.
  const auto state = co_await asio::this_coro::cancellation_state;
  co_await asio::this_coro::throw_if_cancelled(false);
  for (auto& w : workers) {
    co_await w->join();
    if (state.cancelled() != asio::cancellation_type::none)
      for (auto& other : workers) other->abort();
  }
  co_await asio::this_coro::throw_if_cancelled(true);
  io::throw_if_cancelled(state);
}

}  // namespace vexa::group

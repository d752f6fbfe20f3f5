#include "io/with_timeout.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vexa::io::detail {

Task<void> sleep_for(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  expire_after_or_never(timer, d);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> sleep_until(std::chrono::steady_clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<bool> first(Task<void> op, Task<void> limit) {
  using namespace asio::experimental::awaitable_operators;
  auto winner = co_await (std::move(op) || std::move(limit));
  co_return winner.index() == 0;
}

}  // namespace vexa::io::detail

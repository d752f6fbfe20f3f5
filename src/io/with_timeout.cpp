/*
 * Races a valueless operation against a limit, either a second task or a steady timer, and reduces
 * the outcome to a bool: true when the operation won, false when the limit did.
 */
#include "io/with_timeout.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vexa::io::detail {

void expire_after(asio::steady_timer& timer, Duration d) { expire_after_or_never(timer, d); }

void rethrow_first(std::exception_ptr op_failure, boost::system::error_code timer_error, bool op_first) {
  if (op_first && op_failure) throw asio::multiple_exceptions(op_failure);
  throw asio::multiple_exceptions(std::make_exception_ptr(boost::system::system_error(timer_error)));
}

Task<bool> first(Task<void> op, Task<void> limit) {
  using namespace asio::experimental::awaitable_operators;
  auto winner = co_await (std::move(op) || std::move(limit));
  co_return winner.index() == 0;
}

Task<bool> first_of(Task<void> op, asio::steady_timer& timer) {
  namespace ex = asio::experimental;
  auto home = co_await asio::this_coro::executor;
  // A side that fails does not end the race: if `op` throws and the timer then runs out, `failure`
  // is dropped and the answer is false.
  auto [order, failure, timer_error] =
      co_await ex::make_parallel_group(asio::co_spawn(home, std::move(op), asio::deferred),
                                       timer.async_wait(asio::deferred))
          .async_wait(ex::wait_for_one_success(), asio::use_awaitable);
  const bool op_first = order[0] == 0;
  // With `timer_error` set the wait was cancelled, so an `op` that completed cleanly counts even
  // when `order` is {1, 0}.
  if (!failure && (op_first || timer_error)) co_return true;
  if (!timer_error) co_return false;
  rethrow_first(failure, timer_error, op_first);
}

Task<bool> first_within(Task<void> op, Duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  expire_after(timer, limit);
  // Awaited here, not handed on, because `first_of` holds a reference to the timer in this frame.
  co_return co_await first_of(std::move(op), timer);
}

Task<bool> first_by(Task<void> op, std::chrono::steady_clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  co_return co_await first_of(std::move(op), timer);
}

}  // namespace vexa::io::detail

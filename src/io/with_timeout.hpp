// with_timeout: one operation raced against a time limit, for every wait
// that is no read or write of a connection (those have their deadlines).
// The loser is cancelled and waited for before the call returns, so neither
// a late operation nor a stray timer outlives it. The outcome of `op`, or
// none when the limit passed first; for an operation without a value,
// whether it ended first.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "io/conn.hpp"
#include "io/runtime.hpp"

namespace vexa::io {

namespace detail {

template <class T>
Task<std::optional<T>> first(Task<T> op, Task<void> limit) {
  using namespace asio::experimental::awaitable_operators;
  auto winner = co_await (std::move(op) || std::move(limit));
  if (winner.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(winner));
}

Task<bool> first(Task<void> op, Task<void> limit);

// The steady clock's timer a race is run against; a duration past its
// range never ends.
void expire_after(asio::steady_timer& timer, Duration d);

template <class T>
Task<std::optional<T>> carried(Task<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}

// Both, when neither succeeded: the first one's failure, as the race of
// two tasks reports it.
[[noreturn]] void rethrow_first(std::exception_ptr op_failure, boost::system::error_code timer_error, bool op_first);

// `op` raced against the timer's wait itself, not a task that sleeps: a
// wait the race cancels completes with an error code instead of throwing
// out of a coroutine (an unwinding on every operation that beat its
// limit). The race ends once either succeeds, as with two tasks: a
// cancelled wait is no success, so a race cancelled from outside still
// reports what `op` ends with.
template <class T>
Task<std::optional<T>> first_of(Task<T> op, asio::steady_timer& timer) {
  namespace ex = asio::experimental;
  auto home = co_await asio::this_coro::executor;
  // The race keeps each side's value, made before it is known: a type
  // without a default value travels in an optional.
  constexpr bool kBare = std::is_default_constructible_v<T>;
  auto racer = [&] {
    if constexpr (kBare) {
      return asio::co_spawn(home, std::move(op), asio::deferred);
    } else {
      return asio::co_spawn(home, carried(std::move(op)), asio::deferred);
    }
  };
  auto [order, failure, value, timer_error] = co_await ex::make_parallel_group(racer(), timer.async_wait(asio::deferred))
                                                  .async_wait(ex::wait_for_one_success(), asio::use_awaitable);
  const bool op_first = order[0] == 0;
  if (!failure && (op_first || timer_error)) {
    if constexpr (kBare) {
      co_return std::optional<T>(std::move(value));
    } else {
      co_return std::move(value);
    }
  }
  if (!timer_error) co_return std::nullopt;
  rethrow_first(failure, timer_error, op_first);
}

// The same for an operation without a value: whether it ended first.
Task<bool> first_of(Task<void> op, asio::steady_timer& timer);

template <class T>
Task<std::optional<T>> first_within(Task<T> op, Duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  expire_after(timer, limit);
  co_return co_await first_of(std::move(op), timer);
}

template <class T>
Task<std::optional<T>> first_by(Task<T> op, std::chrono::steady_clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  co_return co_await first_of(std::move(op), timer);
}

Task<bool> first_within(Task<void> op, Duration limit);
Task<bool> first_by(Task<void> op, std::chrono::steady_clock::time_point at);

}  // namespace detail

// `limit` on the steady clock.
template <class T>
auto with_timeout(Task<T> op, Duration limit) {
  return detail::first_within(std::move(op), limit);
}

// `limit` as `clock` lets time pass: the runtime's sleeps, which a test
// may shorten.
template <class T>
auto with_timeout(Task<T> op, Duration limit, Timer& clock) {
  return detail::first(std::move(op), clock.sleep(limit));
}

// The limit as a point on the steady clock.
template <class T>
auto with_deadline(Task<T> op, std::chrono::steady_clock::time_point at) {
  return detail::first_by(std::move(op), at);
}

}  // namespace vexa::io

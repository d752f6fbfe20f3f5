// with_timeout: one operation raced against a time limit, for every wait
// that is no read or write of a connection (those have their deadlines).
// The loser is cancelled and waited for before the call returns, so neither
// a late operation nor a stray timer outlives it. The outcome of `op`, or
// none when the limit passed first; for an operation without a value,
// whether it ended first.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <optional>
#include <utility>

#include "io/conn.hpp"
#include "io/runtime.hpp"

namespace vexa::io {

namespace detail {

// The steady clock's sleeps; a duration past its range never ends.
Task<void> sleep_for(Duration d);
Task<void> sleep_until(std::chrono::steady_clock::time_point at);

template <class T>
Task<std::optional<T>> first(Task<T> op, Task<void> limit) {
  using namespace asio::experimental::awaitable_operators;
  auto winner = co_await (std::move(op) || std::move(limit));
  if (winner.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(winner));
}

Task<bool> first(Task<void> op, Task<void> limit);

}  // namespace detail

// `limit` on the steady clock.
template <class T>
auto with_timeout(Task<T> op, Duration limit) {
  return detail::first(std::move(op), detail::sleep_for(limit));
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
  return detail::first(std::move(op), detail::sleep_until(at));
}

}  // namespace vexa::io

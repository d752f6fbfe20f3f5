// The TCP path's dial schedule: up to ten attempts within five seconds, each
// failure followed by a growing random pause, and no retry at all for the
// errors that another attempt cannot mend.
//
// The overall limit races the whole loop (attempts and pauses). Whichever
// side loses is cancelled for real: a dial still in flight when the limit
// passes is aborted, and a connection that completes in the same instant as
// the limit is closed by its destructor rather than handed on, so nothing
// outlives the abandoned dial.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "io/conn.hpp"
#include "io/runtime.hpp"

namespace vexa::tunnel {

struct DialSchedule {
  unsigned max_attempts = 10;
  io::Duration limit = std::chrono::seconds(5);
};

// "couldn't find ip", "ip version error" and "ipv6 disabled" anywhere in the
// error text: the destination cannot be reached this way at all.
bool is_final_dial_error(std::string_view text);

// dial() -> io::Task<std::expected<Conn, E>>; error_text(const E&) ->
// std::string; pause(n) -> io::Duration for the n-th failure (from 0).
// The connection, or none when every attempt failed, a final error came
// back or the limit passed.
template <class Conn, class Dial, class ErrorText, class Pause>
io::Task<std::optional<Conn>> dial_with_retry(io::Timer& timer, DialSchedule schedule, Dial dial,
                                              ErrorText error_text, Pause pause) {
  auto loop = [&]() -> io::Task<std::optional<Conn>> {
    std::uint64_t failures = 0;
    for (unsigned attempt = 1;; ++attempt) {
      auto r = co_await dial();
      if (r) co_return std::optional<Conn>(std::move(*r));
      if (is_final_dial_error(error_text(r.error()))) co_return std::nullopt;
      co_await timer.sleep(pause(failures++));
      if (attempt >= schedule.max_attempts) co_return std::nullopt;
    }
  };
  // Without a limit there is nothing to race.
  if (schedule.limit == io::Duration::max()) co_return co_await loop();
  // The limit is a bare timer wait rather than a sleeping task: when the
  // dial wins, the cancelled wait just completes with an error code, while a
  // cancelled task unwinds by throwing, which costs more than all the rest
  // of a connection's setup.
  namespace asio = boost::asio;
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer limit(ex);
  io::expire_after_or_never(limit, schedule.limit);
  auto [order, loop_error, conn, limit_ec] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, loop(), asio::deferred),
                                                       limit.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // An abort of this task ends both sides; whichever reported first, no
  // more of the caller runs.
  co_await io::throw_if_aborted();
  if (order[0] != 0) co_return std::nullopt;
  if (loop_error) std::rethrow_exception(loop_error);
  co_return std::move(conn);
}

}  // namespace vexa::tunnel

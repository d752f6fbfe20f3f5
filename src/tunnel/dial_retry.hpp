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

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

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
  using namespace boost::asio::experimental::awaitable_operators;
  auto raced = co_await (loop() || timer.sleep(schedule.limit));
  if (raced.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

}  // namespace vexa::tunnel

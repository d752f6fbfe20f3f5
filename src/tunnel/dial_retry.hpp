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

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "io/child_task.hpp"
#include "io/conn.hpp"
#include "io/runtime.hpp"
#include "rt/host_lookup.hpp"

namespace vexa::tunnel {

struct DialSchedule {
  unsigned max_attempts = 10;
  // One figure with the lookup threads' start limit, which is sized to it.
  io::Duration limit = rt::kLookupStartLimit;
};

// "couldn't find ip", "ip version error", "ipv6 disabled" or the direct-dial
// guard's refusal anywhere in the error text: the destination cannot be
// reached this way at all.
bool is_final_dial_error(std::string_view text);

// The end of one limited dial shared with the limit's wait, which may
// complete after the dial has returned: whether the limit passed before the
// loop reported, and the loop to abort when it does (cleared once the loop
// has ended).
struct DialLimit {
  io::ChildTaskBase* loop = nullptr;
  bool passed = false;
};

// Arms `timer` to pass `limit` from now; when it passes, marks `race` and
// aborts its loop.
void arm_dial_limit(boost::asio::steady_timer& timer, io::Duration limit, std::shared_ptr<DialLimit> race);

// dial() -> io::Task<std::expected<Conn, E>>; error_text(const E&) ->
// std::string; pause(n) -> io::Duration for the n-th failure (from 0).
// The connection, or none when every attempt failed, a final error came
// back or the limit passed.
template <class Conn, class Dial, class ErrorText, class Pause>
io::Task<std::optional<Conn>> dial_with_retry(io::Timer& timer, DialSchedule schedule, Dial dial, ErrorText error_text,
                                              Pause pause) {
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
  namespace asio = boost::asio;
  auto state = co_await asio::this_coro::cancellation_state;
  io::throw_if_cancelled(state);
  // The loop runs as a child task, which both the limit and an abort of
  // this task abort. The limit is a bare timer wait: when the dial wins,
  // the cancelled wait just completes with an error code, while a cancelled
  // task unwinds by throwing, which costs more than all the rest of a
  // connection's setup.
  const auto ex = co_await asio::this_coro::executor;
  const auto started = std::chrono::steady_clock::now();
  // Named: co_await temporaries (README).
  auto attempts = loop();
  io::ChildTask<std::optional<Conn>> running(ex, std::move(attempts));
  // The loop runs at once up to its first wait and reports its end a turn
  // of the worker later. A loop that never had to wait (a dial to a peer
  // on this host often does not) has ended by the next turn: it won before
  // any limit could pass, and no timer is armed for it.
  co_await asio::post(ex, asio::use_awaitable);
  if (!running.done()) {
    // Shared with the limit's wait, which may run after this frame has gone
    // (the limit passing in the same instant as the loop's end); both run on
    // this task's strand.
    auto race = std::make_shared<DialLimit>();
    race->loop = &running;
    asio::steady_timer limit(ex);
    arm_dial_limit(limit, schedule.limit - (std::chrono::steady_clock::now() - started), race);
    // An abort that came during the turn above must not throw out of the
    // join: the loop refers to this frame (the join passes it on instead).
    const bool throwing = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await running.join();
    co_await asio::this_coro::throw_if_cancelled(throwing);
    race->loop = nullptr;
    // An abort of this task ends both sides; whichever reported first, no
    // more of the caller runs.
    io::throw_if_cancelled(state);
    // The limit passed first: a connection the loop still produced goes with
    // this frame.
    if (race->passed) co_return std::nullopt;
  }
  io::throw_if_cancelled(state);
  co_return running.take_result();
}

}  // namespace vexa::tunnel

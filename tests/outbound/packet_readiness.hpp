// What an idle UDP session's reader relies on, told through an outbound's
// packet connection: the readiness wait holds until the server answers,
// completes once it has, takes nothing itself, and ends when a read
// deadline is set while it waits.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "outbound/conn.hpp"

namespace vexa::outbound::test {

// `quiet` when nothing has completed the wait within `within`; a correct
// wait on a silent server never completes, so a slow machine only makes
// the answer surer.
inline io::Task<std::string> readiness_within(OutboundPacketConn& conn, std::chrono::milliseconds within,
                                              const char* quiet = "waits") {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, within);
  auto won = co_await (conn.wait_packet_readable() || timer.async_wait(boost::asio::use_awaitable));
  if (won.index() == 1) co_return quiet;
  const auto& ready = std::get<0>(won);
  co_return ready ? "ready" : "failed: " + ready.error().message();
}

// The session's own datagrams pace the server: it answers only once the
// datagrams "one" and "two" (to `to`) have both come. The account is
// "waits; ready; none taken; <answer>@<source>; woken" when all holds.
inline io::Task<std::string> readiness_account(OutboundPacketConn& conn, const base::SocksAddr& to) {
  const auto send = [&](std::string text) -> io::Task<std::string> {
    auto sent = co_await conn.write_packet(io::Buffer::from_bytes(base::Bytes(text.begin(), text.end())), to);
    co_return sent ? "" : "write: " + sent.error().message() + "; ";
  };
  std::string out = co_await send("one");
  out += co_await readiness_within(conn, std::chrono::milliseconds(200)) + "; ";
  out += co_await send("two");
  out += co_await readiness_within(conn, std::chrono::seconds(20), "never ready") + "; ";
  out += conn.try_read_packet() ? "taken; " : "none taken; ";
  auto got = co_await conn.wait_read_packet();
  if (!got) co_return out + "read: " + got.error().message();
  out += std::string(got->first.data().begin(), got->first.data().end()) + "@" + got->second.to_string() + "; ";
  // A deadline set while the reader waits sends it on to the read.
  using namespace boost::asio::experimental::awaitable_operators;
  const auto set_deadline_later = [](OutboundPacketConn& c) -> io::Task<void> {
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(50));
    co_await pause.async_wait(boost::asio::use_awaitable);
    (void)c.set_read_deadline(std::chrono::hours(1));
  };
  const std::string woken =
      co_await (readiness_within(conn, std::chrono::seconds(20), "not woken") && set_deadline_later(conn));
  co_return out + (woken == "ready" ? "woken" : woken);
}

}  // namespace vexa::outbound::test

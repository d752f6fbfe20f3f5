// A multiplexer session on one end of an in-memory pair, and the raw far
// end where a test reads the frames it sent and writes the peer's.
#pragma once

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <utility>

#include "io/duplex_conn.hpp"
#include "io/with_timeout.hpp"
#include "stream/stream_io.hpp"

namespace vexa::mux::testing {

struct RawPeer {
  std::unique_ptr<io::DuplexConn> conn;

  // Exactly n bytes, or none when they do not come within a second.
  io::Task<std::optional<base::Bytes>> take(std::size_t n) {
    base::Bytes out(n);
    auto ok = co_await io::with_timeout(stream::read_full(*conn, out), std::chrono::seconds(5));
    if (!ok || !*ok) co_return std::nullopt;
    co_return out;
  }
  // Whether nothing arrives for a while.
  io::Task<bool> quiet(std::chrono::milliseconds d = std::chrono::milliseconds(100)) {
    base::Bytes one(1);
    auto got = co_await io::with_timeout(conn->read(one), d);
    co_return !got.has_value();
  }
  io::Task<bool> put(base::ConstByteSpan bytes) {
    co_return static_cast<bool>(co_await stream::write_all(*conn, bytes));
  }
};

}  // namespace vexa::mux::testing

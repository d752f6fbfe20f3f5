// A multiplexer session on one end of an in-memory pair, and the raw far
// end where a test reads the frames it sent and writes the peer's.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "io/duplex_conn.hpp"
#include "io/runtime.hpp"
#include "net/tcp_conn.hpp"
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

// Both ends of one loopback TCP connection.
struct TcpEnds {
  io::StreamConnPtr client;
  io::StreamConnPtr server;
};

inline io::Task<TcpEnds> tcp_loopback() {
  using namespace boost::asio::experimental::awaitable_operators;
  using Tcp = boost::asio::ip::tcp;
  auto ex = co_await boost::asio::this_coro::executor;
  Tcp::acceptor acceptor(ex, Tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  Tcp::socket client(ex);
  auto accepted = co_await (acceptor.async_accept(boost::asio::use_awaitable) &&
                            client.async_connect(acceptor.local_endpoint(), boost::asio::use_awaitable));
  co_return TcpEnds{net::RuntimeTcpConn::create(std::move(client), false),
                    net::RuntimeTcpConn::create(std::move(accepted), false)};
}

// Appends `n` payload bytes for stream `id` to both `wire` and `sent`, in a
// pattern that shows where a byte ended up should it land elsewhere.
inline void append_payload(base::Bytes& wire, base::Bytes& sent, std::size_t n, std::uint32_t id) {
  for (std::size_t k = 0; k < n; ++k) {
    const auto b = static_cast<std::uint8_t>((sent.size() * 13 + id) ^ (sent.size() >> 9));
    sent.push_back(b);
    wire.push_back(b);
  }
}

// Writes `wire` in pieces that cut frames at places of their own.
inline io::Task<bool> put_in_pieces(io::StreamConn& conn, base::ConstByteSpan wire) {
  constexpr std::size_t kPiece = 50000;
  for (std::size_t at = 0; at < wire.size(); at += kPiece) {
    if (!co_await stream::write_all(conn, wire.subspan(at, std::min(kPiece, wire.size() - at)))) co_return false;
  }
  co_return true;
}

// Writers that outrun a carrier nobody reads: each stream gets `per_stream`
// bytes in 32 KiB writes from a task of its own, and `taken` counts the
// bytes of the writes that returned. The tasks finish once the far end
// reads; `streams` must outlive them.
struct StalledWriters {
  static constexpr std::size_t kPiece = 32 * 1024;
  using Count = std::atomic<std::size_t>;
  std::shared_ptr<Count> taken = std::make_shared<Count>(0);
  std::shared_ptr<Count> running = std::make_shared<Count>(0);

  void start(const io::asio::any_io_executor& ex, const std::vector<io::StreamConnPtr>& streams,
             std::size_t per_stream) {
    for (const auto& s : streams) {
      ++*running;
      io::spawn_detached_task(ex, write(*s, per_stream, taken, running));
    }
  }

 private:
  static io::Task<> write(io::StreamConn& s, std::size_t n, std::shared_ptr<Count> taken,
                          std::shared_ptr<Count> running) {
    const base::Bytes piece(kPiece, 0x5A);
    for (std::size_t done = 0; done < n; done += kPiece) {
      if (!co_await stream::write_all(s, piece)) break;
      *taken += kPiece;
    }
    --*running;
  }
};

}  // namespace vexa::mux::testing

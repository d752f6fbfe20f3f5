// h2mux over an in-memory carrier, against a bare HTTP/2 server that
// answers each CONNECT as a row says: the client's status and timeout
// errors, and the server session's streams (partial reads, half-close).
#include "mux/h2mux/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <algorithm>

#include "io/duplex_conn.hpp"
#include "io/with_timeout.hpp"
#include "mux/singmux_stream.hpp"
#include "stream/stream_io.hpp"
#include "support/hex.hpp"
#include "support/test_runtime.hpp"

namespace vexa::mux::h2mux {
namespace {

namespace asio = boost::asio;
using vexa::testing::hex;

std::string error_of(const base::Result<std::size_t>& r) { return r ? "no error" : r.error().message(); }

TEST(H2MuxClient, RefusedSilentAndEmptyResponses) {
  vexa::testing::TestRuntime t;
  struct Row {
    const char* status;  // null: never answered
    bool end_at_once;
    const char* first;
    const char* second;
  };
  const Row rows[] = {
      {"404", false, "singmux: unexpected status 404", "singmux: response body not initialized"},
      {nullptr, false, "singmux: stream response timeout", "singmux: response body not initialized"},
      {"200", true, "EOF", "EOF"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.first);
    t.run([&]() -> io::Task<> {
      auto [a, b] = io::DuplexConn::pair();
      auto client = co_await h2mux::client(std::move(a));
      EXPECT_TRUE(client);
      if (!client) co_return;
      auto peer = co_await h2::Connection::handshake(h2::Role::Server, std::move(b));
      EXPECT_TRUE(peer);
      if (!peer) co_return;

      auto s = co_await (*client)->open_stream(hex("01 7f000001 0050"), false, false);
      EXPECT_TRUE(s);
      if (!s) co_return;
      auto got = co_await (*peer)->accept();
      EXPECT_TRUE(got);
      if (!got) co_return;
      // Only the two pseudo-header fields a CONNECT needs.
      const auto& fields = (*got)->request_head().fields;
      EXPECT_EQ(fields.size(), 2u);
      EXPECT_TRUE((*got)->request_head().find(":method") && *(*got)->request_head().find(":method") == "CONNECT");
      EXPECT_TRUE((*got)->request_head().find(":authority"));
      // The stream request is the first DATA, before anything is written.
      auto first = co_await (*got)->next_chunk();
      EXPECT_TRUE(first && *first);
      if (first && *first) {
        EXPECT_EQ(**first, hex("00 00 01 7f000001 0050"));
      }
      if (row.status) {
        EXPECT_TRUE((*got)->respond({{":status", row.status}}, row.end_at_once));
      }

      base::Bytes buf(4);
      EXPECT_EQ(error_of(co_await (*s)->read(buf)), row.first);
      EXPECT_EQ(error_of(co_await (*s)->read(buf)), row.second);
      (*client)->close();
    }());
  }
}

TEST(H2MuxServer, StreamsReadInPiecesAndHalfClose) {
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    auto [a, b] = io::DuplexConn::pair();
    auto client = co_await h2mux::client(std::move(a));
    auto server = co_await h2mux::server(std::move(b));
    EXPECT_TRUE(client && server);
    if (!client || !server) co_return;

    // Three streams opened before anybody accepts: none is lost.
    std::vector<io::StreamConnPtr> opened;
    for (int i = 0; i < 3; ++i) {
      auto s = co_await (*client)->open_stream(hex("01 7f000001 0050"), false, false);
      EXPECT_TRUE(s);
      if (!s) co_return;
      opened.push_back(std::move(*s));
    }
    const base::Bytes big(100, 0x5a);
    EXPECT_TRUE(co_await stream::write_all(*opened[2], big));
    for (int i = 0; i < 3; ++i) {
      auto accepted = co_await (*server)->accept();
      EXPECT_TRUE(accepted);
      if (!accepted) co_return;
      base::Bytes request(9);
      EXPECT_TRUE(co_await stream::read_full(**accepted, request));
      if (i < 2) continue;
      // A 100-byte chunk read with a 10-byte slice, then the rest at once.
      base::Bytes ten(10);
      EXPECT_EQ(co_await (*accepted)->read(ten), 10u);
      base::Bytes rest(200);
      EXPECT_EQ(co_await (*accepted)->read(rest), 90u);
      EXPECT_EQ(co_await (*accepted)->write({}), 0u);

      SingMuxResponseWriter answer(std::move(*accepted));
      EXPECT_EQ(co_await answer.write(hex("6f6b")), 2u);
      // A buffer handed over whole, longer than a frame, and an empty one.
      base::Bytes large(100'000);
      for (std::size_t k = 0; k < large.size(); ++k) large[k] = static_cast<std::uint8_t>(k * 13);
      auto owned = base::Buffer::with_size(large.size());
      std::copy(large.begin(), large.end(), owned.free_bytes().begin());
      owned.extend(large.size());
      EXPECT_TRUE(co_await answer.write_buffer(std::move(owned)));
      EXPECT_TRUE(co_await answer.write_buffer(base::Buffer()));
      base::Bytes came(large.size() + 2);
      EXPECT_TRUE(co_await stream::read_full(*opened[2], came));
      EXPECT_EQ(base::Bytes(came.begin() + 2, came.end()), large);
      // Our half-close ends what the client reads; its writes still arrive.
      EXPECT_TRUE(co_await answer.as_close_write()->close_write());
      EXPECT_EQ(base::Bytes(came.begin(), came.begin() + 2), hex("6f6b"));
      base::Bytes end(1);
      EXPECT_EQ(co_await opened[2]->read(end), 0u);
      EXPECT_TRUE(co_await stream::write_all(*opened[2], hex("21")));
      EXPECT_TRUE(co_await stream::read_full(answer, end));
      EXPECT_EQ(end, hex("21"));
    }
    // Closing the client ends the server's session.
    (*client)->close();
    auto none = co_await (*server)->accept();
    EXPECT_FALSE(none);
    EXPECT_TRUE((*client)->is_closed());
  }());
}

TEST(H2MuxServer, AServerThatDoesNotAcceptHoldsAtMostItsStreamLimit) {
  vexa::testing::TestRuntime t;
  t.run(
      [&]() -> io::Task<> {
        auto [a, b] = io::DuplexConn::pair();
        auto server = co_await h2mux::server(std::move(b));
        EXPECT_TRUE(server);
        if (!server) co_return;
        auto peer = co_await h2::Connection::handshake(h2::Role::Client, std::move(a));
        EXPECT_TRUE(peer);
        if (!peer) co_return;
        const std::size_t extra = 6;
        std::vector<h2::StreamPtr> requests;
        for (std::size_t i = 0; i < kMaxStreams + extra; ++i) {
          auto r = (*peer)->request({{":method", "CONNECT"}, {":authority", "127.0.0.1:80"}}, false);
          EXPECT_TRUE(r);
          if (!r) co_return;
          requests.push_back(std::move(*r));
        }
        std::vector<io::StreamConnPtr> accepted;
        for (std::uint32_t i = 0; i < kMaxStreams; ++i) {
          auto s = co_await io::with_timeout((*server)->accept(), std::chrono::seconds(10));
          EXPECT_TRUE(s && *s);
          if (!s || !*s) co_return;
          accepted.push_back(std::move(**s));
        }
        // The rest wait on the peer's side for a slot, not in our queue.
        auto over = co_await io::with_timeout((*server)->accept(), std::chrono::milliseconds(300));
        EXPECT_FALSE(over);
        // Each stream let go makes room for one that waited.
        accepted.erase(accepted.begin(), accepted.begin() + extra);
        for (std::size_t i = 0; i < extra; ++i) {
          auto s = co_await io::with_timeout((*server)->accept(), std::chrono::seconds(10));
          EXPECT_TRUE(s && *s);
        }
        (*server)->close();
      }(),
      std::chrono::seconds(60));
}

}  // namespace
}  // namespace vexa::mux::h2mux

// The early-data stream on loopback: how much of the first write rides in
// the request and what follows as a frame, a reader that waits for the
// handshake, concurrent first writes, a refused upgrade, and a close before
// any write.
#include "stream/websocket/early_data_conn.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <thread>

#include "base/base64.hpp"
#include "stream/websocket/client.hpp"
#include "support/counting_rand.hpp"
#include "ws_peer.hpp"

namespace vexa::stream::websocket {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using testing::TestRuntime;
namespace peer = testing::ws_peer;

// The limit on early data comes from the `ed` value in the path, unless a test sets
// `max_early_data` itself.
WsDialOptions early_options(std::string path) {
  WsDialOptions o;
  o.host = "h";
  o.path = std::move(path);
  o.rand = std::make_shared<testing::CountingRand>();
  return o;
}

std::string header_value(const std::string& head, const std::string& name) {
  // The leading line break ties the match to the start of a header line and keeps the request line
  // out. The match is case-sensitive. The 4 added below covers that break plus the colon and
  // space.
  const auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "(none)";
  const auto from = at + name.size() + 4;
  return head.substr(from, head.find("\r\n", from) - from);
}

std::string payload(std::size_t n) {
  std::string s;
  // The values wrap at a byte and repeat only after 256 steps, so within 100 bytes all differ and
  // a slice taken at the wrong offset cannot pass.
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i * 31 + 7));
  return s;
}

TEST(WebSocketEarlyData, FirstWriteRidesInTheRequest) {
  const std::string data = payload(100);
  const auto encoded = [](std::string_view s) { return base::base64url_unpadded(base::text_bytes(s)); };
  struct Case {
    const char* path;
    std::string header;  // where the early data is found
    std::size_t early;
  };
  // With a limit of 2048 all 100 bytes ride in the header; with 16 the first 16 do, and the other
  // 84 come as a frame.
  const Case cases[] = {{"/ws?ed=2048", "Sec-Websocket-Protocol", 100}, {"/ws?ed=16", "Sec-Websocket-Protocol", 16}};
  for (const Case& c : cases) {
    TestRuntime t;
    auto pair = peer::connected(t);
    std::string head;
    peer::Frame rest;
    // The peer uses blocking reads, so it needs its own thread while the runtime drives the
    // client. `head` and `rest` have no lock and may be looked at only after the join.
    std::thread server([&] {
      head = peer::read_head(pair.peer);
      testing::write_all(pair.peer, peer::kSwitch);
      // Without this condition the thread would wait for a frame the client has no bytes left to
      // fill.
      if (c.early < data.size()) rest = peer::read_frame(pair.peer);
    });
    const std::size_t wrote = t.run([&]() -> io::Task<std::size_t> {
      auto conn = co_await dial(std::move(pair.ours), early_options(c.path));
      if (!conn) co_return 0;
      auto n = co_await (*conn)->write(base::text_bytes(data));
      co_return n.value_or(0);
    }());
    server.join();
    // The write reports the caller's bytes, header part and framed part together, not the encoded
    // size.
    EXPECT_EQ(wrote, 100u);
    // The `ed` parameter only sets the limit and is taken out of the path that is sent.
    EXPECT_TRUE(head.starts_with("GET /ws HTTP/1.1\r\n")) << head;
    EXPECT_EQ(header_value(head, c.header), encoded(std::string_view(data).substr(0, c.early)));
    if (c.early < data.size()) {
      EXPECT_EQ(rest.payload, data.substr(c.early));
    }
  }
}

TEST(WebSocketEarlyData, EmptyHeaderNamePutsItInThePath) {
  TestRuntime t;
  auto pair = peer::connected(t);
  std::string head;
  std::thread server([&] {
    head = peer::read_head(pair.peer);
    testing::write_all(pair.peer, peer::kSwitch);
  });
  t.run([&]() -> io::Task<void> {
    auto o = early_options("/ws?x=1");
    // With a limit but no header name, the encoded bytes are appended to the path, ahead of the
    // query: "abc" becomes YWJj, so /ws?x=1 goes out as /wsYWJj?x=1.
    o.max_early_data = 8;
    auto conn = co_await dial(std::move(pair.ours), std::move(o));
    if (conn) co_await (*conn)->write(base::text_bytes("abc"));
  }());
  server.join();
  EXPECT_TRUE(head.starts_with("GET /wsYWJj?x=1 HTTP/1.1\r\n")) << head;
}

TEST(WebSocketEarlyData, ReaderWaitsAndWritersShareOneHandshake) {
  TestRuntime t;
  auto pair = peer::connected(t);
  std::string head;
  std::vector<peer::Frame> frames;
  std::thread server([&] {
    head = peer::read_head(pair.peer);
    // The answer is sent in one go with the response head, so the client may receive both at once
    // and must keep the frame for the waiting reader.
    testing::write_all(pair.peer, std::string(peer::kSwitch) + peer::frame(2, "answer"));
    frames.push_back(peer::read_frame(pair.peer));
  });
  std::string read;
  std::size_t sum = 0;
  t.run([&]() -> io::Task<void> {
    auto conn = co_await dial(std::move(pair.ours), early_options("/ws?ed=4"));
    if (!conn) co_return;
    io::StreamConn& c = **conn;
    // The addresses are known before the handshake, which only the first write sets off.
    EXPECT_TRUE(c.local_addr().has_value());
    EXPECT_TRUE(c.remote_addr().has_value());
    std::array<std::uint8_t, 16> buf{};
    auto reader = [&]() -> io::Task<void> {
      auto n = co_await c.read(buf);
      if (n) read.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    };
    auto writer = [&](std::string_view s) -> io::Task<void> {
      auto n = co_await c.write(base::text_bytes(s));
      sum += n.value_or(0);
    };
    // Runs all three together and resumes when each has ended, so `buf` and the lambdas outlive
    // their use. The read cannot finish until a write has brought about the handshake.
    co_await (reader() && writer("AAAA") && writer("BB"));
  }());
  server.join();
  EXPECT_EQ(read, "answer");
  // Both writes count in full, 4 + 2, whichever of them carried the handshake.
  EXPECT_EQ(sum, 6u);
  // One handshake: one write's bytes in the request, the other's framed.
  const std::string protocol = header_value(head, "Sec-Websocket-Protocol");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE((protocol == "QUFBQQ" && frames[0].payload == "BB") || (protocol == "QkI" && frames[0].payload == ""))
      << protocol << " " << frames[0].payload;
}

TEST(WebSocketEarlyData, RefusedUpgradeClosesTheStream) {
  TestRuntime t;
  auto pair = peer::connected(t);
  std::thread server([&] {
    peer::read_head(pair.peer);
    testing::write_all(pair.peer, "HTTP/1.1 404 Not Found\r\n\r\n");
  });
  std::string write_error, read_error, later_error;
  t.run([&]() -> io::Task<void> {
    auto conn = co_await dial(std::move(pair.ours), early_options("/ws?ed=64"));
    if (!conn) co_return;
    io::StreamConn& c = **conn;
    std::array<std::uint8_t, 16> buf{};
    auto reader = [&]() -> io::Task<void> {
      auto n = co_await c.read(buf);
      read_error = n ? "read" : n.error().message();
    };
    auto writer = [&]() -> io::Task<void> {
      auto n = co_await c.write(base::text_bytes("x"));
      write_error = n ? "wrote" : n.error().message();
    };
    // The read has to be ended by the failed handshake; if it were left waiting, this line would
    // not return.
    co_await (reader() && writer());
    // A write after the refusal must fail at once instead of trying a second handshake, for which
    // the peer has no answer.
    auto again = co_await c.write(base::text_bytes("y"));
    later_error = again ? "wrote" : again.error().message();
  }());
  server.join();
  // Only the write that carried the request learns why it was refused; the reader and the later
  // write just find the stream closed.
  EXPECT_EQ(write_error, "websocket: 非 101 Switching Protocols");
  EXPECT_EQ(read_error, base::BaseError::closed().message());
  EXPECT_EQ(later_error, base::BaseError::closed().message());
}

TEST(WebSocketEarlyData, CloseBeforeAnyWriteSendsNothing) {
  TestRuntime t;
  auto pair = peer::connected(t);
  std::string seen = "unset";
  // Asks for a single byte and gets an empty string if the stream ends first. The start value
  // "unset" keeps that result apart from a thread that stored nothing.
  std::thread server([&] { seen = testing::read_n(pair.peer, 1); });
  t.run([&]() -> io::Task<void> {
    auto conn = co_await dial(std::move(pair.ours), early_options("/ws?ed=64"));
    if (!conn) co_return;
    EXPECT_TRUE((*conn)->close());
    // A write after the close must fail without starting the handshake, or the peer would see the
    // request.
    auto n = co_await (*conn)->write(base::text_bytes("x"));
    EXPECT_FALSE(n);
    // Drops the connection itself, not the result around it, so nothing on the client's side holds
    // the stream open while the peer's read waits for its end.
    conn->reset();
  }());
  server.join();
  EXPECT_EQ(seen, "");
}

}  // namespace
}  // namespace vexa::stream::websocket

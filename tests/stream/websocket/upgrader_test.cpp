// The server's upgrade on loopback: the 101 byte for byte and a frame that
// came in the request's segment read first, the refusals in the order
// they are checked (nothing written back), and a client that trickles its
// request past the time limit.
#include "stream/websocket/upgrader.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "ws_peer.hpp"

namespace vexa::stream::websocket {
namespace {

using namespace std::chrono_literals;
using testing::TestRuntime;
namespace peer = testing::ws_peer;

// The key of the handshake example in RFC 6455. The accept value the first test expects,
// s3pPLMBiTxaQ9kYGzzhZRbK+xOo=, is derived from it, so the two change together.
constexpr const char* kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";

// extra is whole header lines, each with its own CRLF: the CRLF appended here is the blank line
// that ends the head. With extra empty, the head holds Host alone.
std::string request(const std::string& target, const std::string& extra) {
  return "GET " + target + " HTTP/1.1\r\nHost: h\r\n" + extra + "\r\n";
}

TEST(WebSocketUpgrader, AnswersAndReadsTheFirstFrame) {
  TestRuntime t;
  auto pair = peer::connected(t);
  std::string reply;
  peer::Frame echoed;
  std::thread client([&] {
    // No Upgrade header and a keep-alive Connection: neither is looked at.
    testing::write_all(pair.peer, request("/ws?x=1", std::string("Connection: keep-alive\r\nSec-WebSocket-Key: ") +
                                                         kSampleKey + "\r\n") +
                                      peer::frame(2, "first", "\x11\x22\x33\x44"));
    // read_head takes one byte at a time and stops at the blank line, so the echoed frame is still
    // in the socket for read_frame.
    reply = peer::read_head(pair.peer);
    echoed = peer::read_frame(pair.peer);
  });
  ServerWsUpgraderFactory factory;
  auto upgrader = factory.build("/ws");
  t.run([&]() -> io::Task<void> {
    auto conn = co_await upgrader->upgrade(std::move(pair.ours), 10s);
    EXPECT_TRUE(conn) << conn.error().message();
    if (!conn) co_return;
    std::array<std::uint8_t, 16> buf{};
    // The payload arrives unmasked, and the echo must go back without a mask, since a server's
    // frames carry none.
    auto n = co_await (*conn)->read(buf);
    if (n) co_await (*conn)->write(base::ConstByteSpan(buf).first(*n));
  }());
  // The client thread fills reply and echoed, so it must be joined before they are compared.
  client.join();
  EXPECT_EQ(reply,
            "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nSec-Websocket-Accept: "
            "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nUpgrade: websocket\r\n\r\n");
  EXPECT_EQ(echoed.payload, "first");
  EXPECT_FALSE(echoed.masked);
}

TEST(WebSocketUpgrader, RefusesWithoutAnswering) {
  const std::string key = std::string("Sec-WebSocket-Key: ") + kSampleKey + "\r\n";
  const std::string path_error = "websocket: 入站 ws-path 不匹配";
  const std::string key_error =
      "websocket: 入站缺 Sec-WebSocket-Key（http-upgrade 延后 [L-WS-INBOUND-SERVER-HTTPUPGRADE-DEFERRED]）";
  const std::string early_error = "websocket: 入站 early-data 延后 [L-WS-INBOUND-SERVER-EARLYDATA-DEFERRED]";
  struct Case {
    std::string ws_path;
    std::string head;
    std::string want;
  };
  // The rows fix the order of the checks: /wrong without a key reports the path, while /ws without
  // a key reports the key. The match is case-sensitive and leaves out the query. A configured /ws/
  // takes /ws/x but not /ws, and a configured /ws refuses /ws/.
  const Case cases[] = {
      {"/ws", request("/WS", key), path_error},
      {"/ws", request("/ws/", key), path_error},
      {"/ws", request("/wrong", ""), path_error},
      {"/ws/", request("/ws", key), path_error},
      {"/ws/", request("/ws/x", key), "ok"},
      {"/ws", request("/ws", ""), key_error},
      {"/ws", request("/ws", "Sec-WebSocket-Key: \r\n"), key_error},
      {"/ws", request("/ws?ed=1", key + "Sec-WebSocket-Protocol:\r\n"), early_error},
      {"/ws", "GET\r\n\r\n", "websocket: 请求缺 URI"},
      {"/ws", std::string(70000, 'a'), "websocket: upgrade 请求头过大"},
      {"/ws", "GET /ws HTTP/1.1\r\n", "EOF"},
  };
  for (const Case& c : cases) {
    TestRuntime t;
    auto pair = peer::connected(t);
    std::string answer;
    std::thread client([&] {
      // Shutting down only the sending side turns an unfinished head into EOF, yet leaves this
      // side able to receive an answer.
      testing::write_all(pair.peer, c.head);
      ::shutdown(pair.peer, SHUT_WR);
      answer = peer::read_head(pair.peer);
    });
    auto upgrader = ServerWsUpgraderFactory().build(c.ws_path);
    const std::string got = t.run([&]() -> io::Task<std::string> {
      auto conn = co_await upgrader->upgrade(std::move(pair.ours), 10s);
      co_return conn ? "ok" : conn.error().message();
    }());
    client.join();
    EXPECT_EQ(got, c.want) << c.head.substr(0, 40);
    // An accepted request does get its 101, so silence is required of refusals alone.
    if (c.want != "ok") {
      EXPECT_EQ(answer, "") << c.head.substr(0, 40);
    }
  }
}

TEST(WebSocketUpgrader, TricklingClientTimesOut) {
  TestRuntime t;
  auto pair = peer::connected(t);
  std::atomic<bool> stop{false};
  std::thread client([&] {
    // The head is 29 bytes, so at 100 ms a byte it takes about 2.9 s against the limit of 1 s. No
    // single gap comes near the limit, so one that restarted at each read would let the head
    // finish and end in the missing key's error.
    const std::string head = request("/ws", "");
    for (std::size_t i = 0; i < head.size() && !stop; ++i) {
      testing::write_all(pair.peer, head.substr(i, 1));
      std::this_thread::sleep_for(100ms);
    }
  });
  auto upgrader = ServerWsUpgraderFactory().build("/ws");
  const auto started = std::chrono::steady_clock::now();
  const bool timed_out = t.run([&]() -> io::Task<bool> {
    auto conn = co_await upgrader->upgrade(std::move(pair.ours), 1s);
    // The kind is checked because a missing key would also leave conn without a value.
    co_return !conn && conn.error().kind() == base::BaseError::Kind::Timeout;
  }());
  // Ends the trickle early, so that join does not wait for the rest of the head.
  stop = true;
  client.join();
  EXPECT_TRUE(timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

}  // namespace
}  // namespace vexa::stream::websocket

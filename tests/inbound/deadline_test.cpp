// The handshake deadline on real sockets, shortened for the test: a client
// that stops sending before its hand-off is closed without a word when the
// deadline passes (not before), and nothing times out once the connection
// is a tunnel or a UDP control connection.
#include <gtest/gtest.h>

#include <cerrno>

#include "inbound/inbound_fixture.hpp"

namespace vexa::inbound::test {
namespace {

class DeadlineTest : public InboundTest {
 protected:
  static constexpr auto kDeadline = 500ms;
  DeadlineTest() { handshake_timeout = kDeadline; }
};

// A client that sends `sent` and then nothing, with what came back until
// the server closed and when it closed.
struct Silent {
  std::string name;
  std::unique_ptr<Client> client;
  SteadyClock::time_point connected;
};

TEST_F(DeadlineTest, SilentClientsAreClosedWithoutAWordAtTheDeadline) {
  Server upstream([](int fd) {
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
  });
  const auto http = start(kind(ServerKind::Http));
  const auto socks = start(kind(ServerKind::Socks));
  const auto mixed = start(kind(ServerKind::Mixed));
  const auto guarded = start(with_users(kind(ServerKind::Http), {{"u", "p"}}));
  const std::string post =
      "POST http://127.0.0.1:" + std::to_string(upstream.port()) + "/ HTTP/1.1\r\nContent-Length: 10\r\n\r\nhalf";
  const std::string k407 =
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n"
      "Proxy-Connection: keep-alive\r\nConnection: keep-alive\r\nKeep-Alive: timeout=4\r\n"
      "Content-Length: 0\r\n\r\n";
  struct Case {
    const char* name;
    std::uint16_t port;
    std::string sent;
    std::string answered;  // what comes back before the close
  };
  const Case cases[] = {
      {"http, nothing sent", http, "", ""},
      {"http, half a head", http, "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: x", ""},
      {"http, half a buffered body", http, post, ""},
      {"http, waiting for the next head", guarded, "GET http://h/ HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n",
       k407},
      {"socks, nothing sent", socks, "", ""},
      {"socks5, half a greeting", socks, byte_string({5, 2, 0}), ""},
      {"socks5, no request", socks, byte_string({5, 1, 0}), byte_string({5, 0})},
      {"socks5, half a login", mixed, byte_string({5, 1, 2, 1, 1}) + "u", byte_string({5, 2})},
      {"socks4, half a user id", socks, byte_string({4, 1, 0, 80}) + kLoopback + "ev", ""},
      {"mixed, nothing sent", mixed, "", ""},
      {"mixed, half an http head", mixed, "CONNECT 127.0.0.1:1 HTTP/1.1\r\n", ""},
  };
  // All at once: each waits out the same deadline.
  std::vector<Silent> silent;
  for (const auto& c : cases) {
    auto client = std::make_unique<Client>(c.port);
    const auto connected = SteadyClock::now();
    client->send(c.sent);
    silent.push_back({c.name, std::move(client), connected});
  }
  for (std::size_t i = 0; i < silent.size(); ++i) {
    const auto& s = silent[i];
    const auto got = s.client->receive(cases[i].answered.size());
    EXPECT_EQ(got, cases[i].answered) << s.name;
    EXPECT_TRUE(s.client->closed_by_peer()) << s.name;
    EXPECT_GE(SteadyClock::now() - s.connected, kDeadline - 50ms) << s.name << ": closed before the deadline";
  }
  EXPECT_EQ(upstream.accepted(), 0) << "a half body opens no tunnel";
}

// Idle for several deadlines once handed off: every kind of tunnel still
// carries bytes, and a UDP control connection stays open.
TEST_F(DeadlineTest, NoDeadlineAfterTheHandOff) {
  auto echo = echo_server();
  const auto http = start(kind(ServerKind::Http));
  const auto socks = start(kind(ServerKind::Socks));
  const auto mixed = start(kind(ServerKind::Mixed));
  const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\n\r\n";
  const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  const std::string socks5_connect = byte_string({5, 1, 0, 5, 1, 0, 1}) + kLoopback + port_bytes(echo.port());
  struct Case {
    const char* name;
    std::uint16_t port;
    std::string request;
    std::size_t reply;
  };
  const Case cases[] = {
      {"http connect", http, connect, established.size()},
      {"mixed http connect", mixed, connect, established.size()},
      {"socks5 connect", socks, socks5_connect, 12},
      {"mixed socks5 connect", mixed, socks5_connect, 12},
      {"socks4 connect", socks, byte_string({4, 1}) + port_bytes(echo.port()) + kLoopback + byte_string({0}), 8},
  };
  std::vector<std::unique_ptr<Client>> tunnels;
  for (const auto& c : cases) {
    auto& client = *tunnels.emplace_back(std::make_unique<Client>(c.port));
    client.send(c.request);
    EXPECT_EQ(client.receive(c.reply).size(), c.reply) << c.name;
  }
  Client control(socks);
  control.send(byte_string({5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(control.receive(12).size(), 12u);

  std::this_thread::sleep_for(3 * kDeadline);
  for (std::size_t i = 0; i < tunnels.size(); ++i) {
    tunnels[i]->send("ping");
    EXPECT_EQ(tunnels[i]->receive(4), "ping") << cases[i].name;
  }
  char c;
  EXPECT_EQ(::recv(control.fd(), &c, 1, MSG_DONTWAIT), -1) << "the control connection was closed";
  EXPECT_EQ(errno, EAGAIN);
}

// A download on a mixed port that the client reads slowly goes on past the
// deadline: the writes of the answer block on a full socket, and none of
// them may meet a deadline left from the first byte.
TEST_F(DeadlineTest, SlowDownloadOnAMixedPortOutlivesTheDeadline) {
  const std::size_t size = 16 << 20;
  Server upstream([size](int fd) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + std::string(size, 'd'));
  });
  const auto mixed = start(kind(ServerKind::Mixed));
  Client c(mixed);
  c.send("GET http://127.0.0.1:" + std::to_string(upstream.port()) + "/big HTTP/1.1\r\n\r\n");
  auto got = c.receive_until("\r\n\r\n");
  std::this_thread::sleep_for(2 * kDeadline);
  const auto body_at = got.find("\r\n\r\n") + 4;
  const auto rest = c.receive(size - (got.size() - body_at));
  EXPECT_EQ(got.size() - body_at + rest.size(), size);
}

}  // namespace
}  // namespace vexa::inbound::test

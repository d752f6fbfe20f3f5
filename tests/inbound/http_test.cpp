// The HTTP proxy server on real sockets: exact answers, authentication,
// limits, plain forwarding with bodies, upgrades.
#include <gtest/gtest.h>

#include "inbound/inbound_fixture.hpp"

namespace vexa::inbound::test {
namespace {

class HttpTest : public InboundTest {};

// Reads one request head and returns it (without the empty line).
std::string read_head(int fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
  return head;
}

std::size_t content_length(const std::string& head) {
  const auto at = head.find("Content-Length: ");
  return at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
}

// A server that answers each request with `status` and a body naming the
// request line, its Host header and the body length it read.
Server reporting_server(int status = 200) {
  return Server([status](int fd) {
    for (;;) {
      const auto head = read_head(fd);
      if (head.empty()) return;
      const auto body = read_n(fd, content_length(head));
      const auto host_at = head.find("Host: ");
      const auto host = host_at == std::string::npos ? "" : head.substr(host_at + 6, head.find("\r\n", host_at) - host_at - 6);
      const std::string text = head.substr(0, head.find("\r\n")) + "|" + host + "|" + std::to_string(body.size());
      write_all(fd, "HTTP/1.1 " + std::to_string(status) + " Whatever\r\nContent-Length: " + std::to_string(text.size()) +
                        "\r\n\r\n" + text);
    }
  });
}

TEST_F(HttpTest, ConnectAnswersExactly) {
  auto echo = echo_server();
  const auto port = start(kind(ServerKind::Http, "h1"));
  std::vector<std::unique_ptr<Client>> clients;
  for (const std::string version : {"1.1", "1.0"}) {
    auto& c = *clients.emplace_back(std::make_unique<Client>(port));
    c.send("CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/" + version + "\r\n\r\nhello");
    EXPECT_EQ(c.receive(44), "HTTP/" + version + " 200 Connection established\r\n\r\nhello");
  }
  auto tracked = tracked_from(port);
  ASSERT_EQ(tracked.size(), 2u);
  for (const auto& info : tracked) {
    EXPECT_EQ(info->metadata.type, constant::InboundType::Http);
    EXPECT_EQ(info->metadata.inbound_name, "h1");
    EXPECT_EQ(info->metadata.destination_port, echo.port());
  }
}

TEST_F(HttpTest, ConnectWithoutPortGoesToPort80) {
  const auto port = start(kind(ServerKind::Http));
  Client c(port);
  c.send("CONNECT localhost.. HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.receive(39), "HTTP/1.1 200 Connection established\r\n\r\n");
  ASSERT_TRUE(eventually([&] {
    for (const auto& d : dialer->dials())
      if (d.address.ends_with(":80")) return true;
    return false;
  }));
}

TEST_F(HttpTest, Authentication) {
  auto echo = echo_server();
  const auto port = start(with_users(kind(ServerKind::Http), {{"u", "p"}, {"alice", "pw"}}));
  const std::string target = "CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\n";
  const std::string k407 = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n";
  {
    Client c(port);
    c.send(target + "\r\n");
    EXPECT_EQ(c.receive(k407.size()), k407);
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    Client c(port);
    c.send(target + "Proxy-Connection: keep-alive\r\n\r\n");
    const std::string kept = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n"
                             "Proxy-Connection: keep-alive\r\nConnection: keep-alive\r\nKeep-Alive: timeout=4\r\n\r\n";
    EXPECT_EQ(c.receive(kept.size()), kept);
    c.send(target + "Proxy-Authorization: Basic dTp4\r\n\r\n");  // u:x
    EXPECT_EQ(c.receive(26), "HTTP/1.1 403 Forbidden\r\n\r\n");
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    Client c(port);
    c.send(target + "Proxy-Authorization: Basic \r\n\r\n");
    EXPECT_EQ(c.receive(k407.size()), k407);
  }
  {
    Client c(port);  // alice:pw, spaces inside the base64 text skipped
    c.send(target + "Proxy-Authorization: basic YWxp Y2U6cHc=\r\n\r\n");
    EXPECT_EQ(c.receive(39), "HTTP/1.1 200 Connection established\r\n\r\n");
    c.send("x");
    EXPECT_EQ(c.receive(1), "x");
    // Read while the client is connected: its close ends the record.
    auto tracked = tracked_from(port);
    ASSERT_EQ(tracked.size(), 1u);
    EXPECT_EQ(tracked[0]->metadata.rare().inbound_user, "alice");
  }
}

TEST_F(HttpTest, PlainRequestAnswers) {
  auto upstream = reporting_server(418);
  const auto port = start(kind(ServerKind::Http));
  {
    Client c(port);
    c.send("GET /index.html HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n");
    EXPECT_EQ(c.receive_until("\r\n\r\n"),
              "HTTP/1.1 400 Bad Request\r\nProxy-Connection: keep-alive\r\nConnection: keep-alive\r\n"
              "Keep-Alive: timeout=4\r\n\r\n");
    c.send("GET /index.html HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.receive(28), "HTTP/1.1 400 Bad Request\r\n\r\n");
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    Client c(port);
    c.send("GET http://127.0.0.1:1/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.receive_until("\r\n\r\n"), "HTTP/1.1 502 Bad Gateway\r\n\r\n");
  }
  {
    Client c(port);
    c.send("GET http://127.0.0.1:" + std::to_string(upstream.port()) + "/a?b HTTP/1.1\r\nHost: h:80\r\n\r\n");
    const auto answer = c.receive_until("|0");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 418 Unknown\r\n")) << answer;
    EXPECT_NE(answer.find("GET http://127.0.0.1:" + std::to_string(upstream.port()) + "/a?b HTTP/1.1|h|0"),
              std::string::npos)
        << answer;
  }
}

TEST_F(HttpTest, BodiesBufferedAndStreamed) {
  auto upstream = reporting_server();
  const auto port = start(kind(ServerKind::Http));
  for (const std::size_t size : {std::size_t{65536}, std::size_t{65537}, std::size_t{1} << 20}) {
    Client c(port);
    c.send("POST http://127.0.0.1:" + std::to_string(upstream.port()) + "/p HTTP/1.1\r\nContent-Length: " +
           std::to_string(size) + "\r\nProxy-Connection: keep-alive\r\n\r\n" + std::string(size, 'b'));
    const auto answer = c.receive_until("|" + std::to_string(size));
    EXPECT_NE(answer.find("|" + std::to_string(size)), std::string::npos) << size;
  }
}

TEST_F(HttpTest, SmugglingGuards) {
  auto upstream = reporting_server();
  const auto port = start(kind(ServerKind::Http));
  const std::string url = "http://127.0.0.1:" + std::to_string(upstream.port()) + "/";
  {
    Client c(port);
    c.send("POST " + url + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\nProxy-Connection: keep-alive\r\n\r\n0\r\n\r\n");
    EXPECT_EQ(c.receive_until("\r\n\r\n"), "HTTP/1.1 501 Not Implemented\r\n\r\n");
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    Client c(port);
    c.send("POST " + url + " HTTP/1.1\r\nContent-Length: abc\r\nProxy-Connection: keep-alive\r\n\r\n");
    EXPECT_EQ(c.receive_until("\r\n\r\n"), "HTTP/1.1 400 Bad Request\r\n\r\n");
    EXPECT_TRUE(c.closed_by_peer());
  }
}

TEST_F(HttpTest, HeadLimitsCloseWithoutAnswer) {
  const auto port = start(kind(ServerKind::Http));
  auto line = [](std::size_t n) { return "GET /" + std::string(n - 14, 'a') + " HTTP/1.1"; };
  auto headers = [](int n) {
    std::string s = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < n; ++i) s += "H: v\r\n";
    return s + "\r\n";
  };
  struct Case {
    std::string request;
    bool answered;
  };
  const Case cases[] = {
      {line(8192) + "\r\n\r\n", false},
      {line(8191) + "\r\n\r\n", true},
      {headers(257), false},
      {headers(256), true},
  };
  for (const auto& c : cases) {
    Client client(port);
    client.send(c.request);
    const auto got = client.receive_until("\r\n\r\n");
    EXPECT_EQ(got.empty(), !c.answered) << c.request.size();
  }
}

TEST_F(HttpTest, UpgradeBecomesARelay) {
  Server upstream([](int fd) {
    const auto head = read_head(fd);
    write_all(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\nfirst");
    char buf[256];
    for (;;) {
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      write_all(fd, std::string(buf, static_cast<std::size_t>(n)));
    }
  });
  const auto port = start(kind(ServerKind::Http));
  Client c(port);
  c.send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(upstream.port()) +
         "\r\nConnection: Upgrade\r\nUpgrade: x\r\n\r\n");
  const auto head = c.receive_until("first");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\nfirst")) << head;
  c.send("echo");
  EXPECT_EQ(c.receive(4), "echo");
}

// An upstream that refuses a big upload answers at once, without waiting
// for the body (and then drains it, as servers do before they close): its
// answer reaches the client, and the connection ends (the rest of the body
// would otherwise be read as the next request).
TEST_F(HttpTest, EarlyAnswerToAStreamedBodyIsPassedOnThenCloses) {
  Server upstream([](int fd) {
    (void)read_head(fd);
    write_all(fd, "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  const auto port = start(kind(ServerKind::Http));
  Client c(port);
  const std::string host = "127.0.0.1:" + std::to_string(upstream.port());
  c.send("POST http://" + host + "/up HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 4194304\r\n\r\n" +
         std::string(256 * 1024, 'u'));
  EXPECT_TRUE(c.receive_until("\r\n\r\n").starts_with("HTTP/1.1 413 ")) << "the upstream's own answer";
  EXPECT_TRUE(c.closed_by_peer());
}

// Any other answer to an upgrade is passed on as a head and the connection
// ends there: no relay is set up for a protocol that was not switched.
TEST_F(HttpTest, UpgradeAnsweredOtherwiseEndsAfterTheHead) {
  Server upstream([](int fd) {
    (void)read_head(fd);
    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    char buf[64];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  const auto port = start(kind(ServerKind::Http));
  Client c(port);
  c.send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(upstream.port()) +
         "\r\nConnection: Upgrade\r\nUpgrade: x\r\n\r\n");
  EXPECT_EQ(c.receive_until("\r\n\r\n"), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(c.closed_by_peer());
}

}  // namespace
}  // namespace vexa::inbound::test

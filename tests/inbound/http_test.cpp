// The HTTP proxy server on real sockets: exact answers, authentication,
// limits, plain forwarding with bodies, upgrades.
#include <gtest/gtest.h>

#include <mutex>

#include "rules/domain.hpp"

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
      const auto host =
          host_at == std::string::npos ? "" : head.substr(host_at + 6, head.find("\r\n", host_at) - host_at - 6);
      const std::string text = head.substr(0, head.find("\r\n")) + "|" + host + "|" + std::to_string(body.size());
      write_all(fd, "HTTP/1.1 " + std::to_string(status) +
                        " Whatever\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text);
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
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& d : dialer->dials())
          if (d.address.ends_with(":80")) return true;
        return false;
      },
      10s));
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
    const std::string kept =
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n"
        "Proxy-Connection: keep-alive\r\nConnection: keep-alive\r\nKeep-Alive: timeout=4\r\n"
        "Content-Length: 0\r\n\r\n";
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
              "Keep-Alive: timeout=4\r\nContent-Length: 0\r\n\r\n");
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
    EXPECT_NE(answer.find("GET /a?b HTTP/1.1|h|0"), std::string::npos) << answer;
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

// Bodies whose end the server cannot be sure of are refused and end the
// connection: what is left of them must not be read as the next request.
// Content-Length repeats of one value are that value.
TEST_F(HttpTest, SmugglingGuards) {
  auto upstream = reporting_server();
  const auto port = start(kind(ServerKind::Http));
  const std::string url = "http://127.0.0.1:" + std::to_string(upstream.port()) + "/";
  struct Case {
    std::string headers;
    std::string body;
    std::string refusal;  // empty: forwarded with a body of 3 bytes
  };
  const Case cases[] = {
      {"Transfer-Encoding: chunked\r\n", "0\r\n\r\n", "HTTP/1.1 501 Not Implemented\r\n\r\n"},
      {"Content-Length: abc\r\n", "", "HTTP/1.1 400 Bad Request\r\n\r\n"},
      {"Content-Length: 3\r\nContent-Length: 4\r\n", "abcd", "HTTP/1.1 400 Bad Request\r\n\r\n"},
      {"Content-Length: 4\r\ncontent-length: 3\r\n", "abcd", "HTTP/1.1 400 Bad Request\r\n\r\n"},
      {"Content-Length: 3, 4\r\n", "abcd", "HTTP/1.1 400 Bad Request\r\n\r\n"},
      {"Content-Length: 3,\r\n", "abc", "HTTP/1.1 400 Bad Request\r\n\r\n"},
      {"Content-Length: 3\r\ncontent-length: 3\r\n", "abc", ""},
      {"Content-Length: 3 , 3\r\n", "abc", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    Client client(port);
    const std::string request =
        "POST " + url + " HTTP/1.1\r\n" + c.headers + "Proxy-Connection: keep-alive\r\n\r\n" + c.body;
    client.send(request);
    if (!c.refusal.empty()) {
      EXPECT_EQ(client.receive_until("\r\n\r\n"), c.refusal);
      EXPECT_TRUE(client.closed_by_peer());
      continue;
    }
    // Kept, and the next request is read right after the 3 bytes.
    for (int round = 0; round < 2; ++round) {
      const auto answer = client.receive_until("|3");
      EXPECT_NE(answer.find("POST / HTTP/1.1|127.0.0.1:"), std::string::npos) << answer;
      if (round == 0) client.send(request);
    }
  }
}

// Every answer the server writes itself, on a connection the client asked
// to keep and on one it did not. Kept, it says it has no body (or the
// client waits for a close that never comes) and the next request on the
// connection is read; closing, its bytes stay what they have always been.
TEST_F(HttpTest, OwnAnswersShowWhereTheyEnd) {
  const auto open = start(kind(ServerKind::Http));
  const auto guarded = start(with_users(kind(ServerKind::Http), {{"u", "p"}}));
  const auto rejecting = start(kind(ServerKind::Http),
                               make_engine({rule_list(std::make_unique<rules::DomainRule>("rejected.test", "REJECT"),
                                                      std::make_unique<rules::MatchRule>("DIRECT"))}));
  with_forwarder = false;
  const auto bare = start(kind(ServerKind::Http));
  // Never dialled: each answer below comes first. (A dial the system
  // refuses is retried for seconds before its 502; REJECT fails at once.)
  const std::string unreached = "http://127.0.0.1:1/";
  struct Case {
    const char* what;
    std::uint16_t port;
    std::string head;    // without the final empty line
    std::string answer;  // the lines it gets when the connection closes
  };
  const Case cases[] = {
      {"origin-form target", open, "GET /index.html HTTP/1.1\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"no credential", guarded, "GET " + unreached + " HTTP/1.1\r\n",
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n"},
      {"wrong password", guarded, "GET " + unreached + " HTTP/1.1\r\nProxy-Authorization: Basic dTp4\r\n",
       "HTTP/1.1 403 Forbidden\r\n"},
      {"no forwarder", bare, "GET " + unreached + " HTTP/1.0\r\n", "HTTP/1.0 501 Not Implemented\r\n"},
      {"rule REJECT", rejecting, "GET http://rejected.test/a HTTP/1.1\r\n", "HTTP/1.1 502 Bad Gateway\r\n"},
      {"no destination", open, "GET http://127.0.0.1:abc/ HTTP/1.1\r\n", "HTTP/1.1 502 Bad Gateway\r\n"},
  };
  const std::string kept_lines =
      "Proxy-Connection: keep-alive\r\nConnection: keep-alive\r\nKeep-Alive: timeout=4\r\n"
      "Content-Length: 0\r\n\r\n";
  for (const auto& c : cases) {
    for (const bool keep : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (keep ? ", kept" : ", closing"));
      Client client(c.port);
      const std::string request = c.head + (keep ? "Proxy-Connection: keep-alive\r\n" : "") + "\r\n";
      client.send(request);
      if (!keep) {
        EXPECT_EQ(client.receive_until("\r\n\r\n"), c.answer + "\r\n");
        EXPECT_TRUE(client.closed_by_peer());
        continue;
      }
      for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(client.receive_until("\r\n\r\n"), c.answer + kept_lines);
        if (round == 0) client.send(request);
      }
    }
  }
}

// What an origin is sent for a proxy request: the origin form of the
// target, the client's Host (its :80 dropped), or one made from the target
// when the client sent none.
TEST_F(HttpTest, OriginIsSentTheOriginForm) {
  std::mutex mutex;
  std::vector<std::string> heads;
  Server origin([&](int fd) {
    const auto head = read_head(fd);
    {
      std::lock_guard lock(mutex);
      heads.push_back(head);
    }
    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  const auto port = start(kind(ServerKind::Http));
  const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
  struct Case {
    std::string target;
    std::string headers;
    std::string sent;
  };
  const Case cases[] = {
      {"http://" + authority + "/a/b?c=d&e=", "Host: h:80\r\nX-Kept: 1\r\n",
       "GET /a/b?c=d&e= HTTP/1.1\r\nHost: h\r\nX-Kept: 1\r\n\r\n"},
      {"http://" + authority, "", "GET / HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"},
      {"http://" + authority + "/p", "X-A: 1\r\nhost: other:8080\r\n",
       "GET /p HTTP/1.1\r\nX-A: 1\r\nhost: other:8080\r\n\r\n"},
      {"http://" + authority + "//x*", "", "GET //x* HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].target);
    Client c(port);
    c.send("GET " + cases[i].target + " HTTP/1.1\r\n" + cases[i].headers + "\r\n");
    EXPECT_TRUE(c.receive_until("\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
    std::lock_guard lock(mutex);
    ASSERT_EQ(heads.size(), i + 1);
    EXPECT_EQ(heads[i], cases[i].sent);
  }
}

// Answers that carry no body whatever their head says (the one to HEAD,
// 204, 304): the client gets the head alone, and the next request on its
// connection is served. The origin stays connected after the head, so a
// server that waited for a body would wait for ever.
TEST_F(HttpTest, AnswersWithoutBodyKeepTheConnectionGoing) {
  Server origin([](int fd) {
    const auto head = read_head(fd);
    const auto path = head.substr(head.find(' ') + 1, head.find(" HTTP/") - head.find(' ') - 1);
    const std::pair<const char*, const char*> answers[] = {
        {"/head", "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n"},
        {"/204", "HTTP/1.1 204 No Content\r\n\r\n"},
        {"/304", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n"},
        {"/ok", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
    };
    for (const auto& [p, answer] : answers)
      if (path == p) write_all(fd, answer);
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
  });
  const auto port = start(kind(ServerKind::Http));
  const std::string base = "http://127.0.0.1:" + std::to_string(origin.port());
  struct Case {
    const char* method;
    const char* path;
    std::string status_line;
  };
  const Case cases[] = {
      {"HEAD", "/head", "HTTP/1.1 200 OK\r\n"},
      {"GET", "/204", "HTTP/1.1 204 No Content\r\n"},
      {"GET", "/304", "HTTP/1.1 304 Not Modified\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Client client(port);
    const std::string request =
        std::string(c.method) + " " + base + c.path + " HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n";
    // Twice, then a request that has a body: each answered on the one connection.
    for (int round = 0; round < 2; ++round) {
      client.send(request);
      const auto answer = client.receive_until("\r\n\r\n");
      EXPECT_TRUE(answer.starts_with(c.status_line)) << answer;
      EXPECT_TRUE(answer.ends_with("Keep-Alive: timeout=4\r\n\r\n")) << answer;
    }
    client.send("GET " + base + "/ok HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n");
    EXPECT_TRUE(client.receive_until("\r\n\r\nok").ends_with("\r\n\r\nok"));
  }
}

// Interim answers reach the client before the final one, in its own HTTP
// version; a 1.0 client, which would take one for the answer, gets the
// final one alone.
TEST_F(HttpTest, InterimAnswersComeFirst) {
  Server origin([](int fd) {
    (void)read_head(fd);
    write_all(fd,
              "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
              "HTTP/1.1 201 Created\r\nContent-Length: 4\r\n\r\nmade");
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
  });
  const auto port = start(kind(ServerKind::Http));
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/new";
  const std::pair<std::string, std::string> cases[] = {
      {"1.1",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
       "HTTP/1.1 201 Created\r\nContent-Length: 4\r\n\r\nmade"},
      {"1.0", "HTTP/1.0 201 Created\r\nContent-Length: 4\r\n\r\nmade"},
  };
  for (const auto& [version, expected] : cases) {
    Client c(port);
    c.send("POST " + url + " HTTP/" + version + "\r\nContent-Length: 2\r\n\r\nhi");
    EXPECT_EQ(c.receive_until("made"), expected) << version;
  }
}

// A client that waits for 100 Continue before it sends a big body gets it
// while its request is still open, and then the final answer.
TEST_F(HttpTest, ContinueReleasesAWaitingUpload) {
  constexpr std::size_t kBody = 100000;
  Server origin([](int fd) {
    (void)read_head(fd);
    write_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    const auto body = read_n(fd, kBody);
    write_all(fd, "HTTP/1.1 201 Created\r\nContent-Length: " + std::to_string(std::to_string(body.size()).size()) +
                      "\r\n\r\n" + std::to_string(body.size()));
  });
  const auto port = start(kind(ServerKind::Http));
  Client c(port);
  c.send("PUT http://127.0.0.1:" + std::to_string(origin.port()) +
         "/up HTTP/1.1\r\nExpect: 100-continue\r\n"
         "Content-Length: " +
         std::to_string(kBody) + "\r\n\r\n");
  EXPECT_EQ(c.receive_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send(std::string(kBody, 'u'));
  EXPECT_TRUE(c.receive_until("100000").ends_with("\r\n\r\n100000"));
}

// An upstream answer whose length cannot be known is a bad gateway; the
// client's connection goes on.
TEST_F(HttpTest, UpstreamLengthsThatDisagreeAreABadGateway) {
  Server origin([](int fd) {
    const auto head = read_head(fd);
    write_all(fd, head.find("/list") != std::string::npos
                      ? "HTTP/1.1 200 OK\r\nContent-Length: 2, 3\r\n\r\nabc"
                      : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc");
  });
  const auto port = start(kind(ServerKind::Http));
  for (const char* path : {"/list", "/repeated"}) {
    Client c(port);
    c.send("GET http://127.0.0.1:" + std::to_string(origin.port()) + path +
           " HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n");
    EXPECT_EQ(c.receive_until("\r\n\r\n"),
              "HTTP/1.1 502 Bad Gateway\r\nProxy-Connection: keep-alive\r\nConnection: keep-alive\r\n"
              "Keep-Alive: timeout=4\r\nContent-Length: 0\r\n\r\n")
        << path;
  }
}

// A client that leaves while the origin has not answered takes its
// forward with it: the origin sees the end of the stream, instead of two
// sockets held for as long as it stays silent. One that sends its next
// request meanwhile is still there, and is served in order.
TEST_F(HttpTest, ClientThatLeavesEndsItsForward) {
  std::atomic<int> heads{0};
  std::atomic<int> ended{0};
  std::atomic<std::size_t> body_bytes{0};
  Server silent([&](int fd) {
    (void)read_head(fd);
    ++heads;
    // Bounded, so that a forward that is never ended fails the test
    // instead of holding it.
    const timeval limit{25, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[16384];
    for (;;) {
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        if (n == 0) ++ended;
        return;
      }
      body_bytes += static_cast<std::size_t>(n);
    }
  });
  const auto port = start(kind(ServerKind::Http));
  struct Case {
    const char* what;
    bool reset;
    std::size_t body;  // above the buffered limit: streamed while the answer is awaited
  };
  const Case cases[] = {{"closed", false, 0}, {"reset", true, 0}, {"closed after a streamed body", false, 100000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = ended.load();
    body_bytes = 0;
    {
      Client client(port);
      client.send("POST http://127.0.0.1:" + std::to_string(silent.port()) +
                  "/ HTTP/1.1\r\nProxy-Connection: keep-alive\r\nContent-Length: " + std::to_string(c.body) +
                  "\r\n\r\n" + std::string(c.body, 'b'));
      ASSERT_TRUE(eventually([&] { return heads.load() == before + 1 && body_bytes.load() == c.body; }, 10s));
      if (c.reset) {
        const linger hard{1, 0};
        ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      }
    }
    EXPECT_TRUE(eventually([&] { return ended.load() == before + 1; }, 20s));
  }

  Server slow([](int fd) {
    const auto head = read_head(fd);
    std::this_thread::sleep_for(200ms);
    const auto path = head.substr(4, head.find(' ', 4) - 4);
    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) + "\r\n\r\n" + path);
  });
  Client c(port);
  const std::string base = "GET http://127.0.0.1:" + std::to_string(slow.port());
  c.send(base + "/first HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n" + base +
         "/second HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n");
  const auto answers = c.receive_until("/second");
  EXPECT_NE(answers.find("\r\n\r\n/first"), std::string::npos) << answers;
  EXPECT_TRUE(answers.ends_with("\r\n\r\n/second")) << answers;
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

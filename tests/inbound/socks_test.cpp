// The SOCKS4/4a/5 server on real sockets: bytes in, bytes out, closed or
// not, and the metadata that reaches the tunnel.
#include <gtest/gtest.h>

#include "inbound/inbound_fixture.hpp"
#include "net/tcp_conn.hpp"

namespace vexa::inbound::test {
namespace {

// Drives proxy listeners with hand-built handshake bytes and compares the answers byte for byte,
// mostly for SOCKS, with a few cases for the HTTP and mixed kinds. A case starts a listener
// through the fixture, connects a client to the returned port, and sends a greeting, then
// credentials if asked, then a request. Payload echoed by a local server shows that the tunnel is
// up, and the metadata is read from the tracked connection. The last tests send UDP datagrams,
// which are relayed only while a TCP control connection is open. One recorder sits between
// listeners and engine to see which connection object is handed over.
class SocksTest : public InboundTest {};

// The listener's users, more than the client's offer, pick the method: with users it answers 2
// even to an empty list or to an offer of 0 alone. Without users it answers 2 only when 2 is
// offered without 0; an empty list or the unknown method 0x80 still gets 0.
TEST_F(SocksTest, Socks5Greetings) {
  const auto open = start(kind(ServerKind::Socks));
  const auto guarded = start(with_users(kind(ServerKind::Socks), {{"u", "p"}}));
  struct Case {
    std::uint16_t port;
    std::string greeting;
    std::string reply;
  };
  const Case cases[] = {
      {guarded, byte_string({5, 1, 0}), byte_string({5, 2})}, {guarded, byte_string({5, 0}), byte_string({5, 2})},
      {open, byte_string({5, 1, 2}), byte_string({5, 2})},    {open, byte_string({5, 2, 0, 2}), byte_string({5, 0})},
      {open, byte_string({5, 0}), byte_string({5, 0})},       {open, byte_string({5, 1, 0x80}), byte_string({5, 0})},
  };
  for (const auto& c : cases) {
    Client client(c.port);
    client.send(c.greeting);
    EXPECT_EQ(client.receive(2), c.reply);
  }
}

TEST_F(SocksTest, Socks5Credentials) {
  const auto guarded = start(with_users(kind(ServerKind::Socks), {{"u", "p"}}));
  const auto open = start(kind(ServerKind::Socks));
  // Returns the status bytes and whether the server then hung up. The && asks closed_by_peer()
  // only after the refusal {1, 1}, so an accepted login yields false there and its cases compare
  // just the first member.
  auto exchange = [](std::uint16_t port, const std::string& user, const std::string& pass) {
    Client c(port);
    c.send(byte_string({5, 1, 2}));
    EXPECT_EQ(c.receive(2), byte_string({5, 2}));
    // Each string is preceded by its length in one byte: "u" and "p" go out as 1, 1, 'u', 1, 'p'.
    // An empty name or password is a zero length with nothing after it.
    c.send(byte_string({1, static_cast<int>(user.size())}) + user + byte_string({static_cast<int>(pass.size())}) +
           pass);
    const auto status = c.receive(2);
    return std::pair{status, status == byte_string({1, 1}) && c.closed_by_peer()};
  };
  EXPECT_EQ(exchange(guarded, "u", "p").first, byte_string({1, 0}));
  EXPECT_EQ(exchange(guarded, "u", "x"), (std::pair{byte_string({1, 1}), true}));
  EXPECT_EQ(exchange(guarded, "", "p"), (std::pair{byte_string({1, 1}), true}));
  EXPECT_EQ(exchange(guarded, "u", ""), (std::pair{byte_string({1, 1}), true}));
  // With no users configured, a client that insists on method 2 is still let in, whatever it
  // sends.
  EXPECT_EQ(exchange(open, "anyone", "anything").first, byte_string({1, 0}));
}

TEST_F(SocksTest, Socks5ConnectRelaysAndRecordsTheVerifiedUser) {
  auto echo = echo_server();
  const auto port = start(with_users(kind(ServerKind::Socks, "s1"), {{"alice", "pw"}}));
  Client c(port);
  // Greeting and credentials leave in one write, before the method reply is seen, so the four
  // bytes expected next are two answers in a row: 5, 2 for the method and 1, 0 for the login.
  c.send(byte_string({5, 1, 2}) + byte_string({1, 5}) + "alice" + byte_string({2}) + "pw");
  ASSERT_EQ(c.receive(4), byte_string({5, 2, 1, 0}));
  c.send(byte_string({5, 1, 0, 1}) + kLoopback + port_bytes(echo.port()));
  // The bound address in the reply is the listener's own address and port, not the echo server's.
  // It takes 4 + 4 + 2 = 10 bytes, all of which must be read before the echoed payload.
  EXPECT_EQ(c.receive(10), byte_string({5, 0, 0, 1}) + kLoopback + port_bytes(port));
  c.send("ping");
  EXPECT_EQ(c.receive(4), "ping");
  auto tracked = tracked_from(port);
  ASSERT_EQ(tracked.size(), 1u);
  const auto& md = tracked[0]->metadata;
  EXPECT_EQ(md.type, constant::InboundType::Socks5);
  EXPECT_EQ(md.rare().inbound_user, "alice");
  EXPECT_EQ(md.inbound_name, "s1");
  EXPECT_EQ(md.destination_port, echo.port());
}

TEST_F(SocksTest, Socks5UnverifiedNameIsNotRecorded) {
  auto echo = echo_server();
  const auto port = start(kind(ServerKind::Socks));
  Client c(port);
  c.send(byte_string({5, 1, 2}) + byte_string({1, 5}) + "admin" + byte_string({1}) + "x");
  ASSERT_EQ(c.receive(4), byte_string({5, 2, 1, 0}));
  // Address type 3 is a host name with its length in front, here 9 for "localhost". The name has
  // to arrive in the metadata as sent.
  c.send(byte_string({5, 1, 0, 3, 9}) + "localhost" + port_bytes(echo.port()));
  ASSERT_EQ(c.receive(10).size(), 10u);
  c.send("x");
  EXPECT_EQ(c.receive(1), "x");
  auto tracked = tracked_from(port);
  ASSERT_EQ(tracked.size(), 1u);
  // The login was accepted without being checked against anything, so the claimed "admin" must not
  // pass for a known user.
  EXPECT_EQ(tracked[0]->metadata.rare().inbound_user, "");
  EXPECT_EQ(tracked[0]->metadata.host, "localhost");
}

TEST_F(SocksTest, Socks5ReplyPrecedesTheDialAndRefusalsGetNoReply) {
  const auto port = start(kind(ServerKind::Socks));
  {
    Client c(port);  // nothing listens on port 1
    c.send(byte_string({5, 1, 0}) + byte_string({5, 1, 0, 1}) + kLoopback + byte_string({0, 1}));
    // Success is reported although the dial cannot succeed, so code 0 means only that the request
    // was accepted. The 12 bytes are the method reply (2) and the request reply (10).
    EXPECT_EQ(c.receive(12), byte_string({5, 0}) + byte_string({5, 0, 0, 1}) + kLoopback + port_bytes(port));
  }
  for (const auto& request : {byte_string({5, 2, 0, 1}) + kLoopback + byte_string({0, 80}),  // BIND
                              byte_string({5, 1, 0, 2, 1, 2, 3, 4, 0, 80})}) {               // ATYP 2
    Client c(port);
    c.send(byte_string({5, 1, 0}) + request);
    // Only the greeting is answered; the connection then ends without a SOCKS5 error code for the
    // request.
    EXPECT_EQ(c.receive(2), byte_string({5, 0}));
    EXPECT_TRUE(c.closed_by_peer());
  }
}

TEST_F(SocksTest, Socks4WithUsers) {
  auto echo = echo_server();
  // SOCKS4 carries a user id but no password. That is enough for bob, whose password is empty, and
  // never for eve, whose password cannot be sent.
  const auto port = start(with_users(kind(ServerKind::Socks), {{"bob", ""}, {"eve", "secret"}}));
  {
    Client c(port);
    c.send(byte_string({4, 1, 0, 80}) + kLoopback + "eve" + byte_string({0}));
    EXPECT_EQ(c.receive(8), byte_string({0, 0x5D, 0, 80}) + kLoopback);
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    Client c(port);  // SOCKS4a: 0.0.0.1 and a host name
    c.send(byte_string({4, 1}) + port_bytes(echo.port()) + byte_string({0, 0, 0, 1}) + "bob" + byte_string({0}) +
           "localhost" + byte_string({0}));
    EXPECT_EQ(c.receive(8), byte_string({0, 0x5A}) + port_bytes(echo.port()) + byte_string({0, 0, 0, 1}));
    c.send("four");
    EXPECT_EQ(c.receive(4), "four");
    // Read while the client is connected: its close ends the record.
    auto tracked = tracked_from(port);
    ASSERT_EQ(tracked.size(), 1u);
    EXPECT_EQ(tracked[0]->metadata.type, constant::InboundType::Socks4);
    EXPECT_EQ(tracked[0]->metadata.rare().inbound_user, "bob");
    EXPECT_EQ(tracked[0]->metadata.host, "localhost");
  }
}

// Each byte in a segment of its own: the server's read-ahead gets a field
// in pieces, or the start of the next one, and still answers each message
// once it is whole.
TEST_F(SocksTest, HandshakesArrivingAByteAtATime) {
  auto echo = echo_server();
  const auto socks = start(with_users(kind(ServerKind::Socks), {{"alice", "pw"}}));
  const auto open = start(kind(ServerKind::Socks));
  auto trickle = [](const Client& c, const std::string& message) {
    for (char b : message) {
      c.send(std::string(1, b));
      // Without the pause, bytes written back to back could be read together and the piecewise
      // path would go untested.
      std::this_thread::sleep_for(2ms);
    }
  };
  {
    Client c(socks);
    trickle(c, byte_string({5, 1, 2}));
    ASSERT_EQ(c.receive(2), byte_string({5, 2}));
    trickle(c, byte_string({1, 5}) + "alice" + byte_string({2}) + "pw");
    ASSERT_EQ(c.receive(2), byte_string({1, 0}));
    trickle(c, byte_string({5, 1, 0, 3, 9}) + "localhost" + port_bytes(echo.port()));
    EXPECT_EQ(c.receive(10), byte_string({5, 0, 0, 1}) + kLoopback + port_bytes(socks));
    c.send("ping");
    EXPECT_EQ(c.receive(4), "ping");
  }
  {
    Client c(open);  // SOCKS4a
    trickle(c, byte_string({4, 1}) + port_bytes(echo.port()) + byte_string({0, 0, 0, 1}) + "bob" + byte_string({0}) +
                   "localhost" + byte_string({0}));
    EXPECT_EQ(c.receive(8), byte_string({0, 0x5A}) + port_bytes(echo.port()) + byte_string({0, 0, 0, 1}));
    c.send("four");
    EXPECT_EQ(c.receive(4), "four");
  }
}

// The greeting and the request sent in two pieces, cut at every byte: the
// server takes what it has kept whole and reads the rest, so every cut gets
// the same replies, the tunnel the same destination and any payload sent
// along stays in front of it.
TEST_F(SocksTest, Socks5HandshakeCutAnywhereGetsTheSameAnswers) {
  auto echo = echo_server();
  const auto open = start(kind(ServerKind::Socks));
  const std::string greeting = byte_string({5, 2, 0, 2});
  const std::string requests[] = {
      byte_string({5, 1, 0, 1}) + kLoopback + port_bytes(echo.port()),
      byte_string({5, 1, 0, 3, 9}) + "localhost" + port_bytes(echo.port()),
  };
  const std::string reply = byte_string({5, 0}) + byte_string({5, 0, 0, 1}) + kLoopback + port_bytes(open);
  for (const auto& request : requests) {
    for (const std::string early : {"", "early"}) {
      const std::string all = greeting + request + early;
      // The upper bound is inclusive, so the last cut falls right after the request and puts any
      // early payload in a piece of its own. With a 4-byte greeting and a 10-byte request, cut
      // runs from 0 to 14; the payload itself is never split.
      for (std::size_t cut = 0; cut <= greeting.size() + request.size(); ++cut) {
        SCOPED_TRACE("request " + std::to_string(request.size()) + " bytes, cut at " + std::to_string(cut) +
                     (early.empty() ? "" : ", early payload"));
        Client c(open);
        c.send(all.substr(0, cut));
        // Gives the server time to act on the first piece before the second one comes.
        std::this_thread::sleep_for(5ms);
        c.send(all.substr(cut));
        // The method reply and the request reply are compared as one run of 12 bytes, since the
        // cut decides whether they are written apart. A mismatch stops the test, as what follows
        // in the stream would be misread too.
        ASSERT_EQ(c.receive(reply.size()), reply);
        if (!early.empty()) EXPECT_EQ(c.receive(early.size()), early);
        c.send("ping");
        EXPECT_EQ(c.receive(4), "ping");
      }
    }
  }
}

TEST_F(SocksTest, ClosedWithoutReply) {
  const auto socks = start(kind(ServerKind::Socks));
  // The first two are refused without the SOCKS4 reply that a rejected user id gets. The third
  // starts with 'G', which is neither version 4 nor 5, and this listener does not speak HTTP.
  const std::string cases[] = {
      byte_string({4, 2, 0, 80}) + kLoopback + byte_string({0}),                          // CD 2
      byte_string({4, 1, 0, 80, 0, 0, 0, 1}) + std::string(300, 'h') + byte_string({0}),  // 4a host too long
      "GET / HTTP/1.1\r\n\r\n",
  };
  for (const auto& c : cases) {
    Client client(socks);
    client.send(c);
    EXPECT_TRUE(client.closed_by_peer());
  }
}

TEST_F(SocksTest, MixedServesHttpToo) {
  auto echo = echo_server();
  const auto mixed = start(kind(ServerKind::Mixed));
  Client c(mixed);
  c.send("CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\n\r\nearly");
  // The response head is 39 bytes, blank line included, and the 5 after it are the payload sent
  // along with the CONNECT, echoed through the tunnel.
  EXPECT_EQ(c.receive(39 + 5), "HTTP/1.1 200 Connection established\r\n\r\nearly");
}

// Notes what kind of connection each tunnel is handed, then passes it on.
class HandOffRecorder final : public tunnel::TunnelHandler {
 public:
  explicit HandOffRecorder(std::shared_ptr<tunnel::TunnelHandler> next) : next_(std::move(next)) {}
  void handle_tcp(io::StreamConnPtr conn, const constant::Metadata& metadata) override {
    {
      // The lock covers the list alone and is released before the connection is passed on, so the
      // next handler never runs under it. The test thread calls shapes() while listeners may be
      // handing over connections.
      std::lock_guard lock(mutex_);
      // The casts look at the outermost object only, and must do so before conn is moved away
      // below.
      shapes_.push_back(dynamic_cast<net::RuntimeTcpConn*>(conn.get()) ? Shape::Bare
                        : dynamic_cast<io::PrefixedConn*>(conn.get())  ? Shape::HeadReader
                                                                       : Shape::Other);
    }
    // Forwarding comes after recording, so by the time a client gets an echoed byte back its shape
    // is already in the list.
    next_->handle_tcp(std::move(conn), metadata);
  }
  void handle_udp(std::shared_ptr<tunnel::InboundPacket> packet, const constant::Metadata& metadata) override {
    next_->handle_udp(std::move(packet), metadata);
  }
  std::shared_ptr<tunnel::UdpNatTable> session_table() override { return next_->session_table(); }
  enum class Shape { Bare, HeadReader, Other };
  // Returns a copy, so the caller can read it without holding the lock.
  std::vector<Shape> shapes() {
    std::lock_guard lock(mutex_);
    return shapes_;
  }

 private:
  std::shared_ptr<tunnel::TunnelHandler> next_;
  std::mutex mutex_;
  std::vector<Shape> shapes_;
};

// A SOCKS tunnel gets the accepted socket itself once its handshake is read,
// or the reader that read ahead while payload it took with the handshake is
// left; an HTTP one the head reader alone, on a mixed port too (which reads
// before it knows the protocol), and early bytes come first, in order.
TEST_F(SocksTest, TunnelsGetOneWrapperAtMost) {
  auto echo = echo_server();
  auto recorder = std::make_shared<HandOffRecorder>(engine);
  const auto http = start(kind(ServerKind::Http, "h"), recorder);
  const auto socks = start(kind(ServerKind::Socks, "s"), recorder);
  const auto mixed = start(kind(ServerKind::Mixed, "m"), recorder);
  const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\n\r\n";
  const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  const std::string socks5 = byte_string({5, 1, 0}) + byte_string({5, 1, 0, 1}) + kLoopback + port_bytes(echo.port());
  const std::string socks4 = byte_string({4, 1}) + port_bytes(echo.port()) + kLoopback + byte_string({0});
  struct Case {
    const char* what;
    std::uint16_t port;
    std::string handshake;
    std::size_t answer;  // bytes the proxy answers before the relay
    bool early;          // payload sent with the handshake
    HandOffRecorder::Shape shape;
  };
  using enum HandOffRecorder::Shape;
  // The answer lengths are 2 + 10 for SOCKS5 (method reply, request reply) and 8 for SOCKS4.
  // Reading exactly that many leaves the stream at the first relayed byte.
  const Case cases[] = {
      {"http", http, connect, established.size(), false, HeadReader},
      {"http, early payload", http, connect, established.size(), true, HeadReader},
      {"mixed http", mixed, connect, established.size(), false, HeadReader},
      {"mixed http, early payload", mixed, connect, established.size(), true, HeadReader},
      {"mixed socks5", mixed, socks5, 2 + 10, false, Bare},
      {"mixed socks4", mixed, socks4, 8, false, Bare},
      {"mixed socks4, early payload", mixed, socks4, 8, true, HeadReader},
      {"socks5", socks, socks5, 2 + 10, false, Bare},
      {"socks5, early payload", socks, socks5, 2 + 10, true, HeadReader},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The three listeners share one recorder and the list keeps growing, so each case checks that
    // it added exactly one entry and looks at the last.
    const std::size_t before = recorder->shapes().size();
    Client client(c.port);
    client.send(c.early ? c.handshake + "early" : c.handshake);
    EXPECT_EQ(client.receive(c.answer).size(), c.answer);
    if (c.early) {
      EXPECT_EQ(client.receive(5), "early");
    }
    client.send("ping");
    // The echo also serves as a barrier: once it is back, the hand-off has happened and the list
    // can be read.
    EXPECT_EQ(client.receive(4), "ping");
    const auto shapes = recorder->shapes();
    ASSERT_EQ(shapes.size(), before + 1);
    EXPECT_EQ(shapes.back(), c.shape);
  }
}

// The LAN filter is a check of the listeners that use the process-wide
// users: one with users of its own (even none) serves every client with
// them, whatever the filter says.
TEST_F(SocksTest, LanFilterClosesSilently) {
  access::set_lan_disallowed_ips(*access::parse_prefix_list({"127.0.0.0/8"}));
  struct Case {
    ServerConfig config;
    std::string greeting;
    std::string answer;  // empty: closed without a byte
  };
  // The first three use the process-wide users and are cut off. The last three have their own: {u,
  // p} leads to a demand for credentials, and the empty list to method 0, which shows that an
  // empty list differs from no list.
  const Case cases[] = {
      {kind(ServerKind::Mixed), byte_string({5, 1, 0}), ""},
      {kind(ServerKind::Socks), byte_string({5, 1, 0}), ""},
      {kind(ServerKind::Http), "GET http://127.0.0.1:9/ HTTP/1.1\r\n\r\n", ""},
      {with_users(kind(ServerKind::Socks), {{"u", "p"}}), byte_string({5, 1, 0}), byte_string({5, 2})},
      {with_users(kind(ServerKind::Mixed), {}), byte_string({5, 1, 0}), byte_string({5, 0})},
      {with_users(kind(ServerKind::Http), {{"u", "p"}}), "GET http://127.0.0.1:9/ HTTP/1.1\r\n\r\n", "HTTP/1.1 407"},
  };
  for (const auto& c : cases) {
    Client client(start(c.config));
    client.send(c.greeting);
    if (c.answer.empty()) {
      EXPECT_TRUE(client.closed_by_peer()) << c.greeting;
    } else {
      EXPECT_EQ(client.receive(c.answer.size()), c.answer) << c.greeting;
    }
  }
}

TEST_F(SocksTest, SkipAuthOnlyWithoutOwnUsers) {
  access::global_authenticator_store()->set(access::new_authenticator({{"u", "p"}}));
  // The prefix holds the client's own address, so the first listener lets it in with method 0
  // although the shared store has a user. The second has the same user as its own and asks for the
  // password all the same.
  access::set_skip_auth_prefixes(*access::parse_prefix_list({"127.0.0.1/32"}));
  const auto shared = start(kind(ServerKind::Socks));
  const auto own = start(with_users(kind(ServerKind::Socks), {{"u", "p"}}));
  Client a(shared);
  a.send(byte_string({5, 1, 0}));
  EXPECT_EQ(a.receive(2), byte_string({5, 0}));
  Client b(own);
  b.send(byte_string({5, 1, 0}));
  EXPECT_EQ(b.receive(2), byte_string({5, 2}));
}

TEST_F(SocksTest, UdpAssociateRelaysOnlyForLiveAssociations) {
  UdpClient target;
  std::atomic<bool> stop{false};
  std::thread echo([&] { target.echo_until(stop); });
  const auto port = start(kind(ServerKind::Socks));
  UdpClient client;
  // The header of a SOCKS5 datagram is 10 bytes: two reserved, the fragment number, the address
  // type, then address and port of the target. Echoes come back with the same header, now naming
  // the sender.
  const std::string request = byte_string({0, 0, 0, 1}) + kLoopback + port_bytes(target.port());

  // No control connection yet: dropped.
  client.send_to(port, request + "early");
  // An empty string means that no datagram came back.
  EXPECT_EQ(client.receive(), "");

  auto control = std::make_unique<Client>(port);
  control->send(byte_string({5, 1, 0}) + byte_string({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(control->receive(12), byte_string({5, 0}) + byte_string({5, 0, 0, 1}) + kLoopback + port_bytes(port));
  // Fragment number 1 marks a piece of a larger datagram, which is dropped. It goes out before
  // "ping", so if it were relayed its echo would be expected first and fail the comparison below.
  client.send_to(port, byte_string({0, 0, 1, 1}) + kLoopback + port_bytes(target.port()) + "frag");
  client.send_to(port, request + "ping");
  EXPECT_EQ(client.receive(), request + "ping");

  // Closing the control connection ends the association, but the server learns of it in its own
  // time. Hence the loop below, which sends a fresh datagram on each try until one gets no echo.
  control.reset();
  ASSERT_TRUE(eventually(
      [&] {
        client.send_to(port, request + "late");
        return client.receive().empty();
      },
      10s));
  stop = true;
  // The thread uses target and stop by reference, so it has to end before they go out of scope.
  echo.join();
}

// Payloads around the 16,384-byte reply buffer of the session behind the
// relay: each reaches the target whole, and its echo comes back whole or
// not at all, never cut.
TEST_F(SocksTest, UdpRelayCarriesDatagramsWholeOrNotAtAll) {
  UdpClient target;
  std::atomic<bool> stop{false};
  std::thread echo([&] { target.echo_until(stop); });
  const auto port = start(kind(ServerKind::Socks));
  Client control(port);
  control.send(byte_string({5, 1, 0}) + byte_string({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(control.receive(12), byte_string({5, 0}) + byte_string({5, 0, 0, 1}) + kLoopback + port_bytes(port));
  UdpClient client;
  const std::string request = byte_string({0, 0, 0, 1}) + kLoopback + port_bytes(target.port());
  // The largest is the largest IPv4 datagram, header included.
  for (std::size_t n : {16383u, 16384u, 16385u, 30000u, 65497u}) {
    // With n at 65497 the sum is 65497 + 10 for the SOCKS header + 8 for UDP + 20 for IPv4 =
    // 65535.
    client.send_to(port, request + std::string(n, 'x'));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Three bytes is a length no other payload has, so its echo marks the end of the run. The loop
  // also stops at an empty receive, so a lost marker fails the comparison instead of hanging the
  // test.
  client.send_to(port, request + "end");
  std::vector<std::size_t> back;
  for (std::string r = client.receive(); !r.empty(); r = client.receive()) {
    EXPECT_EQ(r.substr(0, request.size()), request);
    back.push_back(r.size() - request.size());
    if (r.size() - request.size() == 3) break;
  }
  // 16384 just fits the buffer; the echoes of 16385, 30000 and 65497 are missing. A cut echo would
  // show up here as an extra entry.
  EXPECT_EQ(back, (std::vector<std::size_t>{16383, 16384, 3}));
  stop = true;
  echo.join();
}

TEST_F(SocksTest, UdpOffRefusesAssociate) {
  auto config = kind(ServerKind::Socks);
  config.udp = false;
  const auto port = start(config);
  Client c(port);
  c.send(byte_string({5, 1, 0}) + byte_string({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
  // Unlike BIND, a refused associate does get an answer: code 7, command not supported, with a
  // zero address and port, and then the close.
  EXPECT_EQ(c.receive(12), byte_string({5, 0}) + byte_string({5, 7, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(c.closed_by_peer());
}

}  // namespace
}  // namespace vexa::inbound::test

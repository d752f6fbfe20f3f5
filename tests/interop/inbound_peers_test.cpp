// Debian peers on 127.0.0.1 through the listeners and `tunnels` forwards:
// dante's socksify with socat over the SOCKS5 UDP relay, unbound answering
// dig through a UDP forward, nginx through a TCP forward, and curl POSTing
// bodies on both sides of the buffered-body limit through the HTTP port.
#include <gtest/gtest.h>

#include <filesystem>

#include "config/raw_config.hpp"
#include "inbound/inbound_fixture.hpp"
#include "inbound/tunnels.hpp"
#include "interop/proxy_peers.hpp"
#include "support/unbound_peer.hpp"

namespace vexa::inbound::test {
namespace {

using testing::find_program;
using testing::free_tcp_port;
using testing::run_command;

std::string loop(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A free UDP port on 127.0.0.1 (a moment ago).
std::uint16_t free_udp_port() {
  UdpClient probe;
  return probe.port();
}

// Waits until `argv` succeeds (a peer coming up), at most about 10 s.
bool eventually_succeeds(const std::vector<std::string>& argv) {
  return eventually([&] { return run_command(argv, std::chrono::seconds(10)).status == 0; }, 10s);
}

class PeersTest : public InboundTest {
 protected:
  ~PeersTest() override { close_all_tunnels(); }

  void forward(const std::string& lines) {
    auto raw = config::unmarshal_raw_config("tunnels:\n" + lines);
    ASSERT_TRUE(raw.has_value()) << raw.error().message();
    patch_tunnels(raw->tunnels, engine, deps());
  }
};

using testing::UdpEcho;

TEST_F(PeersTest, SocksifiedSocatThroughTheUdpRelay) {
  const auto socksify = find_program("socksify");
  if (!socksify) GTEST_SKIP() << "socksify (dante-client) is not installed";
  auto echo = UdpEcho::start();
  if (!echo) GTEST_SKIP() << "socat is not installed";
  const auto socat = *find_program("socat");
  // Reached directly first, so that the echo is known to be up.
  ASSERT_TRUE(eventually(
      [&] {
        return run_command({socat, "-t", "1", "-", "UDP:" + loop(echo->port)}, 5s, "up\n").out == "up\n";
      },
      10s))
      << "socat echo did not come up";

  struct Case {
    const char* what;
    std::vector<access::AuthUser> users;
    const char* method;
    const char* password;  // what socksify sends
    bool echoed;
  };
  // A refused password shows that the datagrams go through the listener,
  // not around it.
  const Case cases[] = {{"no auth", {}, "none", "secret", true},
                        {"user name", {{"alice", "secret"}}, "username", "secret", true},
                        {"bad password", {{"alice", "secret"}}, "username", "wrong", false}};
  for (const auto& c : cases) {
    const auto port = start(with_users(kind(ServerKind::Socks), c.users));
    testing::TempDir dir;
    testing::write_file(dir.file("socks.conf"),
                        "route {\n"
                        "  from: 0.0.0.0/0 to: 0.0.0.0/0 via: 127.0.0.1 port = " +
                            std::to_string(port) +
                            "\n"
                            "  proxyprotocol: socks_v5\n"
                            "  command: connect udpassociate\n"
                            "  method: " +
                            c.method +
                            "\n"
                            "}\n");
    const auto r = run_command(
        {"/usr/bin/env", "SOCKS_CONF=" + dir.file("socks.conf"), "SOCKS_AUTOADD_LANROUTES=no", "SOCKS_USERNAME=alice",
         std::string("SOCKS_PASSWORD=") + c.password, *socksify, socat, "-t", "3", "-", "UDP:" + loop(echo->port)},
        30s, "ping through vexa\n");
    EXPECT_EQ(r.out, c.echoed ? "ping through vexa\n" : "") << c.what << ": " << r.err;
  }
}

// unbound with one static name and nothing to recurse to.
std::unique_ptr<testing::UnboundPeer> start_unbound() {
  return testing::UnboundPeer::start(
      "  local-zone: \"vexa.test.\" static\n"
      "  local-data: \"a.vexa.test. 60 IN A 10.1.2.3\"\n");
}

std::vector<std::string> dig_at(const std::string& dig, std::uint16_t port) {
  return {dig, "@127.0.0.1", "-p", std::to_string(port), "+short", "+tries=1", "+time=3", "a.vexa.test", "A"};
}

TEST_F(PeersTest, UnboundAnswersDigThroughAUdpForward) {
  const auto dig = find_program("dig");
  if (!dig) GTEST_SKIP() << "dig (dnsutils) is not installed";
  auto unbound = start_unbound();
  if (!unbound) GTEST_SKIP() << "unbound is not installed";
  ASSERT_TRUE(eventually_succeeds(dig_at(*dig, unbound->port))) << "unbound did not come up: " << unbound->error_log();

  const auto open = free_udp_port(), blocked = free_udp_port();
  forward("  - udp," + loop(open) + "," + loop(unbound->port) + "\n  - udp," + loop(blocked) + "," +
          loop(unbound->port) + ",REJECT\n");
  const auto r = run_command(dig_at(*dig, open));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "10.1.2.3\n");
  const auto refused = run_command(dig_at(*dig, blocked));
  EXPECT_NE(refused.status, 0) << refused.out;
  EXPECT_EQ(refused.out.find("10.1.2.3"), std::string::npos);
}

TEST_F(PeersTest, NginxThroughATcpForward) {
  if (!curl_path()) GTEST_SKIP() << "curl is not installed";
  auto nginx = testing::NginxPeer::start();
  if (!nginx) GTEST_SKIP() << "nginx did not start";
  const auto open = free_tcp_port(), blocked = free_tcp_port();
  forward("  - tcp," + loop(open) + "," + loop(nginx->http_port()) + "\n  - tcp," + loop(blocked) + "," +
          loop(nginx->http_port()) + ",REJECT\n");
  // The origin sees the Host the client sent, so both fetches name the
  // origin's own address.
  const auto direct = curl({url(nginx->http_port())});
  ASSERT_EQ(direct.status, 0) << direct.err;
  const auto via = curl({"-H", "Host: " + loop(nginx->http_port()), url(open)});
  EXPECT_EQ(via.status, 0) << via.err;
  EXPECT_EQ(via.out, direct.out);
  const auto refused = curl({url(blocked)});
  EXPECT_NE(refused.status, 0);
  EXPECT_EQ(refused.out, "");
}

// An origin that answers each POST with the body it read.
Server body_echo_origin() {
  return Server([](int fd) {
    std::string in;
    char buf[16384];
    for (;;) {
      const auto end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = in.substr(0, end);
        for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const auto at = head.find("content-length:");
        const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 15));
        if (head.find("expect: 100-continue") != std::string::npos && in.size() == end + 4)
          write_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
        while (in.size() < end + 4 + length) {
          const auto n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) return;
          in.append(buf, static_cast<std::size_t>(n));
        }
        const std::string body = in.substr(end + 4, length);
        write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body);
        return;
      }
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
  });
}

TEST_F(PeersTest, CurlPostsAroundTheBufferedBodyLimit) {
  if (!curl_path()) GTEST_SKIP() << "curl is not installed";
  auto origin = body_echo_origin();
  const auto http = start(kind(ServerKind::Http));
  testing::TempDir dir;
  for (const std::size_t size : {std::size_t{65536}, std::size_t{65537}}) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    const auto file = dir.file("body-" + std::to_string(size));
    testing::write_file(file, body);
    const auto direct = curl({"--data-binary", "@" + file, url(origin.port(), "/post")});
    ASSERT_EQ(direct.status, 0) << direct.err;
    ASSERT_EQ(direct.out.size(), size);
    const auto via = curl({"-x", "http://" + loop(http), "--data-binary", "@" + file, url(origin.port(), "/post")});
    EXPECT_EQ(via.status, 0) << size << ": " << via.err;
    EXPECT_EQ(via.out.size(), size);
    EXPECT_TRUE(via.out == direct.out) << size;
  }
}

}  // namespace
}  // namespace vexa::inbound::test

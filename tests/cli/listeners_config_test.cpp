// The daemon opens the listeners and forwards its document names, serves
// traffic through them, refuses bad listener settings with the apply's
// message, and gives every port back when it is stopped.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "daemon.hpp"
#include "support/addresses.hpp"
#include "support/nginx_peer.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"

namespace vexa::cli::testing {
namespace {

using vexa::testing::can_bind_loopback;
using vexa::testing::find_program;
using vexa::testing::free_tcp_port;
using vexa::testing::run_command;

// One port has to serve HTTP proxy, SOCKS5 and SOCKS4 clients, so each must bring back the same
// page as a fetch without a proxy.
TEST(ListenersConfig, MixedPortCarriesCurlToALoopbackOrigin) {
  const auto curl = find_program("curl");
  if (!curl) GTEST_SKIP() << "curl is not installed";
  auto nginx = vexa::testing::NginxPeer::start();
  if (!nginx) GTEST_SKIP() << "nginx is not installed or did not start";
  const auto port = free_tcp_port();
  TempDir dir;
  // Declared after the directory, so it is destroyed first: the daemon is gone before its config
  // file is removed.
  Daemon d(
      {.args = {"-f", dir.write("c.yaml", "mixed-port: " + std::to_string(port) + "\nrules:\n  - MATCH,DIRECT\n")}});
  // The newline at the end makes the whole port number match, not just its first digits.
  const std::string line = "  inbound[DEFAULT-MIXED] listening at 127.0.0.1:" + std::to_string(port) + "\n";
  ASSERT_TRUE(d.wait_for(line)) << d.err();
  // Searched as one text, so the headline must stand directly before this line and count this one
  // address.
  EXPECT_NE(d.err().find("vexa started: 1 inbound listener address(es) bound\n" + line), std::string::npos) << d.err();

  const std::string url = "http://127.0.0.1:" + std::to_string(nginx->http_port()) + "/";
  // The yardstick for the proxied fetches; if it fails, the origin is at fault and the rest would
  // prove nothing.
  const auto direct = run_command({*curl, "-s", "-m", "15", url});
  ASSERT_EQ(direct.status, 0) << direct.err;
  for (const std::string proxy : {"http://127.0.0.1:", "socks5h://127.0.0.1:", "socks4://127.0.0.1:"}) {
    const auto via = run_command({*curl, "-s", "-m", "15", "-x", proxy + std::to_string(port), url});
    EXPECT_EQ(via.status, 0) << proxy << via.err;
    EXPECT_EQ(via.out, direct.out) << proxy;
  }
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0);
}

TEST(ListenersConfig, StopFreesEveryPort) {
  // Nothing listens on the target: the forward only has to name it, as no traffic is sent through.
  const auto http = free_tcp_port(), socks = free_tcp_port(), mixed = free_tcp_port(), forward = free_tcp_port(),
             target = free_tcp_port();
  const auto loop = [](std::uint16_t p) { return "127.0.0.1:" + std::to_string(p); };
  const std::string doc =
      "listeners:\n"
      "  - {name: h, type: http, listen: 127.0.0.1, port: " +
      std::to_string(http) +
      "}\n"
      "  - {name: s, type: socks, listen: 127.0.0.1, port: " +
      std::to_string(socks) +
      "}\n"
      "  - {name: m, type: mixed, listen: 127.0.0.1, port: " +
      std::to_string(mixed) +
      "}\n"
      "tunnels:\n  - tcp/udp," +
      loop(forward) + "," + loop(target) +
      "\n"
      "rules:\n  - MATCH,DIRECT\n";
  TempDir dir;
  Daemon d({.args = {"-f", dir.write("c.yaml", doc)}});
  // The UDP forward is the last line of the banner, so once it has been read the lines before it
  // are already in err().
  ASSERT_TRUE(
      d.wait_for("  tunnel[udp/" + loop(forward) + "/" + loop(target) + "/] listening at " + loop(forward) + "\n"))
      << d.err();
  // Listeners by name, then TCP forwards before UDP ones.
  EXPECT_NE(d.err().find("vexa started: 3 inbound listener address(es) bound\n"
                         "  inbound[h] listening at " +
                         loop(http) +
                         "\n"
                         "  inbound[m] listening at " +
                         loop(mixed) +
                         "\n"
                         "  inbound[s] listening at " +
                         loop(socks) +
                         "\n"
                         "  tunnel[tcp/" +
                         loop(forward) + "/" + loop(target) + "/] listening at " + loop(forward) + "\n"),
            std::string::npos)
      << d.err();
  // The ports must be seen taken before the stop, or finding them free afterwards would show
  // nothing.
  for (auto p : {http, socks, mixed, forward}) EXPECT_FALSE(can_bind_loopback(p, SOCK_STREAM)) << p;
  // The http listener is left out here because it is only expected to hold a TCP port; the socks,
  // mixed and forward ports are held for UDP too.
  for (auto p : {socks, mixed, forward}) EXPECT_FALSE(can_bind_loopback(p, SOCK_DGRAM)) << p;

  // A client still connected when the stop comes does not hold it up.
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(socks);
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  // The client connects and then sends nothing, so the daemon is left with a connection whose
  // handshake has not begun.
  ASSERT_EQ(::connect(held, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0);
  // The shutdown line must be the very last output, with no error logged after it.
  EXPECT_TRUE(d.err().ends_with("vexa shutting down\n")) << d.err();
  ::close(held);
  // wait_exit has reaped the child by now, so its sockets are closed and each port can be bound
  // again.
  for (auto p : {http, socks, mixed, forward}) EXPECT_TRUE(can_bind_loopback(p, SOCK_STREAM)) << p;
  for (auto p : {socks, mixed, forward}) EXPECT_TRUE(can_bind_loopback(p, SOCK_DGRAM)) << p;
}

using vexa::testing::loopback_sockaddr;

// A UDP socket on 127.0.0.1 with a 5 s receive limit.
int udp_socket() {
  // The caller owns the descriptor and closes it. Port 0 lets the system choose a port, which
  // local_port reads back.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto sa = loopback_sockaddr(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // Without a limit a lost datagram would hang the test; with it recv fails and exchange returns
  // an empty string. It also lets the echo thread wake up to look at its stop flag.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// The port in host byte order, for a socket that is already bound.
std::uint16_t local_port(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// Sends one datagram and returns the next one that arrives on the socket. An empty string means a
// timeout or an error, so callers should send something that is not empty.
std::string exchange(int fd, std::uint16_t port, const std::string& datagram) {
  auto sa = loopback_sockaddr(port);
  ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  char buf[2048];
  const auto n = ::recv(fd, buf, sizeof buf, 0);
  return n <= 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

// UDP sessions still open when the stop comes (a SOCKS5 association and a
// `tunnels` forward) end with the daemon, which exits cleanly.
TEST(ListenersConfig, StopWithLiveUdpSessionsIsOrderly) {
  const int echo = udp_socket();
  std::atomic<bool> stop{false};
  std::thread echo_thread([&] {
    char buf[2048];
    // The flag is looked at between receives, so the thread ends at most about 5 s after it is
    // set, the socket's receive limit.
    while (!stop) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const auto n = ::recvfrom(echo, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) ::sendto(echo, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  const auto echo_port = local_port(echo);
  const auto socks = free_tcp_port(), forward = free_tcp_port();
  TempDir dir;
  Daemon d({.args = {"-f", dir.write("c.yaml",
                                     "listeners:\n"
                                     "  - {name: s, type: socks, listen: 127.0.0.1, port: " +
                                         std::to_string(socks) +
                                         "}\n"
                                         "tunnels:\n  - udp,127.0.0.1:" +
                                         std::to_string(forward) + ",127.0.0.1:" + std::to_string(echo_port) + "\n")}});
  ASSERT_TRUE(d.wait_for("] listening at 127.0.0.1:" + std::to_string(forward) + "\n")) << d.err();

  // In SOCKS5 a UDP association lasts as long as the TCP connection that asked for it, so this
  // socket stays open until the daemon has ended.
  const int control = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto sa = loopback_sockaddr(socks);
  ASSERT_EQ(::connect(control, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The greeting (3 bytes) and the associate request (10 bytes) go out together, without waiting
  // for the answer to the first. The length is given because the text holds zero bytes, at the
  // first of which it would otherwise be cut.
  const std::string associate("\x05\x01\x00\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 13);
  ASSERT_EQ(::send(control, associate.data(), associate.size(), 0), 13);
  // Two bytes answer the greeting and ten the request. MSG_WAITALL waits for all twelve, as they
  // may arrive in pieces.
  std::string reply(12, '\0');
  ASSERT_EQ(::recv(control, reply.data(), reply.size(), MSG_WAITALL), 12);
  // The relay's port is the last two bytes, high byte first: 0x1F and 0x90 give 0x1F00 | 0x90 =
  // 8080. Without the casts a byte of 0x80 or more could be negative as a char and spoil the
  // result.
  const auto relay =
      static_cast<std::uint16_t>((static_cast<unsigned char>(reply[10]) << 8) | static_cast<unsigned char>(reply[11]));
  const int client = udp_socket();
  const std::string header = std::string("\x00\x00\x00\x01\x7f\x00\x00\x01", 8) + static_cast<char>(echo_port >> 8) +
                             static_cast<char>(echo_port & 0xFF);
  // The reply bears the same header, because the address in it is that of the sender, which is the
  // echo socket. The forward on the next line adds no header.
  EXPECT_EQ(exchange(client, relay, header + "ping"), header + "ping");
  EXPECT_EQ(exchange(client, forward, "pong"), "pong");

  // Sent while both sessions are live, as neither client socket has been closed.
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0) << d.err();
  EXPECT_TRUE(d.err().ends_with("vexa shutting down\n")) << d.err();
  ::close(client);
  ::close(control);
  stop = true;
  // Joined before the echo socket is closed, so the thread never receives on a closed or reused
  // descriptor.
  echo_thread.join();
  ::close(echo);
}

TEST(ListenersConfig, RefusedListenerSettingsEndWithTheirMessage) {
  struct Case {
    std::string doc;
    std::string message;
  };
  // Listeners are counted from 0 in the messages. A name must be unique across types, as with s1
  // used by a socks and an http listener, and a prefix length with a leading zero is refused.
  const Case cases[] = {
      {"listeners:\n  - {name: a, port: 0}\n", "listener 0: inbound listener missing `type` field"},
      {"listeners:\n  - {name: a, type: http, listen: localhost}\n",
       "listener 0: ParseAddr(\"localhost\"): unable to parse IP"},
      {"listeners:\n  - {name: s1, type: socks}\n  - {name: s1, type: http}\n", "listener s1 is the duplicate name"},
      {"lan-allowed-ips: [10.0.0.0/08]\n", "invalid lan-allowed-ips CIDR 10.0.0.0/08"},
      {"listeners:\n  - {name: a, type: socks, users: alice}\n",
       "listener 0: inbound `users` must be a list of {username, password}"},
      {"listeners:\n  - {name: a, type: socks, users: [alice]}\n",
       "listener 0: inbound `users` entry must be a mapping {username, password}"},
      {"listeners:\n  - {name: a, type: trojan}\n", "listener 0: inbound type trojan is not built yet"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // The same file is overwritten for each case, which works because run_to_end returns only
    // after the previous daemon has ended.
    auto [status, err] = run_to_end({.args = {"-f", dir.write("c.yaml", c.doc)}});
    EXPECT_EQ(status, 1) << c.doc;
    // The whole of standard error is compared, so a refused document must print neither a banner
    // nor any other log line.
    EXPECT_EQ(err, "vexa: " + c.message + "\n") << c.doc;
  }
}

TEST(ListenersConfig, BusyPortIsLoggedAndTheRestServes) {
  const int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  // The port is still 0 here, so the system picks one. The socket stays open to the end of the
  // test, which keeps the daemon from binding that port.
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&sa), &len);
  const auto taken = ntohs(sa.sin_port);
  const auto free = free_tcp_port();
  TempDir dir;
  // The listener that cannot bind comes first, to show that its failure does not stop the one
  // after it.
  Daemon d({.args = {"-f", dir.write("c.yaml",
                                     "listeners:\n"
                                     "  - {name: s1, type: socks, listen: 127.0.0.1, port: " +
                                         std::to_string(taken) +
                                         "}\n"
                                         "  - {name: s2, type: http, listen: 127.0.0.1, port: " +
                                         std::to_string(free) + "}\n")}});
  ASSERT_TRUE(d.wait_for("  inbound[s2] listening at 127.0.0.1:" + std::to_string(free) + "\n")) << d.err();
  // Only the start of the message is checked; the reason that follows it is left open.
  EXPECT_NE(d.err().find("listener s1 listen err: "), std::string::npos) << d.err();
  // The headline counts what was really bound: two listeners are configured, one address is
  // reported.
  EXPECT_NE(d.err().find("vexa started: 1 inbound listener address(es) bound\n"), std::string::npos) << d.err();
  d.signal(SIGTERM);
  // A listener that failed to bind does not change the exit status of an orderly stop.
  EXPECT_EQ(d.wait_exit(), 0);
  ::close(busy);
}

}  // namespace
}  // namespace vexa::cli::testing

// v2ray's Mux.Cool client against our server: v2ray with a SOCKS outbound
// to an in-test SOCKS5 acceptor and `mux` on. The acceptor checks that the
// CONNECT names the Mux.Cool marker, then runs the session factory; a
// client's stream through v2ray arrives as a sub-connection to its
// destination and is echoed back, and a client's UDP association through
// v2ray arrives as a UDP sub-connection (network 2) whose datagrams reach a
// UDP echo and come back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "mux/muxcool/session.hpp"
#include "net/listener.hpp"
#include "proto/markers.hpp"
#include "proto/socks/addr.hpp"
#include "stream/stream_io.hpp"
#include "interop/mux_peers/socks5_acceptor.hpp"
#include "support/loopback_server.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/test_runtime.hpp"
#include "support/udp_echo.hpp"
#include "io/with_timeout.hpp"

namespace vexa::mux::muxcool {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

// A blocking connection to 127.0.0.1:port, retried while the peer starts.
int connect_when_up(std::uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(milliseconds(50));
  }
  return -1;
}

// v2ray with a SOCKS inbound (UDP too) and a SOCKS outbound with mux to
// an acceptor of the test's, which `listener` holds.
struct V2rayMuxClient {
  vexa::testing::TempDir dir;
  std::shared_ptr<net::KernelTcpListener> listener;
  std::uint16_t socks_port = 0;
  std::unique_ptr<vexa::testing::ChildProcess> process;

  // None without v2ray.
  static std::unique_ptr<V2rayMuxClient> start(vexa::testing::TestRuntime& t) {
    auto v2ray = vexa::testing::find_program("v2ray");
    if (!v2ray) return nullptr;
    auto c = std::make_unique<V2rayMuxClient>();
    asio::ip::tcp::acceptor acceptor(t.strand(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto acceptor_port = acceptor.local_endpoint().port();
    c->listener = net::KernelTcpListener::create(std::move(acceptor));
    c->socks_port = vexa::testing::free_dual_loopback_port();
    {
      std::ofstream config(c->dir.file("config.json"));
      config << R"({"log": {"loglevel": "warning"},
        "inbounds": [{"listen": "127.0.0.1", "port": )"
             << c->socks_port
             << R"(, "protocol": "socks", "settings": {"auth": "noauth", "udp": true, "ip": "127.0.0.1"}}],
        "outbounds": [{"protocol": "socks", "settings": {"servers": [{"address": "127.0.0.1", "port": )"
             << acceptor_port << R"(}]}, "mux": {"enabled": true, "concurrency": 8}}]})";
    }
    c->process = std::make_unique<vexa::testing::ChildProcess>(
        std::vector<std::string>{*v2ray, "-config", c->dir.file("config.json")}, c->dir.file("out"),
        c->dir.file("err"));
    return c;
  }

  // The next carrier, past its SOCKS5 CONNECT (whose destination goes to
  // `dest`), as our Mux.Cool session; null when it does not come.
  io::Task<std::shared_ptr<MuxCoolSessionHandle>> session(base::Bytes& dest) {
    auto carrier = co_await listener->accept();
    EXPECT_TRUE(carrier);
    if (!carrier) co_return nullptr;
    auto asked = co_await vexa::testing::socks5_accept(*carrier->first);
    EXPECT_TRUE(asked);
    if (!asked) co_return nullptr;
    dest = *asked;
    co_return MuxCoolServerFactory().start_session(std::move(carrier->first), co_await asio::this_coro::executor);
  }
};

TEST(MuxCoolV2ray, StreamsThroughV2rayArriveAsSubConnections) {
  vexa::testing::TestRuntime t;
  auto v2ray = V2rayMuxClient::start(t);
  if (!v2ray) GTEST_SKIP() << "no v2ray";
  const std::uint16_t socks_port = v2ray->socks_port;

  // The client: SOCKS5 CONNECT to echo.test:80 through v2ray, then a line.
  std::string echoed;
  std::thread client([&] {
    const int fd = connect_when_up(socks_port);
    if (fd < 0) return;
    vexa::testing::write_all(fd, std::string("\x05\x01\x00", 3));
    if (vexa::testing::read_n(fd, 2).size() < 2) {
      ::close(fd);
      return;
    }
    vexa::testing::write_all(fd, std::string("\x05\x01\x00\x03\x09"
                                             "echo.test"
                                             "\x00\x50",
                                             16));
    if (vexa::testing::read_n(fd, 10).size() < 10) {
      ::close(fd);
      return;
    }
    vexa::testing::write_all(fd, "hello mux");
    echoed = vexa::testing::read_n(fd, 9);
    ::close(fd);
  });

  base::Bytes connect_dest, sub_dest;
  std::uint8_t network = 0;
  t.run(
      [&]() -> io::Task<> {
        auto session = co_await v2ray->session(connect_dest);
        if (!session) co_return;
        auto sub = co_await session->accept();
        EXPECT_TRUE(sub && sub->stream);
        if (!sub || !sub->stream) co_return;
        sub_dest = sub->dest;
        network = sub->network;
        base::Bytes line(9);
        if (auto ok = co_await stream::read_full(*sub->stream, line); !ok) co_return;
        (void)co_await stream::write_all(*sub->stream, line);
        co_await vexa::testing::pause(milliseconds(200));
        session->close();
      }(),
      std::chrono::seconds(30));
  client.join();
  v2ray->process->stop();

  EXPECT_EQ(connect_dest, proto::socks::name_addr(proto::markers::kMuxCoolHost, proto::markers::kMuxCoolPort))
      << "v2ray dials the Mux.Cool marker";
  EXPECT_EQ(sub_dest, proto::socks::name_addr("echo.test", 80));
  EXPECT_EQ(network, 1);
  EXPECT_EQ(echoed, "hello mux");
}

TEST(MuxCoolV2ray, DatagramsThroughV2rayReachTheEchoAsNetworkTwo) {
  const vexa::testing::UdpEchoPeer echo;
  vexa::testing::TestRuntime t;
  auto v2ray = V2rayMuxClient::start(t);
  if (!v2ray) GTEST_SKIP() << "no v2ray";
  const std::uint16_t socks_port = v2ray->socks_port;

  // The client: UDP ASSOCIATE through v2ray, then datagrams to the echo
  // until one comes back.
  const std::string to_echo = std::string("\x00\x00\x00\x01\x7f\x00\x00\x01", 8) + static_cast<char>(echo.port() >> 8) +
                              static_cast<char>(echo.port() & 0xFF);
  std::string back;
  std::atomic<bool> done{false};
  std::thread client([&] {
    const int fd = connect_when_up(socks_port);
    if (fd < 0) return;
    vexa::testing::write_all(fd, std::string("\x05\x01\x00", 3));
    vexa::testing::write_all(fd, std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    const std::string bound = vexa::testing::read_n(fd, 12);
    if (bound.size() < 12) {
      ::close(fd);
      return;
    }
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{0, 300 * 1000};
    ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    std::memcpy(&relay.sin_addr, bound.data() + 6, 4);
    std::memcpy(&relay.sin_port, bound.data() + 10, 2);
    for (int i = 0; i < 50 && back.empty(); ++i) {
      const std::string datagram = to_echo + "hello udp";
      ::sendto(udp, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
      char buf[2048];
      const auto n = ::recv(udp, buf, sizeof buf, 0);
      if (n > 0) back.assign(buf, static_cast<std::size_t>(n));
    }
    done = true;
    ::close(udp);
    ::close(fd);
  });

  std::uint8_t network = 0;
  base::Bytes first_addr;
  t.run(
      [&]() -> io::Task<> {
        auto ex = co_await asio::this_coro::executor;
        base::Bytes connect_dest;
        auto session = co_await v2ray->session(connect_dest);
        if (!session) co_return;
        auto sub = co_await session->accept();
        EXPECT_TRUE(sub && sub->packet);
        if (!sub || !sub->packet) co_return;
        network = sub->network;
        const base::Bytes echo_addr =
            proto::socks::parse_addr_to_socks_addr({base::IpAddr::v4(127, 0, 0, 1), echo.port()});
        asio::ip::udp::socket udp(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        // The echo is in this process: its answer is there at once, or lost.
        timeval limit{2, 0};
        ::setsockopt(udp.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        while (!done) {
          auto d = co_await io::with_timeout(sub->packet->recv(), milliseconds(200));
          if (!d) continue;
          if (!*d) break;
          if (first_addr.empty()) first_addr = (*d)->addr;
          udp.send_to(asio::buffer((*d)->payload),
                      asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), echo.port()));
          base::Bytes reply(2048);
          boost::system::error_code ec;
          const std::size_t n = udp.receive(asio::buffer(reply), 0, ec);
          if (ec) continue;
          reply.resize(n);
          (void)sub->packet->send(reply, echo_addr);
        }
        session->close();
      }(),
      std::chrono::seconds(30));
  client.join();
  v2ray->process->stop();

  EXPECT_EQ(network, 2);
  EXPECT_EQ(first_addr, proto::socks::parse_addr_to_socks_addr({base::IpAddr::v4(127, 0, 0, 1), echo.port()}));
  EXPECT_EQ(back, to_echo + "hello udp") << "the echo as the source";
}

}  // namespace
}  // namespace vexa::mux::muxcool

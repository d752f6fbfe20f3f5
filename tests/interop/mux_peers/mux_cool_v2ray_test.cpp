// v2ray's Mux.Cool client against our server: v2ray with a SOCKS outbound
// to an in-test SOCKS5 acceptor and `mux` on. The acceptor checks that the
// CONNECT names the Mux.Cool marker, then runs the session factory; a
// client's stream through v2ray arrives as a sub-connection to its
// destination and is echoed back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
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

TEST(MuxCoolV2ray, StreamsThroughV2rayArriveAsSubConnections) {
  auto v2ray = vexa::testing::find_program("v2ray");
  if (!v2ray) GTEST_SKIP() << "no v2ray";
  vexa::testing::TempDir dir;
  vexa::testing::TestRuntime t;
  asio::ip::tcp::acceptor acceptor(t.strand(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto acceptor_port = acceptor.local_endpoint().port();
  auto listener = net::KernelTcpListener::create(std::move(acceptor));
  const std::uint16_t socks_port = vexa::testing::free_dual_loopback_port();
  {
    std::ofstream config(dir.file("config.json"));
    config << R"({"log": {"loglevel": "warning"},
      "inbounds": [{"listen": "127.0.0.1", "port": )"
           << socks_port << R"(, "protocol": "socks", "settings": {"auth": "noauth"}}],
      "outbounds": [{"protocol": "socks", "settings": {"servers": [{"address": "127.0.0.1", "port": )"
           << acceptor_port << R"(}]}, "mux": {"enabled": true, "concurrency": 8}}]})";
  }
  vexa::testing::ChildProcess peer({*v2ray, "-config", dir.file("config.json")}, dir.file("out"), dir.file("err"));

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
        auto carrier = co_await listener->accept();
        EXPECT_TRUE(carrier);
        if (!carrier) co_return;
        auto dest = co_await vexa::testing::socks5_accept(*carrier->first);
        EXPECT_TRUE(dest);
        if (!dest) co_return;
        connect_dest = *dest;
        auto session =
            MuxCoolServerFactory().start_session(std::move(carrier->first), co_await asio::this_coro::executor);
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
  peer.stop();

  EXPECT_EQ(connect_dest, proto::socks::name_addr(proto::markers::kMuxCoolHost, proto::markers::kMuxCoolPort))
      << "v2ray dials the Mux.Cool marker";
  EXPECT_EQ(sub_dest, proto::socks::name_addr("echo.test", 80));
  EXPECT_EQ(network, 1);
  EXPECT_EQ(echoed, "hello mux");
}

}  // namespace
}  // namespace vexa::mux::muxcool

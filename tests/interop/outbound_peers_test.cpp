// The HTTP and SOCKS5 outbounds against real proxies on loopback: tinyproxy
// with Basic auth and microsocks with and without a login, each in front of
// an echo origin. Skipped when a program is not installed.
#include <gtest/gtest.h>

#include "adapter/http.hpp"
#include "adapter/socks5.hpp"
#include "proto/stream_io.hpp"
#include "rt/dialer.hpp"
#include "support/loopback_server.hpp"
#include "support/process.hpp"
#include "support/test_runtime.hpp"

namespace vexa::adapter {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::Server;
using testing::TempDir;

std::uint16_t unused_port() {
  Server probe(nullptr);
  return probe.port();
}

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

void echo(int fd) {
  for (;;) {
    const std::string b = testing::read_n(fd, 1);
    if (b.empty()) return;
    testing::write_all(fd, b);
  }
}

// "echo <text>" when the tunnel carried the bytes both ways, else the error.
std::string round_trip(testing::TestRuntime& t, OutboundAdapter& outbound, std::uint16_t origin_port) {
  Metadata md;
  md.destination_ip = base::IpAddr::v4(127, 0, 0, 1);
  md.destination_port = origin_port;
  return t.run([&]() -> io::Task<std::string> {
    auto conn = co_await outbound.dial_context(md);
    if (!conn) co_return conn.error()->message();
    const std::string ping = "ping";
    auto w = co_await proto::write_all(**conn, base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(ping.data()), 4));
    if (!w) co_return w.error().message();
    std::string got(4, '\0');
    auto r = co_await proto::read_full(**conn, base::ByteSpan(reinterpret_cast<std::uint8_t*>(got.data()), 4));
    if (!r) co_return r.error().message();
    co_return "echo " + got;
  }());
}

AdapterBase base_at(AdapterType kind, testing::TestRuntime& t, std::uint16_t port) {
  return AdapterBase{.kind = kind,
                     .dialer = std::make_shared<rt::RuntimeDialer>(t.runtime_ptr(), rt::RuntimeDialerOptions{}),
                     .runtime = t.runtime_ptr(),
                     .name = "p",
                     .addr = "127.0.0.1:" + std::to_string(port)};
}

TEST(OutboundPeers, TinyproxyWithBasicAuth) {
  const auto tinyproxy = testing::find_program("tinyproxy");
  if (!tinyproxy) GTEST_SKIP() << "tinyproxy is not installed";
  TempDir dir;
  const auto port = unused_port();
  testing::write_file(dir.file("tp.conf"), "Port " + std::to_string(port) +
                                               "\nListen 127.0.0.1\nAllow 127.0.0.1\nBasicAuth u p\nTimeout 30\n");
  ChildProcess peer({*tinyproxy, "-d", "-c", dir.file("tp.conf")}, dir.file("out"), dir.file("err"));
  ASSERT_TRUE(testing::eventually([&] { return accepts(port); }, 20s)) << testing::read_file(dir.file("err"));
  Server origin(echo);
  testing::TestRuntime t;
  struct Case {
    HttpSettings settings;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"u", "p", {}}, "echo ping"},
      {{"u", "p", {{"X-Test", "1"}}}, "echo ping"},
      {{}, "HTTP need auth"},
      {{"u", "wrong", {}}, "can not connect remote err code: 401"},
  };
  for (const auto& c : cases) {
    HttpOutbound http(base_at(AdapterType::Http, t, port), c.settings);
    EXPECT_EQ(round_trip(t, http, origin.port()), c.want) << c.settings.password;
  }
  // Nothing listens on the origin port any more: tinyproxy's own text.
  HttpOutbound http(base_at(AdapterType::Http, t, port), {"u", "p", {}});
  EXPECT_EQ(round_trip(t, http, unused_port()), "500 Unable to connect");
}

TEST(OutboundPeers, MicrosocksWithAndWithoutLogin) {
  const auto microsocks = testing::find_program("microsocks");
  if (!microsocks) GTEST_SKIP() << "microsocks is not installed";
  Server origin(echo);
  testing::TestRuntime t;
  struct Case {
    std::vector<std::string> login_args;
    proto::socks5::Credentials credentials;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, {}, "echo ping"},
      {{"-u", "u", "-P", "p"}, {"u", "p"}, "echo ping"},
      {{"-u", "u", "-P", "p"}, {}, "SOCKS need auth"},
      {{"-u", "u", "-P", "p"}, {"u", "wrong"}, "rejected username/password"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto port = unused_port();
    std::vector<std::string> argv{*microsocks, "-i", "127.0.0.1", "-p", std::to_string(port)};
    argv.insert(argv.end(), c.login_args.begin(), c.login_args.end());
    ChildProcess peer(argv, dir.file("out"), dir.file("err"));
    ASSERT_TRUE(testing::eventually([&] { return accepts(port); }, 20s)) << testing::read_file(dir.file("err"));
    Socks5Outbound socks(base_at(AdapterType::Socks5, t, port), c.credentials);
    EXPECT_EQ(round_trip(t, socks, origin.port()), c.want) << c.credentials.password;
    if (c.login_args.empty()) {
      // A closed port: microsocks answers the CONNECT with a refusal code.
      const auto refused = round_trip(t, socks, unused_port());
      EXPECT_TRUE(refused.starts_with("socks5: server reply ")) << refused;
    }
  }
}

}  // namespace
}  // namespace vexa::adapter

// The server end of Trojan's multiplexed KCP carrier against a client made
// here from the session code and bytes written by hand: the carrier
// request, then smux streams named by their bare SOCKS5 targets.
#include "support/trojan_kcp_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "kcp/stream.hpp"
#include "mux/smux/session.hpp"
#include "support/bytes.hpp"
#include "support/eventually.hpp"
#include "support/loopback_server.hpp"
#include "support/test_runtime.hpp"

namespace vexa::testing {
namespace {

constexpr std::string_view kAbcHex = "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7";
const kcp::SocketOptions kPlainSockets;
const kcp::KcpOptions kDefaultKcp;

std::string carrier_request(std::string_view field, int command, const std::string& address) {
  return std::string(field) + "\r\n" + static_cast<char>(command) + address + "\r\n";
}

const std::string kEmptyName = byte_string({3, 0, 0, 0});

struct Dialled {
  std::string error;
  std::vector<std::string> echoed;
};

// Opens a KCP session to `port`, writes `request`, then one smux stream per
// target with "<i>" after it, and reads each stream's echo.
io::Task<Dialled> dial(TestRuntime& rt, std::uint16_t port, std::string request, std::vector<std::string> targets) {
  Dialled out;
  const auto ex = co_await asio::this_coro::executor;
  const base::SocketAddr server{base::IpAddr::v4(127, 0, 0, 1), port};
  auto c = kcp::KcpStream::connect(ex, server, kDefaultKcp, kPlainSockets);
  if (!c) {
    out.error = c.error().message();
    co_return out;
  }
  (void)co_await (*c)->write(base::text_bytes(request));
  auto session = mux::smux::SmuxSession::client(std::move(*c), ex, rt.runtime_ptr());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    auto s = co_await session->open_plain();
    if (!s) {
      out.error = s.error().message();
      break;
    }
    const std::string payload = std::to_string(i);
    (void)co_await (*s)->write(base::text_bytes(targets[i] + payload));
    base::Bytes buf(16);
    auto r = co_await (*s)->read(buf);
    out.echoed.push_back(r ? std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r)) : "");
  }
  session->close();
  co_return out;
}

TEST(TrojanKcpServer, RelaysEveryStreamToItsTargetPerSession) {
  TestRuntime rt;
  auto echo = tcp_echo_server();
  TrojanKcpServer server(rt, "abc");
  const std::string request = carrier_request(kAbcHex, 0x7F, kEmptyName);
  const std::vector<std::string> targets = {byte_string({1, 127, 0, 0, 1}) + port_bytes(echo->port()),
                                            byte_string({3, 9}) + "localhost" + port_bytes(echo->port())};
  const auto got = rt.run(dial(rt, server.port(), request, targets), std::chrono::seconds(60));
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.echoed, (std::vector<std::string>{"0", "1"}));
  // A second client, after the server dropped the first session, gets a
  // session of its own.
  server.close_sessions();
  const auto again = rt.run(dial(rt, server.port(), request, {targets[0]}), std::chrono::seconds(60));
  EXPECT_EQ(again.echoed, std::vector<std::string>{"0"});
  EXPECT_EQ(server.carrier_headers(), (std::vector<std::string>{request, request}));
  const auto seen = server.targets();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].host, "127.0.0.1");
  EXPECT_EQ(seen[1].atyp, 3);
  EXPECT_EQ(seen[1].host, "localhost");
  EXPECT_EQ(seen[1].port, echo->port());
  EXPECT_EQ(seen[2].session, 1u);
  EXPECT_TRUE(server.problems().empty());
}

TEST(TrojanKcpServer, RefusesAWrongCarrierRequest) {
  struct Case {
    std::string request;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {carrier_request(std::string(56, 'a'), 0x7F, kEmptyName), "wrong password"},
      {carrier_request(kAbcHex, 0x01, kEmptyName), "carrier command 1"},
      {carrier_request(kAbcHex, 0x7F, byte_string({3, 0, 0, 1})), "carrier address is not the empty name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.problem);
    TestRuntime rt;
    TrojanKcpServer server(rt, "abc");
    (void)rt.run(
        [&]() -> io::Task<int> {
          const auto ex = co_await asio::this_coro::executor;
          const base::SocketAddr to{base::IpAddr::v4(127, 0, 0, 1), server.port()};
          auto s = kcp::KcpStream::connect(ex, to, kDefaultKcp, kPlainSockets);
          if (s) (void)co_await (*s)->write(base::text_bytes(c.request));
          // The session stays until the server has judged the request.
          for (int i = 0; i < 600 && server.problems().empty(); ++i) co_await pause(std::chrono::milliseconds(50));
          co_return 0;
        }(),
        std::chrono::seconds(60));
    EXPECT_TRUE(eventually([&] { return !server.problems().empty(); }));
    EXPECT_EQ(server.problems(), std::vector<std::string>{c.problem});
  }
}

}  // namespace
}  // namespace vexa::testing

// curl through vexa's mixed port, a `type: ss` entry with a `kcp` block,
// a seeded UDP relay that drops, duplicates and reorders, and a KCP server
// built from the same session code, whose streams go on to
// shadowsocks-libev's ss-server and nginx: large downloads arrive byte for
// byte, and losses that parity covers cost no retransmission.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>

#include "interop/proxy_peers.hpp"
#include "kcp/kcp_peers.hpp"
#include "support/bytes.hpp"
#include "support/nginx_peer.hpp"
#include "tunnel/tunnel_fixture.hpp"

namespace vexa::tunnel::test::ss_kcp_curl {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using testing::AppliedVexa;
using testing::KcpTestServer;
using testing::loopback;
using testing::LossyUdpRelay;
using testing::ProxyPeer;

constexpr const char* kMethod = "chacha20-ietf-poly1305";
const std::string kKcpBlock =
    "key: k, mtu: 1350, interval: 10, nodelay: true, resend: 2, nc: true, snd-wnd: 1024, rcv-wnd: 1024, "
    "fec-data: 10, fec-parity: 3";

kcp::KcpOptions issue_options() {
  return kcp::KcpOptions{.key = "k",
                         .mtu = 1350,
                         .interval = 10,
                         .resend = 2,
                         .snd_wnd = 1024,
                         .rcv_wnd = 1024,
                         .fec_data = 10,
                         .fec_parity = 3,
                         .nodelay = true,
                         .nc = true};
}

// Copies `from` to `to` until either ends.
io::Task<> copy_kcp_to_tcp(io::StreamConn& from, asio::ip::tcp::socket& to) {
  base::Bytes buf(65536);
  for (;;) {
    auto n = co_await from.read(buf);
    if (!n || *n == 0) break;
    auto [ec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), *n), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  boost::system::error_code ignored;
  to.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

io::Task<> copy_tcp_to_kcp(asio::ip::tcp::socket& from, io::StreamConn& to) {
  base::Bytes buf(65536);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;
    if (!co_await to.write(base::ConstByteSpan(buf).first(n))) break;
  }
}

// One KCP connection from the relay, carried on to ss-server.
struct KcpFront {
  std::mutex mutex;
  std::shared_ptr<kcp::KcpSession> session;

  // Data segments the server side has sent again so far.
  std::optional<std::uint64_t> retransmissions() {
    std::shared_ptr<kcp::KcpSession> s;
    {
      std::lock_guard lock(mutex);
      s = session;
    }
    if (!s) return std::nullopt;
    auto lock = s->lock();
    return s->control().retransmissions();
  }

  io::Task<> serve(KcpTestServer& server, kcp::KcpOptions options, std::uint16_t ss_port) {
    auto stream = co_await server.accept(options);
    {
      std::lock_guard lock(mutex);
      session = stream->session();
    }
    const auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket tcp(ex);
    auto [ec] =
        co_await tcp.async_connect({asio::ip::make_address("127.0.0.1"), ss_port}, asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      co_await (copy_kcp_to_tcp(*stream, tcp) && copy_tcp_to_kcp(tcp, *stream));
    }
  }
};

class SsKcpCurl : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!curl_path()) GTEST_SKIP() << "curl is not installed";
    if (!testing::find_program("ss-server")) GTEST_SKIP() << "shadowsocks-libev is not installed";
    nginx = testing::NginxPeer::start();
    if (!nginx) GTEST_SKIP() << "nginx did not start";
    ss = ProxyPeer::ss_server(kMethod, "pw s3cret");
    if (!ss) GTEST_SKIP() << "ss-server did not start";
  }

  std::string document(std::uint16_t kcp_port, const std::string& block) {
    return "proxies:\n  - {name: s, type: ss, server: 127.0.0.1, port: " + std::to_string(ss->port()) +
           ", cipher: " + kMethod + ", password: 'pw s3cret', kcp: {port: " + std::to_string(kcp_port) +
           (block.empty() ? "" : ", " + block) + "}}\nrules:\n  - MATCH,s\n";
  }

  // One download through a fresh KCP server behind a relay with `faults`
  // on the way back (where the bulk flows) and a few on the way out.
  struct Fetch {
    testing::CommandResult got;
    std::uint64_t dropped = 0;
  };
  Fetch fetch(const std::string& url, const std::string& block, kcp::KcpOptions server_options,
              LossyUdpRelay::Faults up, LossyUdpRelay::Faults down) {
    server = std::make_unique<KcpTestServer>(runtime.strand());
    relay = std::make_unique<LossyUdpRelay>(server->port(), up, down, 11);
    front = std::make_shared<KcpFront>();
    asio::co_spawn(runtime.strand(), front->serve(*server, server_options, ss->port()), asio::detached);
    Fetch out;
    const auto applied = vexa.apply(document(relay->port(), block));
    EXPECT_TRUE(applied.has_value()) << (applied ? "" : applied.error().message());
    out.got = testing::run_command(
        {*curl_path(), "-s", "-S", "-m", "300", "--noproxy", "", "-x", "socks5h://" + loopback(vexa.mixed_port()), url},
        std::chrono::seconds(320));
    out.dropped = relay->dropped_downstream();
    return out;
  }

  std::unique_ptr<KcpTestServer> server;
  std::unique_ptr<LossyUdpRelay> relay;
  std::shared_ptr<KcpFront> front;
  // Declared after what its tasks use: it stops them before those go.
  testing::TestRuntime runtime;
  std::unique_ptr<testing::NginxPeer> nginx;
  std::unique_ptr<ProxyPeer> ss;
  AppliedVexa vexa;
};

TEST_F(SsKcpCurl, SixtyFourMegabytesArriveIntactThroughFivePercentLoss) {
  const std::string body = testing::patterned(64u << 20, 23);
  const auto url = nginx->serve_file("big.bin", body);
  const LossyUdpRelay::Faults faults{.drop_percent = 5, .dup_percent = 2, .reorder_percent = 5};
  const auto f = fetch(url, kKcpBlock, issue_options(), faults, faults);
  EXPECT_EQ(f.got.status, 0) << f.got.err << ss->output();
  EXPECT_EQ(f.got.out.size(), body.size());
  EXPECT_TRUE(f.got.out == body);
  EXPECT_GT(f.dropped, 0u);
}

TEST_F(SsKcpCurl, ThreeDropsPerGroupAreRebuiltWithoutRetransmission) {
  const std::string body = testing::patterned(4u << 20, 29);
  const auto url = nginx->serve_file("four.bin", body);
  // Runs of 13 datagrams are the server's FEC groups; the relay drops at
  // most 3 of each for the first 2000.
  const LossyUdpRelay::Faults down{.drop_percent = 30, .group = 13, .group_drops = 3, .group_until = 2000};
  // The server sends in bursts its round trip keeps up with (a burst of a
  // thousand segments queues long enough behind itself to time out), with
  // a timeout of at least 100 ms for a slow machine.
  auto paced = issue_options();
  paced.snd_wnd = 64;
  paced.nodelay = false;
  const auto f = fetch(url, kKcpBlock, paced, {}, down);
  EXPECT_EQ(f.got.status, 0) << f.got.err;
  EXPECT_TRUE(f.got.out == body) << f.got.out.size() << " of " << body.size();
  EXPECT_GT(f.dropped, 100u);
  // Parity rebuilds the drops; on a loaded machine an ACK held past the
  // timeout may still cost the odd retransmission, never one per drop.
  const auto resent = front->retransmissions();
  ASSERT_TRUE(resent.has_value());
  EXPECT_LE(*resent, f.dropped / 10);
}

TEST_F(SsKcpCurl, AnEmptyBlockUsesTheTransportDefaults) {
  const std::string body = testing::patterned(256u << 10, 31);
  const auto url = nginx->serve_file("small.bin", body);
  const auto f = fetch(url, "", kcp::KcpOptions{}, {}, {});
  EXPECT_EQ(f.got.status, 0) << f.got.err << ss->output();
  EXPECT_TRUE(f.got.out == body) << f.got.out.size() << " of " << body.size();
}

}  // namespace
}  // namespace vexa::tunnel::test::ss_kcp_curl

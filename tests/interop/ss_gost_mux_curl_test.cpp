// curl through vexa's mixed port, a `type: ss` entry with the gost-plugin
// in WebSocket mode and `mux`, to an in-test door: our WebSocket upgrader,
// our smux server on what it gives, and every stream relayed to
// shadowsocks-libev's ss-server, which fetches from nginx.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <atomic>

#include "interop/proxy_peers.hpp"
#include "mux/smux/session.hpp"
#include "net/listener.hpp"
#include "relay/relay.hpp"
#include "rt/dialer.hpp"
#include "stream/websocket/upgrader.hpp"
#include "support/bytes.hpp"
#include "support/nginx_peer.hpp"
#include "tunnel/tunnel_fixture.hpp"

namespace vexa::tunnel::test::ss_gost_mux_curl {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::AppliedVexa;
using testing::loopback;
using testing::ProxyPeer;

// Both constants go to ss-server and into vexa's entry, and the two ends must agree on them; the
// door between them never uses either.
constexpr const char* kMethod = "chacha20-ietf-poly1305";
constexpr const char* kPassword = "pw gost";

// Upgrades each connection at /ws, runs an smux server on it and relays
// each of its streams to `backend`.
class GostDoor : public std::enable_shared_from_this<GostDoor> {
 public:
  // Port 0 lets the kernel pick a free port. It has to be read here, before the acceptor is moved
  // into the listener.
  GostDoor(testing::TestRuntime& t, std::uint16_t backend) : t_(t), backend_(backend) {
    auto ex = t.strand();
    asio::ip::tcp::acceptor acceptor(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    listener_ = net::KernelTcpListener::create(std::move(acceptor));
  }
  // Its tasks hold the door: it outlives them.
  void start(const asio::any_io_executor& ex) { asio::co_spawn(ex, serve(shared_from_this()), asio::detached); }
  // Ends accepting only: once `accept` fails, `serve` returns and gives up its reference to the
  // door. Sessions already running hold references of their own.
  void stop() { (void)listener_->close(); }

  std::uint16_t port() const { return port_; }
  // The counters are atomic because the door's coroutines raise them while the test reads them
  // from its own thread.
  int sessions() const { return sessions_.load(); }
  int streams() const { return streams_.load(); }

 private:
  // Static, with the door passed in as a `shared_ptr`, so the coroutine's frame itself keeps the
  // door alive until the loop ends.
  static io::Task<> serve(std::shared_ptr<GostDoor> self) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto accepted = co_await self->listener_->accept();
      if (!accepted) co_return;
      // Spawned rather than awaited, so a long session doesn't hold up the next connection. `self`
      // looks unused in `session`, but it is what keeps `this` valid there.
      asio::co_spawn(ex, self->session(self, std::move(accepted->first)), asio::detached);
    }
  }

  io::Task<> session(std::shared_ptr<GostDoor> self, io::StreamConnPtr conn) {
    auto upgrader = stream::websocket::ServerWsUpgraderFactory().build("/ws");
    // A connection that isn't upgraded within the ten seconds allowed, or fails otherwise, is
    // dropped before the counter, so `sessions()` counts WebSocket upgrades that succeeded and not
    // TCP connections.
    auto ws = co_await upgrader->upgrade(std::move(conn), 10s);
    if (!ws) co_return;
    ++sessions_;
    auto smux = mux::smux::SmuxSession::server(std::move(*ws), co_await asio::this_coro::executor, t_.runtime_ptr());
    for (;;) {
      // Fails once the session is over, which ends this coroutine. Relays already spawned are
      // separate tasks with their own hold on the door.
      auto s = co_await smux->accept();
      if (!s) break;
      ++streams_;
      asio::co_spawn(co_await asio::this_coro::executor, relay(self, std::move(*s)), asio::detached);
    }
  }

  // The door doesn't read a target from the stream: the bytes are Shadowsocks traffic for the
  // fixed backend, and ss-server finds the destination in them. If the dial fails, the stream is
  // let go with this frame.
  io::Task<> relay(std::shared_ptr<GostDoor> self, io::StreamConnPtr s) {
    rt::RuntimeDialer dialer(t_.runtime_ptr(), rt::RuntimeDialerOptions{});
    auto out = co_await dialer.dial_context("tcp", loopback(backend_));
    if (!out) co_return;
    co_await relay::relay_streams(*s, **out);
  }

  // Only a reference, so the runtime has to outlive the door; the test declares it first for that
  // reason.
  testing::TestRuntime& t_;
  std::uint16_t backend_;
  std::uint16_t port_ = 0;
  std::shared_ptr<net::KernelTcpListener> listener_;
  std::atomic<int> sessions_{0};
  std::atomic<int> streams_{0};
};

TEST(SsGostMuxCurl, DownloadsRideOneSmuxStreamPerConnection) {
  if (!curl_path()) GTEST_SKIP() << "curl is not installed";
  if (!testing::find_program("ss-server")) GTEST_SKIP() << "shadowsocks-libev is not installed";
  auto ss = ProxyPeer::ss_server(kMethod, kPassword);
  if (!ss) GTEST_SKIP() << "ss-server did not start";
  testing::NginxOptions options;
  auto nginx = testing::NginxPeer::start(options);
  if (!nginx) GTEST_SKIP() << "nginx did not start";
  const std::string body = testing::patterned(3u << 20, 29);
  const std::string url = nginx->serve_file("big.bin", body);

  testing::TestRuntime t;
  auto held = std::make_shared<GostDoor>(t, ss->port());
  auto& door = *held;
  door.start(t.strand());
  // Stops the door on each way out, including an early return from an ASSERT. The deleter frees
  // nothing, as `held` and the door's tasks own the object.
  const std::unique_ptr<GostDoor, void (*)(GostDoor*)> stop(&door, [](GostDoor* d) { d->stop(); });
  AppliedVexa vexa;
  // The port is the door's, while cipher and password are ss-server's, and the path must be the
  // `/ws` the door's upgrader is built for.
  ASSERT_TRUE(vexa.apply("proxies:\n  - {name: s, type: ss, server: 127.0.0.1, port: " + std::to_string(door.port()) +
                         ", cipher: " + kMethod + ", password: '" + kPassword +
                         "', plugin: gost-plugin, plugin-opts: {mode: websocket, path: /ws, host: example.test, "
                         "mux: true}}\nrules:\n  - MATCH,s\n")
                  .has_value());
  // One after the other: the first curl has exited before the second starts, so the counts below
  // are for separate, not concurrent, downloads.
  for (int i = 0; i < 2; ++i) {
    auto got = curl({"-S", "--noproxy", "", "-x", "socks5h://" + loopback(vexa.mixed_port()), url});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(got.out == body) << "got " << got.out.size() << " bytes";
  }
  // Every connection a session of its own.
  EXPECT_EQ(door.sessions(), 2);
  // Checked along with the sessions: an extra stream opened on either connection would raise this
  // to 3 while the session count stayed at 2.
  EXPECT_EQ(door.streams(), 2);
}

}  // namespace
}  // namespace vexa::tunnel::test::ss_gost_mux_curl

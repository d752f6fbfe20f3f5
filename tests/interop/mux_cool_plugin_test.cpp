// Two Mux.Cool clients against an in-test door that plays the v2ray
// plugin's server: our WebSocket upgrade, then our Mux.Cool server, each
// sub-connection relayed to a plain ss-server, and on to nginx. The clients
// are shadowsocks-libev's ss-local with its v2ray plugin in client mode
// (which multiplexes by default), and vexa's own `ss` entry with the
// v2ray-plugin and `mux: true`; curl downloads through each.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <atomic>
#include <mutex>
#include <thread>

#include "interop/door_listener.hpp"
#include "interop/proxy_peers.hpp"
#include "mux/muxcool/session.hpp"
#include "relay/relay.hpp"
#include "rt/dialer.hpp"
#include "stream/websocket/upgrader.hpp"
#include "support/bytes.hpp"
#include "support/eventually.hpp"
#include "support/nginx_peer.hpp"
#include "tunnel/tunnel_fixture.hpp"

namespace vexa::tunnel::test::mux_cool_plugin {
namespace {

namespace asio = boost::asio;
using testing::loopback;

// The method and password are shared by ss-server, ss-local and vexa's own proxy entry. The door
// needs neither, because it passes the Shadowsocks bytes on without reading them.
constexpr const char* kMethod = "chacha20-ietf-poly1305";
constexpr const char* kPassword = "pw mux";

// A connection goes from the listener through session(), which upgrades it and accepts
// sub-connections, to one relay() task for each stream. The counters are atomic because the tasks
// raise them on the runtime while the test's own thread reads them.
class MuxCoolDoor : public std::enable_shared_from_this<MuxCoolDoor> {
 public:
  // The path must match the `/ws` that both clients are given in their plugin options.
  MuxCoolDoor(testing::TestRuntime& t, std::uint16_t backend)
      : t_(t), backend_(backend), upgrader_("/ws"), door_(t.strand()) {}
  // Its tasks hold the door: it outlives them.
  void start(const asio::any_io_executor& ex) {
    // shared_from_this() needs the door to be owned by a shared_ptr already, so it must be made
    // with make_shared before start() is called. The handler hands its copy on to session(), whose
    // coroutine frame then keeps the door alive.
    asio::co_spawn(ex,
                   testing::accept_each(
                       door_.listener,
                       [self = shared_from_this()](io::StreamConnPtr conn) { return session(self, std::move(conn)); }),
                   asio::detached);
  }
  // The listener is closed before the sessions, so that no new connection is taken while the live
  // ones are being ended.
  void stop() {
    (void)door_.listener->close();
    // stop() runs on the test's thread while session() may be adding a handle on the runtime, so
    // both take the lock to touch `live_`.
    std::lock_guard lock(mutex_);
    for (auto& s : live_) s->close();
    live_.clear();
  }

  std::uint16_t port() const { return door_.port; }
  int sessions() const { return sessions_.load(); }
  int streams() const { return streams_.load(); }
  int refused() const { return refused_.load(); }

 private:
  static io::Task<> session(std::shared_ptr<MuxCoolDoor> self, io::StreamConnPtr conn) {
    auto ws = co_await self->upgrader_.upgrade(std::move(conn), std::chrono::seconds(10));
    if (!ws) {
      // A failed upgrade lands in the same counter as an unwanted sub-connection, and the test
      // expects that counter to stay at 0.
      ++self->refused_;
      co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    auto handle = mux::muxcool::MuxCoolServerFactory().start_session(std::move(*ws), ex);
    ++self->sessions_;
    {
      // The block ends the lock before the accept below suspends. A mutex held across a co_await
      // would stay locked for as long as the session waits, and stop() could never get in to close
      // it.
      std::lock_guard lock(self->mutex_);
      self->live_.push_back(handle);
    }
    for (;;) {
      auto sub = co_await handle->accept();
      if (!sub) break;
      // Downloads need streams only, so a sub-connection of another kind is counted and dropped,
      // and the session goes on to the next one.
      if (sub->kind != mux::muxcool::MuxCoolAccepted::Kind::Stream) {
        ++self->refused_;
        continue;
      }
      ++self->streams_;
      // Each stream is relayed in a task of its own, so a long download does not keep this loop
      // from accepting the next stream of the same session.
      asio::co_spawn(ex, relay(self, std::move(sub->stream)), asio::detached);
    }
  }

  // Both parameters are taken by value, so the coroutine frame owns the stream and a hold on the
  // door until the relay ends. If the backend can't be dialled, the stream is dropped without
  // counting as refused, and it is the download that shows the failure.
  static io::Task<> relay(std::shared_ptr<MuxCoolDoor> self, io::StreamConnPtr s) {
    rt::RuntimeDialer dialer(self->t_.runtime_ptr(), rt::RuntimeDialerOptions{});
    auto out = co_await dialer.dial_context("tcp", loopback(self->backend_));
    if (!out) co_return;
    co_await relay::relay_streams(*s, **out);
  }

  testing::TestRuntime& t_;
  std::uint16_t backend_;
  stream::websocket::ServerWsUpgrader upgrader_;
  testing::DoorListener door_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<mux::muxcool::MuxCoolSessionHandle>> live_;
  std::atomic<int> sessions_{0};
  std::atomic<int> streams_{0};
  std::atomic<int> refused_{0};
};

// ss-server, nginx with a file, and the door in front of ss-server.
class MuxCoolPlugin : public ::testing::Test {
 protected:
  // A skip here keeps the test body from running, but TearDown() still runs, which is why it
  // checks for a null door. ss-server has to be up before the door is made, since the door takes
  // its port.
  void SetUp() override {
    if (!curl_path()) GTEST_SKIP() << "curl is not installed";
    if (!testing::find_program("ss-server")) GTEST_SKIP() << "shadowsocks-libev is not installed";
    ss = testing::ProxyPeer::ss_server(kMethod, kPassword);
    if (!ss) GTEST_SKIP() << "ss-server did not start";
    nginx = testing::NginxPeer::start(testing::NginxOptions{});
    if (!nginx) GTEST_SKIP() << "nginx did not start";
    // This is 2 × 1048576 = 2097152 bytes. The same string is served by nginx and later compared
    // with what curl received.
    body = testing::patterned(2u << 20, 41);
    url = nginx->serve_file("big.bin", body);
    door = std::make_shared<MuxCoolDoor>(t, ss->port());
    door->start(t.strand());
  }
  void TearDown() override {
    if (door) door->stop();
  }
  testing::CommandResult download(std::uint16_t socks_port) const {
    // With `socks5h` curl leaves name resolution to the proxy and sends it the host as written in
    // the URL.
    return curl({"-S", "--noproxy", "", "-x", "socks5h://" + loopback(socks_port), url});
  }
  // Two downloads came whole, over our Mux.Cool server alone.
  void expect_downloads_through_the_door(std::uint16_t socks_port) const {
    // Each pass starts a new curl, so two passes need at least two streams, while a multiplexing
    // client may carry both on one session. The counts are lower bounds because a caller may have
    // downloaded through the door before.
    for (int i = 0; i < 2; ++i) {
      const auto got = download(socks_port);
      EXPECT_EQ(got.status, 0) << got.err << ss->output();
      // The comparison is wrapped in EXPECT_TRUE so that a mismatch prints the two lengths and not
      // two bodies of 2 MiB.
      EXPECT_TRUE(got.out == body) << got.out.size() << " of " << body.size() << " bytes";
    }
    EXPECT_GE(door->sessions(), 1);
    EXPECT_GE(door->streams(), 2);
    EXPECT_EQ(door->refused(), 0);
  }

  std::unique_ptr<testing::ProxyPeer> ss;
  std::unique_ptr<testing::NginxPeer> nginx;
  std::string body;
  std::string url;
  // Members are destroyed in reverse order, so the fixture lets go of the door, which keeps a
  // reference to this runtime, before the runtime itself goes.
  testing::TestRuntime t;
  std::shared_ptr<MuxCoolDoor> door;
};

TEST_F(MuxCoolPlugin, SsLocalWithTheV2rayPluginDownloadsThroughOurServer) {
  const auto ss_local = testing::find_program("ss-local");
  if (!ss_local) GTEST_SKIP() << "shadowsocks-libev's ss-local is not installed";
  if (!testing::find_program("ss-v2ray-plugin")) GTEST_SKIP() << "shadowsocks-v2ray-plugin is not installed";
  const testing::TempDir dir;
  // The port is picked beforehand because ss-local must be told where to listen and the test must
  // know where to send curl.
  const std::uint16_t local = testing::free_tcp_port();
  // The server address given here is the door's, not that of ss-server. ss-local passes it to the
  // plugin, which makes the outer WebSocket connection.
  testing::ChildProcess client(
      {*ss_local, "-s", "127.0.0.1", "-p", std::to_string(door->port()), "-b", "127.0.0.1", "-l", std::to_string(local),
       "-k", kPassword, "-m", kMethod, "--plugin", "ss-v2ray-plugin", "--plugin-opts", "path=/ws;host=example.test"},
      dir.file("out"), dir.file("err"));
  // ss-local and its plugin take a moment to listen.
  testing::CommandResult got;
  // A whole download is polled for, not just an open port, since the plugin behind ss-local must
  // be up as well. `got` lives outside the lambda so that the last attempt's error can be printed.
  ASSERT_TRUE(testing::eventually(
      [&] {
        got = download(local);
        return got.status == 0;
      },
      std::chrono::seconds(20)))
      << got.err << testing::read_file(dir.file("err")) << ss->output();
  expect_downloads_through_the_door(local);
  client.stop();
}

TEST_F(MuxCoolPlugin, OurV2rayPluginMuxDownloadsThroughOurServer) {
  testing::AppliedVexa vexa;
  // `MATCH,s` sends every connection to the proxy entry, whose server is the door, so curl's
  // request can't reach nginx directly and still satisfy the stream count.
  ASSERT_TRUE(vexa.apply("proxies:\n  - {name: s, type: ss, server: 127.0.0.1, port: " + std::to_string(door->port()) +
                         ", cipher: " + kMethod + ", password: '" + kPassword +
                         "', plugin: v2ray-plugin, plugin-opts: {mode: websocket, path: /ws, host: example.test, "
                         "mux: true}}\nrules:\n  - MATCH,s\n")
                  .has_value());
  expect_downloads_through_the_door(vexa.mixed_port());
  // The second configuration drops the proxy entry while the door is still up, and it has to be
  // accepted too.
  EXPECT_TRUE(vexa.apply("rules:\n  - MATCH,DIRECT\n").has_value());
}

}  // namespace
}  // namespace vexa::tunnel::test::mux_cool_plugin

// The gun pool against a counting h2c server on loopback: which dial
// shares a connection and which opens one under each set of limits, the
// request head, the keepalive on a clock the test runs fast, a dial
// abandoned while it connects, and the ALPN check in front of HTTP/2.
#include "h2/gun/pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <mutex>

#include "io/with_timeout.hpp"
#include "net/tcp_conn.hpp"
#include "support/co_assert.hpp"
#include "support/test_runtime.hpp"
#include "support/tls_certs.hpp"
#include "support/tls_connectors.hpp"
#include "support/tls_test_server.hpp"

namespace vexa::h2::gun {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using io::Task;
using Tcp = asio::ip::tcp;

// A clock whose time is the sum of the sleeps that ran out, each slept for
// a twentieth of its length.
class FastClock final : public io::Timer {
 public:
  Task<void> sleep(io::Duration d) override {
    asio::steady_timer t(co_await asio::this_coro::executor, d / 20);
    co_await t.async_wait(asio::use_awaitable);
    std::lock_guard lock(mutex_);
    passed_ += d;
  }
  io::Duration now() const override {
    std::lock_guard lock(mutex_);
    return passed_;
  }

 private:
  // Under a lock: 32-bit targets have no 64-bit atomics of their own.
  mutable std::mutex mutex_;
  io::Duration passed_{0};
};

// Gives the first dial nothing until it is abandoned, then dials for real.
class StallingDialer final : public rt::Dialer {
 public:
  explicit StallingDialer(rt::DialerPtr real) : real_(std::move(real)) {}
  Task<rt::DialResult<io::StreamConnPtr>> dial_context(std::string network, std::string address) override {
    if (!stalled_.exchange(true)) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return co_await real_->dial_context(std::move(network), std::move(address));
  }
  Task<rt::DialResult<net::NetPacketConnPtr>> listen_packet(std::string, std::string,
                                                            std::optional<base::SocketAddr>) override {
    co_return std::unexpected(std::make_shared<base::BaseError>(base::BaseError::not_support()));
  }

 private:
  rt::DialerPtr real_;
  std::atomic<bool> stalled_{false};
};

class GunPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { asio::co_spawn(t_.strand(), serve(), asio::detached); }
  void TearDown() override { acceptor_.close(); }

  // Every connection answers each stream's head with 200 and keeps it.
  Task<> serve() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (silent_) {
        // A SETTINGS frame, then nothing more read or answered.
        static constexpr std::uint8_t kSettings[] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
        asio::write(sock, asio::buffer(kSettings));
        silent_socks_.push_back(std::move(sock));
        continue;
      }
      asio::co_spawn(co_await asio::this_coro::executor, serve_one(std::move(sock)), asio::detached);
    }
  }
  Task<> serve_one(Tcp::socket sock) {
    auto conn = co_await Connection::handshake(Role::Server, net::RuntimeTcpConn::create(std::move(sock), false));
    if (!conn) co_return;
    std::vector<StreamPtr> held;
    for (;;) {
      auto s = co_await (*conn)->accept();
      if (!s) co_return;
      {
        std::lock_guard lock(mutex_);
        heads_.push_back((*s)->request_head());
      }
      (void)(*s)->respond({{":status", "200"}}, false);
      held.push_back(std::move(*s));
    }
  }

  std::size_t head_count() {
    std::lock_guard lock(mutex_);
    return heads_.size();
  }

  DialSettings settings() {
    DialSettings s;
    s.dialer = std::make_shared<rt::RuntimeDialer>(nullptr, rt::RuntimeDialerOptions{});
    s.server = "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    s.host = "example.test";
    s.clock = clock_;
    return s;
  }

  testing::TestRuntime t_;
  Tcp::acceptor acceptor_{t_.context(), Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::atomic<bool> silent_{false};
  std::vector<Tcp::socket> silent_socks_;
  std::mutex mutex_;
  std::vector<Head> heads_;
  std::shared_ptr<FastClock> clock_ = std::make_shared<FastClock>();
};

// Each case dials one stream after another, all kept open, and names the
// connection each one landed on (0 for the first connection opened).
TEST_F(GunPoolTest, LimitsDecideWhichConnectionANewStreamTakes) {
  const struct {
    const char* what;
    Limits limits;
    std::vector<int> lands_on;
  } cases[] = {
      {"no limits: one connection for all", {0, 0, 0}, {0, 0, 0, 0}},
      {"max-connections 2: a second, then the least loaded, the first on a tie", {2, 0, 0}, {0, 1, 0, 1, 0}},
      {"max-streams 3: a new connection after three", {0, 0, 3}, {0, 0, 0, 1, 1}},
      {"min-streams 1 alone: a new connection whenever all are busy", {0, 1, 0}, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    t_.run([&]() -> Task<> {
      Pool pool(settings(), c.limits);
      std::vector<io::StreamConnPtr> held;
      std::vector<std::uint16_t> ports;  // the local port of each connection, in opening order
      for (const int want : c.lands_on) {
        auto conn = co_await pool.dial();
        CO_ASSERT_TRUE(conn);
        const auto port = (*conn)->local_addr()->port;
        auto it = std::find(ports.begin(), ports.end(), port);
        if (it == ports.end()) it = ports.insert(ports.end(), port);
        EXPECT_EQ(it - ports.begin(), want);
        held.push_back(std::move(*conn));
      }
      // A dropped stream frees its place: the next dial shares again.
      held.clear();
      auto again = co_await pool.dial();
      CO_ASSERT_TRUE(again);
      EXPECT_EQ((*again)->local_addr()->port, ports[0]);
    }());
  }
}

TEST_F(GunPoolTest, StreamsCarryTheGrpcHeadAndAClosedConnectionIsReplaced) {
  t_.run([this]() -> Task<> {
    auto s = settings();
    s.service_name = "/custom/path";
    Pool pool(s, {});
    auto a = co_await pool.dial();
    CO_ASSERT_TRUE(a);
    Pool plain(settings(), {});
    auto b = co_await plain.dial();
    CO_ASSERT_TRUE(b);
    for (int i = 0; i < 500 && head_count() < 2; ++i) co_await testing::pause(20ms);
    {
      std::lock_guard lock(mutex_);
      CO_ASSERT_TRUE(heads_.size() == 2u);
      const std::vector<Field> want = {{":method", "POST"},
                                       {":scheme", "https"},
                                       {":authority", "example.test"},
                                       {":path", "/custom/path"},
                                       {"content-type", "application/grpc"},
                                       {"user-agent", "grpc-go/1.36.0"}};
      // The two connections are served side by side: either head may come first.
      const bool custom_first = *heads_[0].find(":path") == "/custom/path";
      EXPECT_EQ(heads_[custom_first ? 0 : 1].fields, want);
      EXPECT_EQ(*heads_[custom_first ? 1 : 0].find(":path"), "/GunService/Tun");
    }
    EXPECT_EQ(request_path("GunService"), "/GunService/Tun");

    // The pool's own end goes: the next dial prunes it and connects anew.
    pool.pick()->shut_down();
    auto c = co_await pool.dial();
    CO_ASSERT_TRUE(c);
    EXPECT_NE((*c)->local_addr()->port, (*a)->local_addr()->port) << "a new connection";
    EXPECT_EQ(pool.size(), 1u);
  }());
}

TEST_F(GunPoolTest, KeepaliveRetiresASilentPeerWithinIntervalAndPongTimeout) {
  t_.run([this]() -> Task<> {
    auto s = settings();
    s.ping_interval = 10;
    Pool answering(s, {});
    auto a = co_await answering.dial();
    CO_ASSERT_TRUE(a);
    while (clock_->now() < 40s) co_await testing::pause(20ms);
    EXPECT_NE(answering.pick(), nullptr) << "a peer that answers stays";

    silent_ = true;
    auto quiet_clock = std::make_shared<FastClock>();
    s.clock = quiet_clock;
    Pool pool(s, {});
    auto b = co_await pool.dial();
    CO_ASSERT_TRUE(b);
    while (pool.pick() != nullptr) co_await testing::pause(20ms);
    EXPECT_LE(quiet_clock->now(), io::Duration(25s));
    EXPECT_GE(quiet_clock->now(), io::Duration(25s)) << "not before the PONG timeout";
    Chunk buf(4);
    EXPECT_FALSE(co_await (*b)->read(buf)) << "its streams fail";
  }());
}

TEST_F(GunPoolTest, AnAbandonedDialLetsTheNextOneConnect) {
  t_.run([this]() -> Task<> {
    auto s = settings();
    s.dialer = std::make_shared<StallingDialer>(s.dialer);
    Pool pool(s, {});
    EXPECT_FALSE(co_await io::with_timeout(pool.dial(), 100ms)) << "held in the connect";
    auto next = co_await io::with_timeout(pool.dial(), 10s);
    CO_ASSERT_TRUE(next);
    EXPECT_TRUE(*next);

    auto refused = settings();
    refused.server = "127.0.0.1:1";
    Pool nowhere(refused, {});
    auto failed = co_await nowhere.dial();
    CO_ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("127.0.0.1:1 connect error: ")) << failed.error().message();
  }());
}

// Only "h2" is offered: a server that picks nothing is refused after the
// handshake, unless REALITY skips the check; one that will not speak
// without its own protocol fails the handshake, and that error stands.
TEST_F(GunPoolTest, RefusesAServerThatDoesNotChooseH2) {
  auto certs = testing::TestCerts::make();
  if (!certs) GTEST_SKIP() << "openssl not available";
  const struct {
    std::vector<std::string> server_alpn;
    bool skip_check;
    const char* error;  // a prefix of it
  } cases[] = {
      {{}, false, "http2: unexpected ALPN protocol , want h2"},
      {{}, true, "gun h2 handshake: "},
      {{"http/1.1"}, false, "received fatal alert: NoApplicationProtocol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    testing::TlsTestServer server(certs->cert(), certs->key(), c.server_alpn,
                                  [](const std::string&) { return testing::TlsReply{}; });
    t_.run([&]() -> Task<> {
      auto s = settings();
      s.server = "127.0.0.1:" + std::to_string(server.port());
      s.tls = testing::make_tls_connector(testing::roots_trusting(certs->ca()));
      s.server_name = "127.0.0.1";
      s.skip_alpn_check = c.skip_check;
      Pool pool(s, {});
      auto r = co_await pool.dial();
      // With the check skipped the dial goes on to HTTP/2, which the
      // scripted server does not speak: whatever fails, it is not ALPN.
      if (c.skip_check) {
        EXPECT_TRUE(r || !r.error().message().starts_with("http2: unexpected ALPN"));
        co_return;
      }
      CO_ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    }());
  }
}

}  // namespace
}  // namespace vexa::h2::gun

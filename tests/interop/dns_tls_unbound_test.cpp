// DNS over TLS and over HTTPS (HTTP/2) against Debian's unbound on
// loopback, with a certificate for IP:127.0.0.1 from a test CA.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "dns/doh_client.hpp"
#include "dns/doh_transport.hpp"
#include "dns/dot_client.hpp"
#include "interop/dns_peers.hpp"
#include "support/nginx_peer.hpp"
#include "support/process.hpp"
#include "support/test_runtime.hpp"
#include "support/tls_certs.hpp"
#include "support/tls_connectors.hpp"

namespace vexa::dns {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// unbound with DoT and DoH ports under the test CA's certificate.
std::unique_ptr<test::UnboundAuthority> start_unbound(const testing::TestCerts& certs, const std::string& extra = {}) {
  return test::UnboundAuthority::start({.records = {"a.test. 300 IN A 10.1.2.3"}, .certs = &certs, .extra = extra});
}

Message a_query(std::uint16_t id) {
  Message q;
  q.header.id = id;
  q.header.rd = true;
  q.questions.push_back({"a.test.", rr::kA, rr::kClassIN});
  return q;
}

// "id answers": the caller's ID and the first A record's address.
std::string summary(const DnsResult<Message>& r) {
  if (!r) return r.error()->message();
  std::string out = "id=" + std::to_string(r->header.id);
  for (const auto& rec : r->answers)
    if (rec.type == rr::kA && rec.rdata.size() == 4)
      out += " " + std::to_string(rec.rdata[0]) + "." + std::to_string(rec.rdata[1]) + "." +
             std::to_string(rec.rdata[2]) + "." + std::to_string(rec.rdata[3]);
  return out;
}

// Counts the connections a client opens; with `hold_until` set, a dial
// waits until that many have begun, so that many streams are open at once.
class CountingDialer final : public rt::Dialer {
 public:
  explicit CountingDialer(int hold_until = 0) : hold_until_(hold_until) {}
  io::Task<rt::DialResult<io::StreamConnPtr>> dial_context(std::string network, std::string address) override {
    ++dials;
    asio::steady_timer wait(co_await asio::this_coro::executor);
    while (dials.load() < hold_until_) {
      wait.expires_after(5ms);
      co_await wait.async_wait(asio::use_awaitable);
    }
    co_return co_await inner_.dial_context(std::move(network), std::move(address));
  }
  io::Task<rt::DialResult<net::NetPacketConnPtr>> listen_packet(std::string network, std::string address,
                                                                std::optional<base::SocketAddr> hint) override {
    co_return co_await inner_.listen_packet(std::move(network), std::move(address), hint);
  }
  std::atomic<int> dials{0};

 private:
  const int hold_until_;
  rt::RuntimeDialer inner_{nullptr, rt::RuntimeDialerOptions{}};
};

// The clients over the engine's connector, trusting the test CA alone.
class UnboundTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = testing::TestCerts::make();
    if (!certs_) GTEST_SKIP() << "openssl not available";
    tls_ = testing::make_tls_connector(testing::roots_trusting(certs_->ca()));
    unbound_ = start_unbound(*certs_);
    if (!unbound_) GTEST_SKIP() << "unbound not available or did not start";
  }
  std::string ask(DnsClient& c, std::uint16_t id) {
    return summary(rt_.run([](DnsClient& c, Message q) -> io::Task<DnsResult<Message>> {
      co_return co_await c.exchange(q);
    }(c, a_query(id))));
  }

  // `n` queries at once, IDs 0..n-1; their summaries in ID order.
  std::vector<std::string> ask_at_once(std::shared_ptr<DnsClient> c, std::uint16_t n) {
    std::vector<std::future<std::string>> running;
    for (std::uint16_t i = 0; i < n; ++i)
      running.push_back(asio::co_spawn(
          rt_.strand(),
          [](std::shared_ptr<DnsClient> c, std::uint16_t id) -> io::Task<std::string> {
            co_return summary(co_await c->exchange(a_query(id)));
          }(c, i),
          asio::use_future));
    std::vector<std::string> out;
    for (auto& f : running) out.push_back(f.get());
    return out;
  }
  static std::vector<std::string> all_answered(std::uint16_t n) {
    std::vector<std::string> out;
    for (std::uint16_t i = 0; i < n; ++i) out.push_back("id=" + std::to_string(i) + " 10.1.2.3");
    return out;
  }

  rt::DialerPtr dialer_ = std::make_shared<rt::RuntimeDialer>(nullptr, rt::RuntimeDialerOptions{});
  tls::TlsStreamConnectorPtr tls_;
  std::unique_ptr<testing::TestCerts> certs_;
  std::unique_ptr<test::UnboundAuthority> unbound_;
  testing::TestRuntime rt_;
};

TEST_F(UnboundTlsTest, DigReachesUnboundOverTlsAndHttps) {
  auto dig = testing::find_program("dig");
  if (!dig) GTEST_SKIP() << "dig not available";
  for (const std::string mode : {"+tls", "+https=/dns-query"}) {
    const auto port = mode == "+tls" ? unbound_->dot_port : unbound_->doh_port;
    auto r = testing::run_command({*dig, "@127.0.0.1", "-p", std::to_string(port), mode, "+short", "a.test"}, 20s);
    EXPECT_EQ(r.out, "10.1.2.3\n") << mode << ": " << r.err << unbound_->log();
  }
}

TEST_F(UnboundTlsTest, DotReusesItsStreamUnlessReuseIsOff) {
  DotClient pooled("127.0.0.1", std::to_string(unbound_->dot_port), dialer_, tls_, false, false);
  EXPECT_EQ(pooled.address(), "tls://127.0.0.1:" + std::to_string(unbound_->dot_port));
  EXPECT_EQ(ask(pooled, 41), "id=41 10.1.2.3");
  EXPECT_EQ(pooled.idle_streams(), 1u);
  EXPECT_EQ(ask(pooled, 42), "id=42 10.1.2.3");
  EXPECT_EQ(pooled.idle_streams(), 1u);
  pooled.reset_connection();
  EXPECT_EQ(pooled.idle_streams(), 0u);
  EXPECT_EQ(ask(pooled, 43), "id=43 10.1.2.3");

  DotClient single("127.0.0.1", std::to_string(unbound_->dot_port), dialer_, tls_, false, true);
  EXPECT_EQ(ask(single, 44), "id=44 10.1.2.3");
  EXPECT_EQ(single.idle_streams(), 0u);

  // The certificate is for 127.0.0.1, not for this name: refused unless
  // verification is skipped.
  DotClient misnamed("localhost", std::to_string(unbound_->dot_port), dialer_, tls_, false, false);
  const std::string refusal = ask(misnamed, 45);
  EXPECT_NE(refusal.find("invalid peer certificate: certificate not valid for name \"localhost\""), std::string::npos)
      << refusal;
  DotClient skipping("localhost", std::to_string(unbound_->dot_port), dialer_, tls_, true, false);
  EXPECT_EQ(ask(skipping, 46), "id=46 10.1.2.3");
}

TEST_F(UnboundTlsTest, DotKeepsAtMostEightIdleStreams) {
  // Nine streams open at once: on a loaded machine a query that ended
  // before the next one began would hand its stream on instead.
  auto nine = std::make_shared<CountingDialer>(9);
  auto client = std::make_shared<DotClient>("127.0.0.1", std::to_string(unbound_->dot_port), nine, tls_, false, false);
  EXPECT_EQ(ask_at_once(client, 9), all_answered(9));
  EXPECT_EQ(nine->dials.load(), 9);
  EXPECT_EQ(client->idle_streams(), kDotIdleStreams);
}

TEST_F(UnboundTlsTest, DotDropsStreamsTheServerClosedAndAsksOnANewOne) {
  // A server that closes idle TLS connections after a second: long enough
  // for a handshake under an emulator on a loaded machine, which a fifth of
  // a second was not.
  auto quick = start_unbound(*certs_, "  tcp-idle-timeout: 1000\n");
  ASSERT_TRUE(quick);
  DotClient client("127.0.0.1", std::to_string(quick->dot_port), dialer_, tls_, false, false);
  EXPECT_EQ(ask(client, 61), "id=61 10.1.2.3");
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(client.idle_streams(), 1u);  // closed by the server, not yet noticed
  EXPECT_EQ(ask(client, 62), "id=62 10.1.2.3");
  EXPECT_EQ(client.idle_streams(), 1u);
}

TEST_F(UnboundTlsTest, DohSpeaksHttp2ToUnbound) {
  const std::string base = "https://127.0.0.1:" + std::to_string(unbound_->doh_port);
  auto connector = std::make_shared<DohHttpConnector>(std::vector<std::string>{"http/1.1", "h2"}, dialer_, tls_, false);
  DohClient client(base + "/dns-query", connector);
  EXPECT_EQ(ask(client, 51), "id=51 10.1.2.3");
  EXPECT_EQ(ask(client, 52), "id=52 10.1.2.3");
  // Concurrent queries ride one HTTP/2 connection as separate streams.
  auto counting = std::make_shared<CountingDialer>();
  auto shared = std::make_shared<DohClient>(
      base + "/dns-query", std::make_shared<DohHttpConnector>(std::vector<std::string>{"h2"}, counting, tls_, false));
  EXPECT_EQ(ask(*shared, 1), "id=1 10.1.2.3");
  EXPECT_EQ(ask_at_once(shared, 16), all_answered(16));
  EXPECT_EQ(counting->dials.load(), 1);
  DohClient wrong_path(base + "/nope", connector);
  EXPECT_EQ(ask(wrong_path, 53), "expected status 200, got 404 from " + base + "/nope (resErr:<nil>)");
}

}  // namespace
}  // namespace vexa::dns

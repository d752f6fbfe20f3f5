// The AnyTLS outbound against the in-test AnyTLS server over TLS on
// 127.0.0.1: the prologue and settings it checks, data to a loopback echo,
// one carrier for sequential connections and one per open connection, and
// the server's refusing SynAck and Alert.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "build_context_fixture.hpp"
#include "constant/metadata.hpp"
#include "outbound/anytls/outbound.hpp"
#include "proxy_peer_support.hpp"
#include "stream/stream_io.hpp"
#include "support/anytls_server.hpp"
#include "support/eventually.hpp"
#include "support/loopback_server.hpp"
#include "support/tls_certs.hpp"
#include "support/udp_echo.hpp"

namespace vexa::outbound::anytls {
namespace {

using vexa::testing::AnyTlsServer;
using vexa::testing::AnyTlsServerOptions;
using vexa::testing::TestRuntime;

// The client side is given only this digest and the server the plain password, so the literal has
// to change together with `.password` in server_options().
std::array<std::uint8_t, 32> sha256_pw() {
  // sha256sum of "pw"
  const auto b = vexa::testing::hex("30c952fab122c3f9759f02a6d95c3758b246b4fee239957b2d4fee46e26170c4");
  // 64 hex digits decode to exactly these 32 bytes; the copy below has no bound of its own, so a
  // longer literal would run past the array.
  std::array<std::uint8_t, 32> out{};
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

// Builds the layers from the inside out: TLS settings, dialer, client, outbound. Each call makes a
// client of its own, so no carrier is carried over from one test or table row to the next.
std::shared_ptr<AnyTlsOutbound> outbound_to(TestRuntime& t, std::uint16_t port) {
  const options::block_test::Context ctx("anytls");
  auto server_tls = options::build_server_tls(
      options::OutboundTlsSettings{.server_name = "127.0.0.1", .skip_cert_verify = true}, ctx.ctx);
  EXPECT_TRUE(server_tls);
  auto base = test::base_to(AdapterType::AnyTLS, t.runtime_ptr(), port);
  // Dialer and client get the same holder. A session replaces the holder's scheme when its server
  // sends a new one, and two separate holders could then disagree.
  auto padding = proto::anytls::PaddingHolder::make_default();
  auto rand = std::make_shared<rt::SystemRand>();
  // `base`, `padding` and `rand` are copied here because they are needed again below; each is
  // moved only at its last use.
  auto dialer = std::make_shared<TlsSessionDialer>(base, std::move(*server_tls), sha256_pw(), padding, rand);
  auto client = std::make_shared<AnyTlsClient>(std::move(dialer), t.runtime_ptr(), rand, std::move(padding));
  return std::make_shared<AnyTlsOutbound>(std::move(base), std::move(client));
}

// The destination is an IP address, so nothing has to be resolved by name.
Metadata to_loopback(std::uint16_t port) {
  Metadata md;
  md.destination_ip = base::IpAddr::v4(127, 0, 0, 1);
  md.destination_port = port;
  return md;
}

// One connection: "hi" written, what comes back (or the read's error text).
io::Task<std::string> exchange(OutboundConn& conn) {
  if (!co_await stream::write_all(conn, base::text_bytes("hi"))) co_return "write failed";
  // Sized to "hi": read_full waits until the buffer is full, so a larger one would wait for bytes
  // the echo never sends.
  std::array<std::uint8_t, 2> buf{};
  auto got = co_await stream::read_full(conn, buf);
  // The error comes back as plain text, so a test can compare success and failure with one string
  // check outside the coroutine.
  if (!got) co_return got.error().message();
  co_return std::string(buf.begin(), buf.end());
}

class AnyTlsOutboundServer : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = vexa::testing::TestCerts::make();
    // A skip in SetUp keeps the test body from running, which is why server_options() can
    // dereference `certs_` unchecked.
    if (!certs_) GTEST_SKIP() << "openssl not available";
  }
  AnyTlsServerOptions server_options() const {
    return {.password = "pw", .cert = certs_->cert(), .key = certs_->key(), .synack = true};
  }
  std::unique_ptr<vexa::testing::TestCerts> certs_;
  // A test's own server and outbound are locals of its body, so they are destroyed before this
  // runtime.
  TestRuntime t_;
};

TEST_F(AnyTlsOutboundServer, SequentialConnectionsShareOneCarrier) {
  auto echo = vexa::testing::tcp_echo_server();
  AnyTlsServer server(server_options());
  auto out = outbound_to(t_, server.port());
  for (int i = 0; i < 3; ++i) {
    // The lambda is a temporary that lives until run() returns, so the coroutine's by-reference
    // captures stay valid throughout.
    const std::string got = t_.run([&]() -> io::Task<std::string> {
      // `conn` is local to the coroutine and released when it ends, which leaves the carrier idle
      // for the next round's dial.
      auto conn = co_await out->dial_context(to_loopback(echo->port()));
      if (!conn) co_return conn.error()->message();
      co_return co_await exchange(**conn);
    }());
    EXPECT_EQ(got, "hi") << i;
  }
  // The server notes targets on its own schedule, so this polls; once all three are in, a single
  // session proves the reuse.
  EXPECT_TRUE(vexa::testing::eventually([&] { return server.targets().size() == 3; }));
  ASSERT_EQ(server.sessions().size(), 1u);
  const auto s = server.sessions()[0];
  EXPECT_TRUE(s.prologue_ok);
  EXPECT_EQ(s.prologue_padding, 30u);
  EXPECT_EQ(s.settings,
            proto::anytls::client_settings_text(proto::anytls::PaddingHolder::make_default()->get()->md5_hex));
  EXPECT_TRUE(server.problems().empty());
}

TEST_F(AnyTlsOutboundServer, OpenConnectionsEachGetACarrier) {
  auto echo = vexa::testing::tcp_echo_server();
  AnyTlsServer server(server_options());
  auto out = outbound_to(t_, server.port());
  const std::size_t opened = t_.run([&]() -> io::Task<std::size_t> {
    // Holding every connection here keeps its carrier busy, so the next dial can't reuse it. A
    // failure breaks the loop, and the count tells how many got through.
    std::vector<OutboundConnPtr> conns;
    for (int i = 0; i < 8; ++i) {
      auto conn = co_await out->dial_context(to_loopback(echo->port()));
      if (!conn) break;
      if (co_await exchange(**conn) != "hi") break;
      conns.push_back(std::move(*conn));
    }
    co_return conns.size();
  }());
  EXPECT_EQ(opened, 8u);
  EXPECT_TRUE(vexa::testing::eventually([&] { return server.sessions().size() == 8; }));
}

TEST_F(AnyTlsOutboundServer, RefusalAndAlertEndTheConnection) {
  auto echo = vexa::testing::tcp_echo_server();
  struct Row {
    const char* name;
    AnyTlsServerOptions options;
    const char* want;
  };
  auto refuse = server_options();
  refuse.synack = false;
  refuse.refuse_text = "nope";
  auto alert = server_options();
  alert.synack = false;
  alert.alert = "go away";
  // A refusal's text reaches the caller behind "remote: ", while an alert's text does not: that
  // row sees only the general closed error.
  for (const Row& row :
       {Row{"refused", refuse, "remote: nope"}, Row{"alert", alert, "use of closed network connection"}}) {
    SCOPED_TRACE(row.name);
    AnyTlsServer server(row.options);
    auto out = outbound_to(t_, server.port());
    const std::string got = t_.run([&]() -> io::Task<std::string> {
      auto conn = co_await out->dial_context(to_loopback(echo->port()));
      // The expected error may surface here or in exchange()'s read; a failed write would give
      // "write failed" and match neither row.
      if (!conn) co_return conn.error()->message();
      co_return co_await exchange(**conn);
    }());
    EXPECT_EQ(got, row.want);
  }
}

TEST_F(AnyTlsOutboundServer, DatagramsOverTheMarkerStream) {
  vexa::testing::UdpEchoPeer echo;
  AnyTlsServer server(server_options());
  auto out = outbound_to(t_, server.port());
  const std::string got = t_.run([&]() -> io::Task<std::string> {
    auto conn = co_await out->listen_packet_context(to_loopback(echo.port()));
    if (!conn) co_return conn.error()->message();
    // The datagram carries its own destination, since the stream beneath is opened to a marker
    // name.
    const auto to = base::SocksAddr::from_ip(base::IpAddr::v4(127, 0, 0, 1), echo.port());
    if (!co_await (*conn)->write_packet(base::Buffer::from_bytes(base::Bytes(1000, 0x42)), to))
      co_return "write failed";
    auto back = co_await (*conn)->wait_read_packet();
    if (!back) co_return back.error().message();
    co_return std::to_string(back->first.len()) + " from " + back->second.to_string();
  }());
  EXPECT_EQ(got, "1000 from 127.0.0.1:" + std::to_string(echo.port()));
  const auto targets = server.targets();
  ASSERT_GE(targets.size(), 1u);
  // The server sees the marker host with port 0 as the stream's target, not the echo's address.
  EXPECT_EQ(targets[0].host, "sp.v2.udp-over-tcp.arpa");
  EXPECT_EQ(targets[0].port, 0);
}

}  // namespace
}  // namespace vexa::outbound::anytls

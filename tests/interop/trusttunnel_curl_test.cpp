// curl through vexa's mixed port and a `type: trusttunnel` entry to
// nghttpx (HTTP/2 in TLS, forward proxy mode) in front of tinyproxy, which
// wants Basic credentials u:p and opens the tunnels to nginx: downloads
// arrive byte for byte, several at once as streams of one carrier. The
// outbound's own dial shows what a refusing proxy answers. Against the
// in-test TrustTunnel server, which counts connections and streams: what
// each request carries, which carrier each stream takes under the pool's
// limits, carriers the server ends left behind, and datagrams through the
// "_udp2" stream to a UDP echo.
#include <gtest/gtest.h>

#include <future>

#include "inbound/inbound_fixture.hpp"
#include "interop/proxy_peers.hpp"
#include "interop/tls_server_fixture.hpp"
#include "interop/udp_associate.hpp"
#include "outbound/entry_fixture.hpp"
#include "outbound/trusttunnel/construct.hpp"
#include "outbound/trusttunnel/outbound.hpp"
#include "rt/dialer.hpp"
#include "statistic/tracker.hpp"
#include "stream/stream_io.hpp"
#include "support/bytes.hpp"
#include "support/nginx_peer.hpp"
#include "support/eventually.hpp"
#include "support/tls_certs.hpp"
#include "support/trusttunnel_server.hpp"
#include "tunnel/tunnel_fixture.hpp"

namespace vexa::tunnel::test::trusttunnel_curl {
namespace {

using testing::AppliedVexa;
using testing::byte_string;
using testing::loopback;
using testing::port_bytes;

// tinyproxy with Basic credentials u:p behind nghttpx on TLS, on free ports,
// stopped by their pids.
struct TrustTunnelProxies {
  static std::unique_ptr<TrustTunnelProxies> start() {
    const auto nghttpx = testing::find_program("nghttpx");
    if (!nghttpx) return nullptr;
    auto p = std::make_unique<TrustTunnelProxies>();
    p->certs = testing::TestCerts::make();
    p->tinyproxy = testing::ProxyPeer::tinyproxy({"u", "p"});
    if (!p->certs || !p->tinyproxy) return nullptr;
    p->port = testing::free_tcp_port();
    p->nghttpx = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{*nghttpx, "--conf=/dev/null", "-s", "-f127.0.0.1," + std::to_string(p->port),
                                 "-b127.0.0.1," + std::to_string(p->tinyproxy->port()), "--no-ocsp", p->certs->key(),
                                 p->certs->cert()},
        p->dir.file("ng.out"), p->dir.file("ng.err"));
    if (!testing::wait_for_tcp_port(p->port, std::chrono::seconds(10))) return nullptr;
    return p;
  }
  std::string output() const { return testing::read_file(dir.file("ng.err")) + tinyproxy->output(); }

  testing::TempDir dir;
  std::unique_ptr<testing::TestCerts> certs;
  std::unique_ptr<testing::ProxyPeer> tinyproxy;
  std::unique_ptr<testing::ChildProcess> nghttpx;
  std::uint16_t port = 0;
};

// What the entry is built with outside a configuration: the runtime's
// dialer and this test's runtime.
struct OutboundContext {
  testing::TestRuntime t;
  outbound::options::OutboundDeps deps{.runtime = t.runtime_ptr()};
  outbound::options::BuildContext ctx{
      .type_text = "trusttunnel",
      .dialer = std::make_shared<rt::RuntimeDialer>(nullptr, rt::RuntimeDialerOptions{}),
      .deps = deps};
};

std::string entry(std::uint16_t port, const std::string& login) {
  return "{name: t, type: trusttunnel, server: 127.0.0.1, port: " + std::to_string(port) + ", skip-cert-verify: true" +
         login + "}";
}

class TrustTunnelCurl : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!curl_path()) GTEST_SKIP() << "curl is not installed";
    nginx = testing::NginxPeer::start();
    if (!nginx) GTEST_SKIP() << "nginx did not start";
    proxies = TrustTunnelProxies::start();
    if (!proxies) GTEST_SKIP() << "nghttpx or tinyproxy not available or did not start";
    body = testing::patterned(4u << 20, 23);
    big_url = nginx->serve_file("big.bin", body);
    small_body = testing::patterned(1u << 20, 29);
    small_url = nginx->serve_file("small.bin", small_body);
  }

  testing::CommandResult via_mixed(const std::string& url) {
    return curl({"-S", "--noproxy", "", "-x", "socks5h://" + loopback(vexa.mixed_port()), url});
  }

  std::unique_ptr<testing::NginxPeer> nginx;
  std::unique_ptr<TrustTunnelProxies> proxies;
  std::string body, big_url, small_body, small_url;
  AppliedVexa vexa;
};

TEST_F(TrustTunnelCurl, DownloadsArriveByteForByteOneAfterAnotherAndAtOnce) {
  const auto applied =
      vexa.apply("proxies:\n  - " + entry(proxies->port, ", username: u, password: p") + "\nrules:\n  - MATCH,t\n");
  ASSERT_TRUE(applied.has_value()) << applied.error().message();
  for (int i = 0; i < 2; ++i) {
    const auto got = via_mixed(big_url);
    EXPECT_EQ(got.status, 0) << got.err << "\n" << proxies->output();
    EXPECT_TRUE(got.out == body) << got.out.size() << " of " << body.size() << " bytes";
  }
  std::vector<std::future<testing::CommandResult>> fetches;
  for (int i = 0; i < 6; ++i) fetches.push_back(std::async(std::launch::async, [&] { return via_mixed(small_url); }));
  for (auto& f : fetches) {
    const auto r = f.get();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == small_body) << r.out.size() << " bytes";
  }
}

// The first read of a refused tunnel carries the proxy's status: 401 for
// credentials tinyproxy does not know, an empty login (still sent, as
// "Basic Og==") among them.
TEST_F(TrustTunnelCurl, ARefusedLoginFailsTheFirstReadWithTheStatus) {
  const struct {
    const char* login;
    const char* first_read;  // empty: the origin answers
  } cases[] = {
      {", username: u, password: p", ""},
      {", username: u, password: wrong", "trusttunnel: unexpected status code: 401"},
      {"", "trusttunnel: unexpected status code: 401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.login);
    OutboundContext ctx;
    auto built = outbound::trusttunnel::build_trusttunnel(
        outbound::entry_test::entry_record<outbound::trusttunnel::TrustTunnelOption>(entry(proxies->port, c.login)),
        ctx.ctx);
    ASSERT_TRUE(built.has_value()) << built.error().message();
    Metadata m;
    ASSERT_TRUE(m.set_remote_address(loopback(nginx->http_port())).has_value());
    ctx.t.run([&]() -> io::Task<> {
      auto conn = co_await (*built)->dial_context(m);
      if (!conn) {
        ADD_FAILURE() << conn.error()->message();
        co_return;
      }
      const std::string request = "GET /small.bin HTTP/1.0\r\nHost: tt.test\r\n\r\n";
      if (*c.first_read == '\0') {
        const base::Bytes bytes(request.begin(), request.end());
        EXPECT_TRUE(co_await stream::write_all(**conn, bytes));
      }
      base::Bytes buf(4096);
      auto n = co_await (*conn)->read(buf);
      if (*c.first_read != '\0') {
        EXPECT_TRUE(!n && n.error().message() == c.first_read) << (n ? "bytes" : n.error().message());
      } else {
        EXPECT_TRUE(
            n && std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)).starts_with("HTTP/1.1 200"));
      }
      (void)(*conn)->close();
    }());
  }
}

class TrustTunnelServerCurl : public TlsServerCurl {
 protected:
  void SetUp() override {
    TlsServerCurl::SetUp();
    if (IsSkipped()) return;
    server = std::make_unique<testing::TrustTunnelServer>(testing::TrustTunnelServerOptions{
        .cert_file = certs->cert(), .key_file = certs->key(), .username = "u", .password = "p"});
  }

  // The entry with `limits` (", max-connections: 2" ...), UDP on.
  void apply(const std::string& limits = "") {
    const std::string doc =
        "proxies:\n  - {name: t, type: trusttunnel, server: 127.0.0.1, port: " + std::to_string(server->port()) +
        ", username: u, password: p, skip-cert-verify: true, udp: true" + limits + "}\nrules:\n  - MATCH,t\n";
    const auto applied = vexa.apply(doc);
    ASSERT_TRUE(applied.has_value()) << applied.error().message();
  }

  // A SOCKS5 connection through the mixed port to nginx, held open: its
  // stream stays open on its carrier until the client goes.
  std::unique_ptr<Client> hold() {
    auto c = std::make_unique<Client>(vexa.mixed_port());
    c->send(byte_string({5, 1, 0}));
    if (c->receive(2) != byte_string({5, 0})) return nullptr;
    c->send(byte_string({5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(nginx->http_port()));
    if (c->receive(10).substr(0, 2) != byte_string({5, 0})) return nullptr;
    return c;
  }

  // The connection each request so far arrived on.
  std::vector<std::size_t> carriers() const {
    std::vector<std::size_t> out;
    for (const auto& r : server->requests()) out.push_back(r.connection);
    return out;
  }

  std::unique_ptr<testing::TrustTunnelServer> server;
};

// Every TCP stream is one CONNECT to the destination with the two fields
// and nothing else, and downloads, one after another and at once, arrive
// byte for byte over the one carrier an entry without limits keeps.
TEST_F(TrustTunnelServerCurl, DownloadsRideConnectStreamsOfOneCarrier) {
  apply();
  const std::string big = testing::patterned(8u << 20, 31);
  const std::string big_url = nginx->serve_file("big.bin", big);
  const std::string small = testing::patterned(200000, 37);
  const std::string small_url = nginx->serve_file("small.bin", small);
  for (int i = 0; i < 2; ++i) {
    const auto got = fetch(big_url);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(got.out == big) << got.out.size() << " of " << big.size() << " bytes";
  }
  std::vector<std::future<testing::CommandResult>> fetches;
  for (int i = 0; i < 6; ++i) fetches.push_back(std::async(std::launch::async, [&] { return fetch(small_url); }));
  for (auto& f : fetches) {
    const auto r = f.get();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == small) << r.out.size() << " bytes";
  }
  EXPECT_EQ(server->problems(), std::vector<std::string>{});
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 8u);
  const std::vector<std::string> fields = {":method", ":authority", "user-agent", "proxy-authorization"};
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "CONNECT");
    EXPECT_EQ(r.authority, loopback(nginx->http_port()));
    EXPECT_EQ(r.user_agent, "linux pelzan/1.10.0");
    EXPECT_EQ(r.credentials, testing::TrustTunnelCredentials::Good);
    EXPECT_EQ(r.fields, fields);
    EXPECT_FALSE(r.ended_with_head);
    EXPECT_EQ(r.status, 200);
  }
  EXPECT_EQ(server->connections().size(), 1u);
}

// Streams opened one after another and held: the carrier each one takes
// under the entry's limits. The least loaded carrier is looked at, the
// first among equals; one without streams is always taken.
TEST_F(TrustTunnelServerCurl, TheLimitsSteerStreamsToCarriers) {
  const struct {
    const char* limits;
    std::vector<std::size_t> carriers;  // of each held stream in turn
  } rows[] = {
      {"", {0, 0, 0, 0, 0, 0}},
      // A second carrier at the fifth open stream, never a third.
      {", max-connections: 2, min-streams: 4", {0, 0, 0, 0, 1, 1, 1, 1, 0, 1}},
      // Only a carrier without streams is reused.
      {", max-connections: 0, min-streams: 1", {0, 1, 2}},
      {", max-streams: 2", {0, 0, 1, 1, 2}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.limits);
    server = std::make_unique<testing::TrustTunnelServer>(testing::TrustTunnelServerOptions{
        .cert_file = certs->cert(), .key_file = certs->key(), .username = "u", .password = "p"});
    apply(row.limits);
    std::vector<std::unique_ptr<Client>> held;
    for (std::size_t i = 0; i < row.carriers.size(); ++i) {
      held.push_back(hold());
      ASSERT_TRUE(held.back()) << i;
      // In order: the pool counts stream i before i + 1 is asked for.
      ASSERT_TRUE(testing::eventually([&] { return server->requests().size() == i + 1; })) << i;
    }
    EXPECT_EQ(carriers(), row.carriers);
    // Let go, every carrier is stream-less again: the first one is taken.
    // The server may count its streams closed before vexa has read their
    // last frames; a stream leaves its carrier's count with its relay.
    held.clear();
    ASSERT_TRUE(testing::eventually([&] { return server->open_streams() == 0; }));
    ASSERT_TRUE(testing::eventually(
        [] { return statistic::TrackerManager::global()->snapshot().connections.empty(); }));
    auto again = hold();
    ASSERT_TRUE(again);
    ASSERT_TRUE(testing::eventually([&] { return server->requests().size() == row.carriers.size() + 1; }));
    EXPECT_EQ(carriers().back(), 0u);
    EXPECT_EQ(server->problems(), std::vector<std::string>{});
  }
}

// A carrier the server sent GOAWAY on, or dropped, takes no new stream: the
// next download dials another, and streams open on the old one go on.
TEST_F(TrustTunnelServerCurl, ACarrierTheServerEndsIsLeftBehind) {
  apply();
  const std::string body = testing::patterned(300000, 41);
  const std::string url = nginx->serve_file("body.bin", body);
  const auto download = [&] {
    const auto got = fetch(url);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(got.out == body) << got.out.size() << " bytes";
  };
  download();
  auto held = hold();
  ASSERT_TRUE(held);
  // The download's stream may still be open when the held one's is not yet
  // asked for: GOAWAY names the last stream the server has seen.
  ASSERT_TRUE(
      testing::eventually([&] { return server->requests().size() == 2 && server->open_streams() == 1; }));
  server->goaway(0);
  // The held stream still carries a request and its answer.
  held->send("GET /body.bin HTTP/1.0\r\nHost: tt.test\r\n\r\n");
  const std::string answer = held->receive_until("\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  download();
  EXPECT_EQ(carriers(), (std::vector<std::size_t>{0, 0, 1}));
  server->close(1);
  ASSERT_TRUE(testing::eventually([&] { return server->connections().size() == 2 && server->connections()[1].ended; }));
  // The client's driver reads the end as soon as it comes; a new stream
  // asked for before that would still meet the dying carrier.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  download();
  EXPECT_EQ(carriers(), (std::vector<std::size_t>{0, 0, 1, 2}));
  EXPECT_EQ(server->problems(), std::vector<std::string>{});
}

// A SOCKS5 association rides one "_udp2" stream of the same carrier as the
// TCP streams: a 1-byte and a large datagram come back whole from a UDP
// echo, framed with the destination and the client's name.
TEST_F(TrustTunnelServerCurl, DatagramsRideTheUdp2StreamToAnEcho) {
  auto echo = testing::UdpEcho::start();
  if (!echo) GTEST_SKIP() << "socat is not installed or did not answer";
  apply();
  const std::string body = testing::patterned(1000, 43);
  const auto got = fetch(nginx->serve_file("body.bin", body));
  EXPECT_TRUE(got.out == body) << got.err;
  EchoAssociation association(vexa.mixed_port(), echo->port);
  ASSERT_EQ(association.error(), "");
  const auto exchange = [&](const std::string& payload) { return association.exchange(payload); };
  EXPECT_EQ(exchange("1"), "1");
  // socat's echo answers in pieces of its 8192-byte buffer.
  const std::string big = testing::patterned(8192, 47);
  const std::string back = exchange(big);
  EXPECT_TRUE(back == big) << back.size() << " bytes";

  EXPECT_EQ(server->problems(), std::vector<std::string>{});
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].authority, "_udp2");
  EXPECT_EQ(requests[1].user_agent, "linux _udp2");
  EXPECT_EQ(requests[1].connection, 0u) << "TCP and UDP share the carrier";
  const auto packets = server->udp_packets();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].destination, loopback(echo->port));
  EXPECT_EQ(packets[1].payload, big.size());
  // Length 43 + 1, a zero source, the destination as a mapped-zero IPv6
  // address, then the name.
  const std::string head = byte_string({0, 0, 0, 44}) + std::string(18, '\0') + std::string(12, '\0') +
                           byte_string({127, 0, 0, 1}) + port_bytes(echo->port) + byte_string({6}) + "pelzan";
  EXPECT_EQ(std::string(packets[0].head.begin(), packets[0].head.end()), head);
}

}  // namespace
}  // namespace vexa::tunnel::test::trusttunnel_curl

// The VMess outbound against v2ray 4.34's VMess inbound (alterId 0: AEAD
// headers) and its freedom outbound: curl through vexa's mixed port
// downloads a large file from nginx for every cipher over tcp, TLS,
// WebSocket with and without TLS, HTTP/2 with one and three hosts, and
// gRPC through an in-test gun bridge; UDP
// sessions, plain and XUDP, reach socat echoes through the same server.
// (The XUDP sessions that reach several destinations at once are tested
// against the in-test server: this v2ray sends all to the first.)
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "crypto/hash.hpp"
#include "hub/parse_proxy.hpp"
#include "interop/proxy_peers.hpp"
#include "support/bytes.hpp"
#include "support/config_nodes.hpp"
#include "support/emulation.hpp"
#include "support/gun_bridge.hpp"
#include "support/nginx_peer.hpp"
#include "support/process.hpp"
#include "support/test_runtime.hpp"
#include "support/tls_certs.hpp"
#include "support/udp_echo.hpp"
#include "support/v2ray_peer.hpp"
#include "tunnel/tunnel_fixture.hpp"

namespace vexa::tunnel::test::vmess_v2ray {
namespace {

using namespace std::chrono_literals;
using testing::AppliedVexa;
using testing::loopback;

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// v2ray with one VMess inbound (alterId 0) on a free port, its transport
// given as the streamSettings object.
std::unique_ptr<testing::V2rayPeer> start_v2ray(const std::string& stream_settings) {
  return testing::V2rayPeer::start("vmess", std::string(R"({"clients":[{"id":")") + kUuid + R"(","alterId":0}]})",
                                   stream_settings);
}

struct Transport {
  const char* name;
  std::string server;  // streamSettings, with {tls} for the TLS block
  std::string entry;   // the entry's transport keys
};

std::string entry_of(std::uint16_t port, const std::string& cipher, const std::string& keys) {
  return "{name: p, type: vmess, server: 127.0.0.1, port: " + std::to_string(port) + ", uuid: " + kUuid +
         ", alterId: 0, cipher: " + cipher + ", udp: true" + keys + "}";
}

std::string document(const std::string& entry) { return "proxies:\n  - " + entry + "\nrules:\n  - MATCH,p\n"; }

std::string sha256_hex(const std::string& bytes) {
  std::array<std::uint8_t, 32> digest{};
  if (!crypto::hash(crypto::Digest::Sha256, base::text_bytes(bytes), digest)) return "no digest";
  return base::hex_lower(digest);
}

std::string replace_tls(std::string text, const std::string& tls) {
  const auto at = text.find("{tls}");
  if (at != std::string::npos) text.replace(at, 5, tls);
  return text;
}

class VmessV2ray : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!curl_path()) GTEST_SKIP() << "curl is not installed";
    if (!testing::find_program("v2ray")) GTEST_SKIP() << "v2ray is not installed";
    certs = testing::TestCerts::make();
    if (!certs) GTEST_SKIP() << "openssl could not make certificates";
    nginx = testing::NginxPeer::start({});
    if (!nginx) GTEST_SKIP() << "nginx did not start";
    // A smaller file where every instruction is translated.
    body = testing::patterned(testing::cpu_emulated() ? (4u << 20) : (64u << 20), 29);
    url = nginx->serve_file("big.bin", body);
  }

  testing::CommandResult via_mixed() {
    return curl({"-S", "-m", testing::cpu_emulated() ? "120" : "30", "--noproxy", "", "--socks5-hostname",
                 loopback(vexa.mixed_port()), url});
  }

  std::unique_ptr<testing::TestCerts> certs;
  std::unique_ptr<testing::NginxPeer> nginx;
  std::string body;
  std::string url;
  AppliedVexa vexa;
};

TEST_F(VmessV2ray, CurlDownloadsThroughEveryCipherAndCarrier) {
  const std::string tls_keys = ", tls: true, skip-cert-verify: true, servername: vmess.test";
  const Transport transports[] = {
      {"tcp", R"({"network":"tcp"})", ""},
      {"tls", R"({"network":"tcp",{tls}})", tls_keys},
      {"ws", R"({"network":"ws","wsSettings":{"path":"/ws"}})", ", network: ws, ws-opts: {path: /ws}"},
      {"ws+tls", R"({"network":"ws","wsSettings":{"path":"/ws"},{tls}})",
       tls_keys + ", network: ws, ws-opts: {path: /ws}"},
      {"h2, one host", R"({"network":"http","httpSettings":{"host":["a.test"],"path":"/h2"},{tls}})",
       tls_keys + ", network: h2, h2-opts: {host: [a.test], path: /h2}"},
      {"h2, three hosts",
       R"({"network":"http","httpSettings":{"host":["a.test","b.test","c.test"],"path":"/h2"},{tls}})",
       tls_keys + ", network: h2, h2-opts: {host: [a.test, b.test, c.test], path: /h2}"},
  };
  const char* ciphers[] = {"aes-128-gcm", "chacha20-poly1305", "auto", "none", "zero"};
  const std::string want = sha256_hex(body);
  for (const Transport& t : transports) {
    auto v2ray = start_v2ray(replace_tls(t.server, testing::v2ray_tls_settings(*certs)));
    ASSERT_TRUE(v2ray) << t.name << ": v2ray did not start";
    // Every cipher over tcp; the other carriers with one AEAD and the plain
    // body, so the table stays short.
    for (const char* cipher : ciphers) {
      const std::string c = cipher;
      if (std::string_view(t.name) != "tcp" && c != "aes-128-gcm" && c != "none") continue;
      SCOPED_TRACE(std::string(t.name) + " / " + c);
      const auto applied = vexa.apply(document(entry_of(v2ray->port(), c, t.entry)));
      ASSERT_TRUE(applied.has_value()) << applied.error().message();
      const auto got = via_mixed();
      EXPECT_EQ(got.status, 0) << got.err << "\n" << v2ray->output();
      EXPECT_EQ(got.out.size(), body.size());
      EXPECT_EQ(sha256_hex(got.out), want);
    }
  }
}

// gRPC: this v2ray has none, so the in-test gun bridge (node's http2 over
// TLS) stands before its tcp VMess inbound.
TEST_F(VmessV2ray, CurlDownloadsOverGrpcThroughTheGunBridge) {
  auto v2ray = start_v2ray(R"({"network":"tcp"})");
  ASSERT_TRUE(v2ray) << "v2ray did not start";
  auto bridge = testing::GunBridge::start(certs->cert(), certs->key(), v2ray->port());
  if (!bridge) GTEST_SKIP() << "node with http2 is not available";
  for (const char* cipher : {"aes-128-gcm", "none"}) {
    SCOPED_TRACE(cipher);
    const auto applied = vexa.apply(document(entry_of(
        bridge->port(), cipher, ", network: grpc, tls: true, skip-cert-verify: true, servername: vmess.test")));
    ASSERT_TRUE(applied.has_value()) << applied.error().message();
    const auto got = via_mixed();
    EXPECT_EQ(got.status, 0) << got.err << "\n" << v2ray->output();
    EXPECT_EQ(got.out.size(), body.size());
    EXPECT_EQ(sha256_hex(got.out), sha256_hex(body));
  }
  EXPECT_TRUE(bridge->problems().empty()) << bridge->problems().front();
  ASSERT_FALSE(bridge->streams().empty());
  EXPECT_EQ(bridge->streams().front().path, "/GunService/Tun");
}

// A UDP port nothing is bound to now, as the kernel picks one.
std::uint16_t free_udp_port() {
  std::uint16_t port = 0;
  ::close(testing::bound_loopback_udp(&port));
  return port;
}

// A socat echo on a free UDP port: every datagram comes back to its sender.
class UdpEcho {
 public:
  static std::unique_ptr<UdpEcho> start() {
    const auto socat = testing::find_program("socat");
    if (!socat) return nullptr;
    std::unique_ptr<UdpEcho> e(new UdpEcho());
    e->port_ = free_udp_port();
    e->process_ = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{*socat, "-d", "-d", "-b", "65536",
                                 "UDP4-RECVFROM:" + std::to_string(e->port_) + ",bind=127.0.0.1,fork", "EXEC:cat"},
        e->dir_.file("out"), e->dir_.file("err"));
    std::this_thread::sleep_for(300ms);  // socat binds at once; there is nothing to poll for a UDP port
    return e;
  }
  ~UdpEcho() {
    if (process_) process_->stop();
  }
  std::uint16_t port() const { return port_; }
  std::string output() const { return testing::read_file(dir_.file("err")); }

 private:
  UdpEcho() = default;
  testing::TempDir dir_;
  std::unique_ptr<testing::ChildProcess> process_;
  std::uint16_t port_ = 0;
};

// Datagrams through the outbound's packet session to the echoes: what came
// back, as "<size> from <port>" lines, or the first error.
std::string udp_exchange(testing::TestRuntime& t, outbound::OutboundAdapter& outbound, std::uint16_t session_port,
                         const std::vector<std::pair<std::uint16_t, std::size_t>>& sends, std::size_t replies) {
  return t.run(
      [&]() -> io::Task<std::string> {
        outbound::Metadata md;
        md.network = constant::NetworkKind::Udp;
        md.destination_ip = base::IpAddr::v4(127, 0, 0, 1);
        md.destination_port = session_port;
        md.source_ip = base::IpAddr::v4(127, 0, 0, 1);
        md.source_port = 40000;
        auto conn = co_await outbound.listen_packet_context(md);
        if (!conn) co_return "listen: " + conn.error()->message();
        for (const auto& [port, size] : sends) {
          auto sent = co_await (*conn)->write_packet(base::Buffer::from_bytes(base::Bytes(size, 0x5a)),
                                                     base::SocksAddr::from_ip(base::IpAddr::v4(127, 0, 0, 1), port));
          if (!sent) co_return "write: " + sent.error().message();
        }
        std::string out;
        for (std::size_t i = 0; i < replies; ++i) {
          auto got = co_await (*conn)->wait_read_packet();
          if (!got) co_return out + "read: " + got.error().message();
          out += std::to_string(got->first.len()) + " from " + std::to_string(got->second.port) + "\n";
        }
        (void)(*conn)->close();
        co_return out;
      }(),
      60s);
}

outbound::OutboundAdapterPtr outbound_of(const std::string& entry) {
  const outbound::options::OutboundDeps deps;
  auto built = hub::parse_proxy(testing::yaml(entry), {}, deps);
  EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().message());
  return built ? *built : nullptr;
}

TEST(VmessV2rayUdp, PlainSessionsReachTheirEchoAndXudpCarriesEveryDatagram) {
  if (!testing::find_program("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  auto one = UdpEcho::start();
  auto two = UdpEcho::start();
  if (!one || !two) GTEST_SKIP() << "socat is not installed";
  auto v2ray = start_v2ray(R"({"network":"tcp"})");
  ASSERT_TRUE(v2ray) << "v2ray did not start";
  testing::TestRuntime t;
  {
    SCOPED_TRACE("plain");
    auto outbound = outbound_of(entry_of(v2ray->port(), "aes-128-gcm", ""));
    ASSERT_TRUE(outbound);
    // The datagram for the other echo is dropped: a plain session reaches
    // only the destination it was opened for. (This v2ray sends a datagram
    // on in pieces of 2048 bytes and loses echoes of exactly that size, so
    // a full chunk's datagram does not come back from it.)
    const auto got =
        udp_exchange(t, *outbound, one->port(), {{one->port(), 1}, {two->port(), 7}, {one->port(), 1400}}, 2);
    // The echo may answer the two in either order.
    const std::string from = " from " + std::to_string(one->port()) + "\n";
    EXPECT_TRUE(got == "1" + from + "1400" + from || got == "1400" + from + "1" + from)
        << got << v2ray->output() << one->output();
  }
  {
    SCOPED_TRACE("xudp");
    auto outbound = outbound_of(entry_of(v2ray->port(), "chacha20-poly1305", ", xudp: true"));
    ASSERT_TRUE(outbound);
    const auto got = udp_exchange(t, *outbound, one->port(), {{one->port(), 10}, {two->port(), 20}}, 2);
    // Both datagrams travel on the one session and come back. This v2ray
    // (its Mux.Cool before XUDP's per-datagram addresses) sends every one
    // to the session's first destination, which answers them all.
    const std::string first = " from " + std::to_string(one->port()) + "\n";
    EXPECT_TRUE(got == "10" + first + "20" + first || got == "20" + first + "10" + first) << got << v2ray->output();
    EXPECT_NE(one->output().find("received packet with 10 bytes"), std::string::npos) << one->output();
    EXPECT_NE(one->output().find("received packet with 20 bytes"), std::string::npos) << one->output();
  }
}

}  // namespace
}  // namespace vexa::tunnel::test::vmess_v2ray

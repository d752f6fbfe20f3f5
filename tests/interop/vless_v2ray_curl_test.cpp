// curl through vexa's mixed port, a `type: vless` entry, to v2ray's VLESS
// inbound (`decryption: none`, freedom out) and on to nginx, over each
// carrier v2ray offers: TCP, TLS, WebSocket with and without TLS, and
// HTTP/2 over TLS with one and three hosts; gRPC through the in-test gun
// bridge in front of v2ray's TCP inbound. Then UDP from a SOCKS5
// association to socat echoes: XUDP and plain through v2ray, packetaddr
// through the in-test VLESS server.
#include <gtest/gtest.h>

#include "inbound/inbound_fixture.hpp"
#include "interop/proxy_peers.hpp"
#include "proto/userid/userid.hpp"
#include "support/bytes.hpp"
#include "support/gun_bridge.hpp"
#include "support/nginx_peer.hpp"
#include "support/ports.hpp"
#include "support/tls_certs.hpp"
#include "support/v2ray_peer.hpp"
#include "support/vless_server.hpp"
#include "tunnel/tunnel_fixture.hpp"

namespace vexa::tunnel::test::vless_v2ray_curl {
namespace {

using testing::AppliedVexa;
using testing::byte_string;
using testing::loopback;
using testing::port_bytes;

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// v2ray 4.34 with one VLESS inbound (`decryption: none`) on a free port,
// its stream settings as given.
std::unique_ptr<testing::V2rayPeer> start_v2ray(const std::string& stream_settings) {
  return testing::V2rayPeer::start(
      "vless", std::string(R"({"clients":[{"id":")") + kUuid + R"("}],"decryption":"none"})", stream_settings);
}

std::string vless_document(std::uint16_t port, const std::string& keys) {
  return "proxies:\n  - {name: v, type: vless, server: 127.0.0.1, port: " + std::to_string(port) + ", uuid: " + kUuid +
         ", udp: true" + keys + "}\nrules:\n  - MATCH,v\n";
}

class VlessV2rayCurl : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!curl_path()) GTEST_SKIP() << "curl is not installed";
    if (!testing::find_program("v2ray")) GTEST_SKIP() << "v2ray is not installed";
    certs = testing::TestCerts::make();
    if (!certs) GTEST_SKIP() << "openssl is not installed";
    nginx = testing::NginxPeer::start();
    if (!nginx) GTEST_SKIP() << "nginx did not start";
    body = testing::patterned(8u << 20, 41);
    url = nginx->serve_file("big.bin", body);
  }

  std::string tls_settings() const { return testing::v2ray_tls_settings(*certs); }

  std::unique_ptr<testing::TestCerts> certs;
  std::unique_ptr<testing::NginxPeer> nginx;
  std::string body;
  std::string url;
  AppliedVexa vexa;
};

TEST_F(VlessV2rayCurl, DownloadsOverEveryCarrier) {
  struct Case {
    const char* name;
    std::string stream_settings;
    std::string keys;
  };
  const std::string skip = ", tls: true, skip-cert-verify: true";
  const Case cases[] = {
      {"tcp", R"({"network":"tcp"})", ""},
      {"tls", R"({"network":"tcp",)" + tls_settings() + "}", skip},
      {"ws", R"({"network":"ws","wsSettings":{"path":"/vl"}})", ", network: ws, ws-opts: {path: /vl}"},
      {"ws over tls", R"({"network":"ws","wsSettings":{"path":"/vl"},)" + tls_settings() + "}",
       ", network: ws, ws-opts: {path: /vl}" + skip},
      {"h2, one host", R"({"network":"http","httpSettings":{"host":["a.test"],"path":"/h2"},)" + tls_settings() + "}",
       ", network: h2, h2-opts: {host: [a.test], path: /h2}" + skip},
      {"h2, three hosts",
       R"({"network":"http","httpSettings":{"host":["a.test","b.test","c.test"],"path":"/h2"},)" + tls_settings() + "}",
       ", network: h2, h2-opts: {host: [a.test, b.test, c.test], path: /h2}" + skip},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v2ray = start_v2ray(c.stream_settings);
    ASSERT_TRUE(v2ray) << "v2ray did not start";
    const auto applied = vexa.apply(vless_document(v2ray->port(), c.keys));
    ASSERT_TRUE(applied.has_value()) << applied.error().message();
    for (int round = 0; round < 2; ++round) {
      const auto got = curl({"-S", "--noproxy", "", "--socks5-hostname", loopback(vexa.mixed_port()), url});
      EXPECT_EQ(got.status, 0) << got.err << "\n" << v2ray->output();
      EXPECT_TRUE(got.out == body) << got.out.size() << " of " << body.size() << " bytes";
    }
  }
}

// One association on the mixed port: a datagram to each echo in turn from
// the same client socket, so that both ride one UDP session. Which echo
// answered each ("a" the first, "b" the second), as its reply's source says.
std::string echo_both(AppliedVexa& vexa, std::uint16_t a, std::uint16_t b) {
  Client control(vexa.mixed_port());
  const auto associated = socks5_udp_associate(control);
  if (!associated) return associated.error();
  const std::uint16_t relay = *associated;
  const auto header = [](std::uint16_t port) { return byte_string({0, 0, 0, 1, 0x7F, 0, 0, 1}) + port_bytes(port); };
  inbound::test::UdpClient udp;
  std::string out;
  for (const std::uint16_t port : {a, b}) {
    const std::string payload = "to " + std::to_string(port);
    std::string got;
    for (int i = 0; i < 10 && got.empty(); ++i) {
      udp.send_to(relay, header(port) + payload);
      got = udp.receive();
    }
    out += port == a ? "to a " : "to b ";
    if (got == header(a) + payload) out += "from a; ";
    else if (got == header(b) + payload) out += "from b; ";
    else out += "got '" + got + "'; ";
  }
  return out;
}

// Both framings reach v2ray, and in both every datagram of the session
// goes to its first destination: the plain framing carries no address, and
// v2ray 4.34 takes the XUDP session (command 3, a New frame with the global
// id, then Keep frames naming the second echo) but its Mux.Cool server
// keeps the destination of the session's first frame, so the first echo
// answers the datagram meant for the second.
TEST_F(VlessV2rayCurl, UdpSessionsReachV2raysFirstDestination) {
  auto a = testing::UdpEcho::start();
  auto b = testing::UdpEcho::start();
  if (!a || !b) GTEST_SKIP() << "socat is not installed or did not answer";
  auto v2ray = start_v2ray(R"({"network":"tcp"})");
  ASSERT_TRUE(v2ray) << "v2ray did not start";
  for (const char* encoding : {"xudp", "''"}) {
    SCOPED_TRACE(encoding);
    ASSERT_TRUE(vexa.apply(vless_document(v2ray->port(), std::string(", packet-encoding: ") + encoding)).has_value());
    EXPECT_EQ(echo_both(vexa, a->port, b->port), "to a from a; to b from a; ") << v2ray->output();
  }
}

// v2ray 4.34 has no gRPC transport: the gun bridge takes the gRPC streams
// over TLS and hands their bytes to v2ray's TCP inbound.
TEST_F(VlessV2rayCurl, GrpcThroughTheGunBridge) {
  auto v2ray = start_v2ray(R"({"network":"tcp"})");
  ASSERT_TRUE(v2ray) << "v2ray did not start";
  auto bridge = testing::GunBridge::start(certs->cert(), certs->key(), v2ray->port());
  if (!bridge) GTEST_SKIP() << "node is not installed or the gun bridge did not start";
  ASSERT_TRUE(
      vexa.apply(vless_document(bridge->port(), ", network: grpc, tls: true, skip-cert-verify: true")).has_value());
  for (int round = 0; round < 2; ++round) {
    const auto got = curl({"-S", "--noproxy", "", "--socks5-hostname", loopback(vexa.mixed_port()), url});
    EXPECT_EQ(got.status, 0) << got.err << "\n" << v2ray->output();
    EXPECT_TRUE(got.out == body) << got.out.size() << " of " << body.size() << " bytes";
  }
  // Both downloads rode streams of one pooled connection.
  EXPECT_EQ(bridge->connections(), 1u);
  EXPECT_GE(bridge->streams().size(), 2u);
  for (const auto& head : bridge->streams()) EXPECT_EQ(head.path, "/GunService/Tun");
  EXPECT_TRUE(bridge->problems().empty()) << bridge->problems().front();
}

// packetaddr puts each datagram's address in front of it, so one session
// reaches both echoes and each answers from its own address.
TEST_F(VlessV2rayCurl, PacketAddrReachesBothEchoesOnOneSession) {
  auto a = testing::UdpEcho::start();
  auto b = testing::UdpEcho::start();
  if (!a || !b) GTEST_SKIP() << "socat is not installed or did not answer";
  const auto id = proto::userid::parse_uuid_text(kUuid);
  ASSERT_TRUE(id);
  testing::VlessServer server({.user_id = *id, .tls = false, .udp = testing::VlessUdpEncoding::PacketAddr});
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(vexa.apply(vless_document(server.port(), ", packet-encoding: packetaddr")).has_value());
  EXPECT_EQ(echo_both(vexa, a->port, b->port), "to a from a; to b from b; ");
  const auto sessions = server.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].command, 2);
  EXPECT_EQ(sessions[0].host, "127.0.0.1");
  EXPECT_TRUE(server.problems().empty()) << server.problems().front();
}

}  // namespace
}  // namespace vexa::tunnel::test::vless_v2ray_curl

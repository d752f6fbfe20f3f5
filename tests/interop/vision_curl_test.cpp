// curl through vexa's mixed port and a `type: vless` entry with the flow
// xtls-rprx-vision, on to nginx through the in-test VLESS server (the
// server half of Vision, written apart from the client): inner TLS 1.3
// goes direct both ways after its padded handshake, inner TLS 1.2 ends the
// framing, plain http ends it once the filter gives up; datagrams reach a
// socat echo over the same flow.
#include <gtest/gtest.h>

#include "inbound/inbound_fixture.hpp"
#include "interop/proxy_peers.hpp"
#include "support/bytes.hpp"
#include "support/ports.hpp"
#include "support/tls_certs.hpp"
#include "support/vless_server.hpp"

namespace vexa::tunnel::test::vision_curl {
namespace {

using testing::AppliedVexa;
using testing::patterned;

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr std::array<std::uint8_t, 16> kId{0xb8, 0x31, 0x38, 0x1d, 0x63, 0x24, 0x4d, 0x53,
                                           0xad, 0x4f, 0x8c, 0xda, 0x48, 0xb3, 0x08, 0x11};

class VisionCurl : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!curl_path()) GTEST_SKIP() << "curl is not installed";
    certs = testing::TestCerts::make();
    if (!certs) GTEST_SKIP() << "openssl is not available";
    // A TLS server of its own that speaks TLS 1.3 as well and serves files.
    tls_port = testing::free_tcp_port();
    nginx = testing::NginxPeer::start(
        {.tls = true,
         .http_servers = "  server {\n    listen 127.0.0.1:" + std::to_string(tls_port) +
                         " ssl;\n    ssl_protocols TLSv1.2 TLSv1.3;\n    ssl_certificate {prefix}/cert.pem;\n"
                         "    ssl_certificate_key {prefix}/key.pem;\n    location /files/ { root {prefix}; }\n  }\n"});
    if (!nginx || !testing::wait_for_tcp_port(tls_port, std::chrono::seconds(10)))
      GTEST_SKIP() << "nginx did not start";
    body = patterned(2u << 20, 5);
    nginx->publish("big.bin", body);
    server = std::make_unique<testing::VlessServer>(
        testing::VlessServerOptions{.user_id = kId, .cert_file = certs->cert(), .key_file = certs->key()});
    ASSERT_TRUE(server->ok());
  }

  std::string entry() const {
    return "proxies:\n  - {name: v, type: vless, server: 127.0.0.1, port: " + std::to_string(server->port()) +
           ", uuid: " + kUuid + ", tls: true, skip-cert-verify: true, flow: xtls-rprx-vision, udp: true}\n";
  }
  testing::CommandResult fetch(const std::string& url, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-S", "-k", "--noproxy",
                                  "",   "-x", "socks5h://" + testing::loopback(vexa.mixed_port())};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    return curl(std::move(args));
  }
  std::string https_url() const { return "https://127.0.0.1:" + std::to_string(tls_port) + "/files/big.bin"; }

  std::unique_ptr<testing::TestCerts> certs;
  std::uint16_t tls_port = 0;
  std::unique_ptr<testing::NginxPeer> nginx;
  std::unique_ptr<testing::VlessServer> server;
  std::string body;
  AppliedVexa vexa;
};

TEST_F(VisionCurl, HttpsOverInnerTlsDecidesTheMode) {
  ASSERT_TRUE(vexa.apply(entry() + "rules:\n  - MATCH,v\n").has_value());
  struct Row {
    const char* name;
    std::vector<std::string> curl_tls;
    const char* client_switch;
  };
  for (const Row& row :
       {Row{"inner TLS 1.3", {"--tlsv1.3"}, "direct"}, Row{"inner TLS 1.2", {"--tls-max", "1.2"}, "end"}}) {
    SCOPED_TRACE(row.name);
    const std::size_t before = server->sessions().size();
    // Two requests on one connection: the second goes out after the switch.
    std::vector<std::string> args = row.curl_tls;
    args.push_back(https_url());
    const auto got = fetch(https_url(), args);
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(got.out == body + body) << got.out.size() << " of " << 2 * body.size() << " bytes";
    const auto sessions = server->sessions();
    ASSERT_EQ(sessions.size(), before + 1);
    const testing::VlessSession& s = sessions.back();
    EXPECT_EQ(s.flow, "xtls-rprx-vision");
    ASSERT_FALSE(s.client_frames.empty());
    // The dial's own frame: the id, Continue, no content, padding only.
    EXPECT_TRUE(s.client_frames.front().user_id);
    EXPECT_EQ(s.client_frames.front().command, 0);
    EXPECT_EQ(s.client_frames.front().content, 0u);
    EXPECT_GE(s.client_frames.front().padding, 900u);
    for (std::size_t i = 1; i < s.client_frames.size(); ++i) EXPECT_FALSE(s.client_frames[i].user_id);
    EXPECT_EQ(s.client_switch, row.client_switch);
    EXPECT_EQ(s.server_switch, row.client_switch);
    if (std::string(row.client_switch) == "direct") {
      EXPECT_GT(s.raw_from_client, 0u);
      EXPECT_GT(s.raw_to_client, body.size() / 2);
    } else {
      EXPECT_EQ(s.raw_from_client, 0u);
      EXPECT_EQ(s.raw_to_client, 0u);
    }
  }
  EXPECT_TRUE(server->problems().empty()) << server->problems().front();
}

// The server's answer uses up the filter's packets: the client's second
// request on the same connection goes out with End.
TEST_F(VisionCurl, PlainHttpEndsTheFramingOnceTheFilterGivesUp) {
  ASSERT_TRUE(vexa.apply(entry() + "rules:\n  - MATCH,v\n").has_value());
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx->http_port()) + "/files/big.bin";
  const auto got = fetch(url, {url});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_TRUE(got.out == body + body) << got.out.size() << " of " << 2 * body.size() << " bytes";
  const auto sessions = server->sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_FALSE(sessions[0].filter_tls);
  EXPECT_EQ(sessions[0].client_switch, "end");
  EXPECT_EQ(sessions[0].server_switch, "end");
  EXPECT_TRUE(server->problems().empty()) << server->problems().front();
}

TEST_F(VisionCurl, DatagramsReachAnEcho) {
  auto echo = testing::UdpEcho::start();
  if (!echo) GTEST_SKIP() << "socat is not installed or did not answer";
  const std::uint16_t forward = testing::free_dual_loopback_port();
  ASSERT_TRUE(vexa.apply(entry() + "tunnels:\n  - udp,127.0.0.1:" + std::to_string(forward) +
                         ",127.0.0.1:" + std::to_string(echo->port) + ",v\nrules:\n  - MATCH,DIRECT\n")
                  .has_value());
  inbound::test::UdpClient udp;
  std::string got;
  for (int i = 0; i < 10 && got.empty(); ++i) {
    udp.send_to(forward, "via vision");
    got = udp.receive();
  }
  EXPECT_EQ(got, "via vision");
  const auto sessions = server->sessions();
  ASSERT_FALSE(sessions.empty());
  EXPECT_EQ(sessions[0].command, 2);
  EXPECT_TRUE(server->problems().empty()) << server->problems().front();
}

}  // namespace
}  // namespace vexa::tunnel::test::vision_curl

// UDP through a `type: ss` entry with `udp: true`: a SOCKS5 UDP ASSOCIATE
// on vexa's mixed port reaches a socat echo through shadowsocks-libev's
// `ss-server -u`, for each AEAD method it offers, and through the in-test
// server for the 2022 methods, natively and over UDP-over-TCP; the reply
// carries the echo as its source. A `tunnels` udp forward through the same
// entry reaches the echo too.
#include <gtest/gtest.h>

#include "inbound/inbound_fixture.hpp"
#include "interop/proxy_peers.hpp"
#include "interop/udp_associate.hpp"
#include "support/bytes.hpp"
#include "support/eventually.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/shadowsocks_server.hpp"

namespace vexa::tunnel::test::ss_udp_demo {
namespace {

using testing::AppliedVexa;
using testing::byte_string;
using testing::port_bytes;

TEST(SsUdpDemo, UdpAssociateOnTheMixedPortThroughSsServer) {
  const auto program = testing::find_program("ss-server");
  if (!program) GTEST_SKIP() << "shadowsocks-libev is not installed";
  auto echo = testing::UdpEcho::start();
  if (!echo) GTEST_SKIP() << "socat is not installed or did not answer";
  AppliedVexa vexa;
  for (const char* method : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
    SCOPED_TRACE(method);
    const std::uint16_t port = testing::free_dual_loopback_port();
    testing::ChildProcess peer(
        {*program, "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "pw", "-m", method, "-u"});
    const auto applied =
        vexa.apply("proxies:\n  - {name: s, type: ss, server: 127.0.0.1, port: " + std::to_string(port) +
                   ", cipher: " + method + ", password: pw, udp: true}\nrules:\n  - MATCH,s\n");
    ASSERT_TRUE(applied.has_value()) << applied.error().message();

    EXPECT_EQ(associate_and_echo(vexa, echo->port, "via ss"), "echo via ss");
    peer.stop();
  }
}

// A datagram to a `tunnels` udp forward on 127.0.0.1:`forward_port` and
// what comes back, empty when nothing does; a few tries, as above.
std::string echo_through_forward(std::uint16_t forward_port) {
  inbound::test::UdpClient udp;
  std::string got;
  for (int i = 0; i < 10 && got.empty(); ++i) {
    udp.send_to(forward_port, "via forward");
    got = udp.receive();
  }
  return got;
}

TEST(SsUdpDemo, TunnelsUdpForwardThroughSsServer) {
  const auto program = testing::find_program("ss-server");
  if (!program) GTEST_SKIP() << "shadowsocks-libev is not installed";
  auto echo = testing::UdpEcho::start();
  if (!echo) GTEST_SKIP() << "socat is not installed or did not answer";
  AppliedVexa vexa;
  const std::uint16_t port = testing::free_dual_loopback_port();
  testing::ChildProcess peer(
      {*program, "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "pw", "-m", "aes-128-gcm", "-u"});
  const std::uint16_t forward = testing::free_dual_loopback_port();
  const auto applied = vexa.apply("proxies:\n  - {name: s, type: ss, server: 127.0.0.1, port: " + std::to_string(port) +
                                  ", cipher: aes-128-gcm, password: pw, udp: true}\n" +
                                  "tunnels:\n  - udp,127.0.0.1:" + std::to_string(forward) +
                                  ",127.0.0.1:" + std::to_string(echo->port) + ",s\nrules:\n  - MATCH,DIRECT\n");
  ASSERT_TRUE(applied.has_value()) << applied.error().message();
  EXPECT_EQ(echo_through_forward(forward), "via forward");
  peer.stop();
}

TEST(SsUdpDemo, Ss2022NativeAndOverTcpThroughTheInTestServer) {
  auto echo = testing::UdpEcho::start();
  if (!echo) GTEST_SKIP() << "socat is not installed or did not answer";
  AppliedVexa vexa;
  struct Row {
    const char* method;
    const char* key;
    const char* uot;  // extra options
  };
  for (const Row& row : {
           Row{"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw==", ""},
           Row{"2022-blake3-aes-256-gcm", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", ""},
           Row{"2022-blake3-chacha20-poly1305", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", ""},
           Row{"2022-blake3-aes-256-gcm", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", ", udp-over-tcp: true"},
           Row{"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw==", ", udp-over-tcp: true, udp-over-tcp-version: 1"},
       }) {
    SCOPED_TRACE(std::string(row.method) + row.uot);
    testing::ShadowsocksServer server({.method = row.method, .password = row.key});
    const auto applied = vexa.apply(
        "proxies:\n  - {name: s, type: ss, server: 127.0.0.1, port: " + std::to_string(server.port()) +
        ", cipher: " + row.method + ", password: '" + row.key + "', udp: true" + row.uot + "}\nrules:\n  - MATCH,s\n");
    ASSERT_TRUE(applied.has_value()) << applied.error().message();
    EXPECT_EQ(associate_and_echo(vexa, echo->port, "via ss"), "echo via ss");
    EXPECT_TRUE(server.problems().empty()) << server.problems()[0];
    EXPECT_EQ(server.uot_packets().empty(), std::string_view(row.uot).empty());
  }
}

}  // namespace
}  // namespace vexa::tunnel::test::ss_udp_demo

// The VLESS outbound with the Vision flow against the scripted server: the
// request header with the flow's addons leads the first frame, the relay
// sees the socket once both directions copy raw, datagrams ride the
// stream, and an outer TLS 1.2 server is refused before anything is sent.
#include <gtest/gtest.h>

#include <string>

#include "outbound/packet_readiness.hpp"
#include "outbound/proxy_peer_support.hpp"
#include "outbound/vless/vless.hpp"
#include "proto/userid/userid.hpp"
#include "support/hex.hpp"
#include "support/test_runtime.hpp"
#include "tls/stream/peers.hpp"
#include "vision_peer.hpp"

namespace vexa::outbound::vless {
namespace {

using io::Task;
using vision::testing::Frame;
using vision::testing::PeerSide;
using vision::testing::VisionPeer;
using vexa::testing::hex;
using vexa::testing::TestRuntime;

// Each test runs a scripted TLS server on a local port, dials it through a real outbound and
// compares what both ends saw. The script reads the 44-byte request and the frames after it, while
// a coroutine on the shared runtime drives the client and folds its result into one outcome
// string. What the script captured is compared once the peer's block has closed. The last test
// ends at the handshake.
const proto::vless::UserId kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Builds the string from a begin and end pair, so zero bytes inside the data survive; a
// constructor from a C string would stop at the first 00.
std::string bin(const std::string& h) {
  const auto b = hex(h);
  return std::string(b.begin(), b.end());
}

class VlessVisionTest : public tls::stream::testing::PeerTest {
 protected:
  // The parts ask for the XUDP form on purpose: the datagram test can then show that the Vision
  // stream sends the plain UDP command instead. The TLS name is the loopback address, which the
  // test certificate must cover.
  VlessOutbound outbound_to(std::uint16_t port) {
    VlessParts parts{.id = kId,
                     .addons = proto::userid::encode_vision_addons(),
                     .tls = options::ServerTls{tls::stream::testing::config_trusting(certs_->ca()),
                                               tls::codec::ServerName(*base::IpAddr::parse("127.0.0.1"))},
                     .carrier = {},
                     .udp_form = UdpForm::Xudp,
                     .rand = std::make_shared<rt::SystemRand>(),
                     .vision = true};
    return VlessOutbound(test::base_to(AdapterType::Vless, rt_.runtime_ptr(), port), std::move(parts));
  }
  static Metadata md(constant::NetworkKind network) {
    Metadata m;
    m.destination_ip = base::IpAddr::v4(192, 0, 2, 1);
    m.destination_port = 443;
    m.network = network;
    return m;
  }

  TestRuntime rt_;
};

// The length byte 0x12 is 18: two bytes, 0a10, then the 16 bytes of the flow name. Together with
// version, id and an 8-byte IPv4 destination the request comes to 1 + 16 + 19 + 8 = 44 bytes, the
// count the scripts read.
const std::string kAddons = "12 0a10 78746c732d727072782d766973696f6e";
const std::string kIdHex = "0102030405060708090a0b0c0d0e0f10";

TEST_F(VlessVisionTest, TcpHeaderFirstFrameAndTheSocketOnceDirect) {
  std::string header;
  Frame first;
  std::string raw;
  {
    VisionPeer peer(*certs_, [&](PeerSide& s) {
      header = s.read(44);
      // The client below reads before it writes, so the header and this frame must go out without
      // payload; that is why the content is expected empty.
      first = s.read_frame(true);
      // An inner TLS 1.3 ServerHello with an allowed suite, then Direct.
      std::string hello(127, '\x55');
      // Record length 0x7a is 122, and with the 5-byte record header that fills the 127 bytes
      // exactly. Each replacement keeps the size, so the later offsets hold.
      hello.replace(0, 6, bin("160303007a02"));
      // Offset 43 is the session id length: 5 bytes of record header, 4 of handshake header, 2 of
      // version and 32 of random come before it. A 32-byte id then puts the cipher suite at 76.
      hello[43] = 32;
      hello.replace(76, 2, bin("1301"));
      hello.replace(110, 6, bin("002b00020304"));
      // The leading 0000 is the VLESS response, version 0 with no addons. The user id goes with
      // the first frame only.
      s.write(bin("0000") + PeerSide::frame(0, hello, 0, bin(kIdHex)) + PeerSide::frame(2, "", 0));
      (void)s.read_frame(false);
      raw = s.raw_read(4);
      s.raw_write("pong");
    });
    auto outbound = outbound_to(peer.port());
    // The closure is a temporary that the coroutine keeps using through its captures. It lives
    // until the full expression ends, and run returns the result inside that expression.
    const std::string outcome = rt_.run([&]() -> Task<std::string> {
      auto conn = co_await outbound.dial_context(md(constant::NetworkKind::Tcp));
      if (!conn) co_return conn.error()->message();
      // Taking in the ServerHello has to come before the record is written, since it is what tells
      // the client that the inner session is TLS 1.3.
      std::string got = co_await test::read_text(**conn, 127);
      // A complete application data record: 0x0400 is 1024, the number of bytes that follow the
      // header. The script takes it as one last frame, and the ping after it arrives raw.
      std::string record = bin("170303 0400") + std::string(0x400, 'r');
      if (!co_await stream::write_all(**conn, base::text_bytes(record))) co_return "write failed";
      if (!co_await stream::write_all(**conn, base::text_bytes("ping"))) co_return "write failed";
      got = co_await test::read_text(**conn, 4);
      // Both directions copy raw with nothing held: the relay may splice.
      co_return got + ((*conn)->kernel_stream() != nullptr ? " shown" : " hidden");
    }());
    EXPECT_EQ(outcome, "pong shown");
  }
  // After the addons come command 01 for TCP, port 0x01bb = 443, address type 01 and the four
  // bytes of 192.0.2.1.
  EXPECT_EQ(header, bin("00" + kIdHex + kAddons + "01 01bb 01 c0000201"));
  EXPECT_EQ(first.user_id, bin(kIdHex));
  EXPECT_EQ(first.command, 0);
  EXPECT_EQ(first.content, "");
  EXPECT_EQ(raw, "ping");
}

TEST_F(VlessVisionTest, UdpDatagramsRideTheStream) {
  std::string header;
  Frame datagram;
  {
    VisionPeer peer(*certs_, [&](PeerSide& s) {
      header = s.read(44);
      (void)s.read_frame(true);
      datagram = s.read_frame(false);
      // Inside a frame a datagram is a two-byte big-endian length and its payload, here 3 and
      // "abc". The reply names no sender, so the address the client reports is the session's
      // destination.
      s.write(bin("0000") + PeerSide::frame(0, bin("0003 616263"), 0, bin(kIdHex)));
      (void)s.ssl_error_at_end();
    });
    auto outbound = outbound_to(peer.port());
    const std::string outcome = rt_.run([&]() -> Task<std::string> {
      auto packets = co_await outbound.listen_packet_context(md(constant::NetworkKind::Udp));
      if (!packets) co_return packets.error()->message();
      base::Buffer hi = base::Buffer::from_bytes(base::Bytes(2, 'h'));
      const base::SocksAddr to = base::SocksAddr::parse("192.0.2.1:443");
      auto sent = co_await (*packets)->write_packet(std::move(hi), to);
      if (!sent) co_return "write: " + sent.error().message();
      auto got = co_await (*packets)->wait_read_packet();
      if (!got) co_return "read: " + got.error().message();
      (void)(*packets)->close();
      co_return std::string(got->first.data().begin(), got->first.data().end()) + "@" + got->second.to_string();
    }());
    EXPECT_EQ(outcome, "abc@192.0.2.1:443");
  }
  // UDP, not the session's XUDP: the Vision stream names the destination.
  EXPECT_EQ(header, bin("00" + kIdHex + kAddons + "02 01bb 01 c0000201"));
  EXPECT_EQ(datagram.content, bin("0002 6868"));
}

// The server answers only once both datagrams have come: until then the
// session's readiness wait holds.
TEST_F(VlessVisionTest, UdpReadinessWaitsForTheServersAnswer) {
  std::string datagrams;
  {
    VisionPeer peer(*certs_, [&](PeerSide& s) {
      (void)s.read(44);
      (void)s.read_frame(true);
      while (datagrams.size() < 10) datagrams += s.read_frame(false).content;
      s.write(bin("0000") + PeerSide::frame(0, bin("0003 616e73"), 0, bin(kIdHex)));
      (void)s.ssl_error_at_end();
    });
    auto outbound = outbound_to(peer.port());
    const std::string outcome = rt_.run([&]() -> Task<std::string> {
      auto packets = co_await outbound.listen_packet_context(md(constant::NetworkKind::Udp));
      if (!packets) co_return packets.error()->message();
      // The helper sends the two datagrams that the script waits for; nothing else in this test
      // writes.
      auto account = co_await test::readiness_account(**packets, base::SocksAddr::parse("192.0.2.1:443"));
      (void)(*packets)->close();
      co_return account;
    }());
    EXPECT_EQ(outcome, "waits; ready; none taken; ans@192.0.2.1:443; woken");
  }
  EXPECT_EQ(datagrams, bin("0003 6f6e65 0003 74776f"));
}

TEST_F(VlessVisionTest, OuterTls12FailsNamingTls13) {
  std::string got = "untouched";
  // The final true makes the peer a TLS 1.2 server.
  VisionPeer peer(
      *certs_, [&](PeerSide& s) { got = s.read(1); }, true);
  auto outbound = outbound_to(peer.port());
  const std::string outcome = rt_.run([&]() -> Task<std::string> {
    auto conn = co_await outbound.dial_context(md(constant::NetworkKind::Tcp));
    co_return conn ? "connected" : conn.error()->message();
  }());
  EXPECT_EQ(outcome, "127.0.0.1:" + std::to_string(peer.port()) +
                         " connect error: outer TLS is not TLS 1.3: XTLS Vision requires TLS 1.3");
}

}  // namespace
}  // namespace vexa::outbound::vless

// The ShadowsocksR outbound's dials and sessions against loopback peers:
// the wire bytes of origin over plain, the connection ids, and datagrams
// with the dummy cipher.
#include "outbound/ssr/ssr.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net/net_test_support.hpp"
#include "outbound/options/build_context_fixture.hpp"
#include "outbound/proxy_peer_support.hpp"
#include "proto/shadowsocks/evp_bytes_to_key.hpp"
#include "proto/shadowsocks/stream_cipher.hpp"
#include "support/counting_rand.hpp"
#include "support/loopback_server.hpp"
#include "support/test_runtime.hpp"

namespace vexa::outbound::ssr::outbound_test {
namespace {

namespace asio = boost::asio;
using base::Bytes;
using K = proto::shadowsocks::StreamCipherKind;
using vexa::testing::TestRuntime;

// Each test prepares settings from a small entry, then swaps in a base bound to the test runtime
// and a counting random source, so that the drawn bytes are known in advance. The outbound made
// from them dials or opens a packet session to a loopback peer, and the peer's view of the wire is
// compared byte by byte. The seed decides the IV and the connection ids, which is why the expected
// values are spelled out from it.
SsrSettings settings_for(TestRuntime& t, std::string cipher, std::uint16_t port, std::uint8_t seed) {
  const options::block_test::Context ctx("ssr");
  ShadowSocksROption option{.name = "a",
                            .server = "127.0.0.1",
                            .port = port,
                            .password = "p",
                            .cipher = std::move(cipher),
                            .obfs = "plain",
                            .protocol = "origin"};
  auto s = prepare_ssr(std::move(option), ctx.ctx, AdapterType::ShadowsocksR);
  EXPECT_TRUE(s.has_value());
  s->base = test::base_to(AdapterType::ShadowsocksR, t.runtime_ptr(), port);
  s->rand = std::make_shared<vexa::testing::CountingRand>(seed);
  return std::move(*s);
}

Metadata to_127_18080() {
  // Port 18080 is 0x46A0, so it shows up on the wire as the bytes 46 A0.
  Metadata md;
  md.destination_ip = base::IpAddr::v4(127, 0, 0, 1);
  md.destination_port = 18080;
  return md;
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// IV ‖ the stream cipher over the SOCKS5 address and the data; the
// server's IV and bytes decrypted on the way back.
TEST(ShadowsocksROutbound, OriginOverPlainIsIvThenTheCipheredAddressAndData) {
  TestRuntime t;
  const Bytes key = proto::shadowsocks::evp_bytes_to_key(base::text_bytes("p"), 16);
  const Bytes server_iv(16, 0xA5);
  Bytes reply = bytes_of("world");
  // The server encrypts under its own IV, which differs from the client's, so the reply decrypts
  // only if the client takes the IV from the stream.
  ASSERT_TRUE(proto::shadowsocks::encrypt_in_place(K::Aes128Ctr, key, server_iv, reply));
  test::Received received;
  vexa::testing::Server server([&](int fd) {
    // Waits for exactly the 16 IV bytes, the 7 address bytes and the 5 bytes of "hello" before
    // answering.
    received.add(vexa::testing::read_n(fd, 16 + 7 + 5));
    std::string answer(server_iv.begin(), server_iv.end());
    answer.append(reply.begin(), reply.end());
    vexa::testing::write_all(fd, answer);
    // Waiting for one more byte keeps the socket from closing right behind the answer.
    vexa::testing::read_n(fd, 1);
  });
  ShadowsocksROutbound outbound(settings_for(t, "aes-128-ctr", server.port(), 0x40));
  const std::string back = t.run([&]() -> io::Task<std::string> {
    auto conn = co_await outbound.dial_context(to_127_18080());
    // Failures come back as text, so the comparison with "world" below prints the reason.
    if (!conn) co_return conn.error()->message();
    if (auto sent = co_await stream::write_all(**conn, base::text_bytes("hello")); !sent) co_return "write failed";
    co_return co_await test::read_text(**conn, 5);
  }());
  EXPECT_EQ(back, "world");
  const std::string wire = received.get();
  ASSERT_EQ(wire.size(), 28u);
  Bytes iv(wire.begin(), wire.begin() + 16);
  Bytes want_iv(16);
  // With seed 0x40 the IV must be 40, 41 and so on up to 4F: the first 16 bytes the source gives,
  // so nothing may draw from it earlier in the dial.
  for (std::size_t i = 0; i < 16; ++i) want_iv[i] = static_cast<std::uint8_t>(0x40 + i);
  EXPECT_EQ(iv, want_iv);
  Bytes body(wire.begin() + 16, wire.end());
  // Counter mode XORs the data with a key stream, so encrypting a second time with the same key
  // and IV gives the plain bytes back.
  ASSERT_TRUE(proto::shadowsocks::encrypt_in_place(K::Aes128Ctr, key, iv, body));
  EXPECT_EQ(body, (Bytes{0x01, 0x7f, 0x00, 0x00, 0x01, 0x46, 0xa0, 'h', 'e', 'l', 'l', 'o'}));
}

TEST(ShadowsocksROutbound, ConnectionIdsCountUpFromADrawnStart) {
  TestRuntime t;
  // Port 1 needs no listener, as this test only asks for ids and never dials.
  ShadowsocksROutbound outbound(settings_for(t, "none", 1, 0));
  // Client id 00 01 02 03, then 04 05 06 07 read little-endian, 24 bits.
  const auto first = outbound.next_connection_ids();
  const auto second = outbound.next_connection_ids();
  EXPECT_EQ(first.first, (std::array<std::uint8_t, 4>{0, 1, 2, 3}));
  // The four bytes read as 0x07060504; the low 24 bits leave 0x060504, and the first id handed out
  // is already one past that start.
  EXPECT_EQ(first.second, 0x060504u + 1);
  // The client id is drawn once and kept, while the connection id moves on with each call.
  EXPECT_EQ(second.first, first.first);
  EXPECT_EQ(second.second, 0x060504u + 2);
}

// With the dummy cipher a datagram is the packet itself: the SOCKS5
// address and the payload, both ways.
TEST(ShadowsocksROutbound, DummyDatagramsArePlainPackets) {
  TestRuntime t;
  t.run([&]() -> io::Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto server = net::test::must(net::DefaultUdpListenFactory(ex).listen_udp(net::test::addr("127.0.0.1:0")));
    ShadowsocksROutbound outbound(settings_for(t, "none", server->local_addr()->port, 0));
    // Left empty on purpose: the destination goes with each write_packet, not with the session.
    Metadata any;
    auto session = co_await outbound.listen_packet_context(any);
    EXPECT_TRUE(session.has_value());
    // A gtest ASSERT returns with a plain return, which a coroutine does not allow, so the check
    // is an EXPECT followed by a co_return.
    if (!session) co_return;
    const auto dns = base::SocksAddr::from_ip(base::IpAddr::v4(127, 0, 0, 1), 53);
    auto ping = io::Buffer::with_size(4);
    std::memcpy(ping.free_bytes().data(), "ping", 4);
    // The copy fills free space only; the bytes count as data once extend has moved the end past
    // them.
    ping.extend(4);
    EXPECT_TRUE(co_await (*session)->write_packet(std::move(ping), dns));
    Bytes got(64);
    auto [n, from] = net::test::must(co_await server->read_from(got));
    got.resize(n);
    EXPECT_EQ(got, (Bytes{0x01, 0x7f, 0x00, 0x00, 0x01, 0x00, 0x35, 'p', 'i', 'n', 'g'}));
    Bytes answer = {0x01, 0x7f, 0x00, 0x00, 0x01, 0x00, 0x35, 'p', 'o', 'n', 'g'};
    // Sent to the address the ping came from, since the client's port was picked by the system.
    // The header inside the answer names the origin of the data, and that is what the session must
    // report.
    net::test::must(co_await server->write_to(answer, from));
    auto back = co_await (*session)->wait_read_packet();
    EXPECT_TRUE(back.has_value());
    if (!back) co_return;
    EXPECT_EQ(back->second.to_string(), "127.0.0.1:53");
    const auto data = back->first.data();
    EXPECT_EQ(std::string(data.begin(), data.end()), "pong");
  }());
}

}  // namespace
}  // namespace vexa::outbound::ssr::outbound_test

// The protocol's packet layer over the datagram cipher on loopback
// sockets: what the server receives for origin and a framed plugin, the
// server's packets read back, forged ones dropped while the read goes on,
// and the caller's buffer rules.
#include <gtest/gtest.h>

#include "net/net_test_support.hpp"
#include "outbound/ssr/protocol_conn.hpp"
#include "proto/shadowsocks/stream_cipher.hpp"
#include "proto/ssr/digest.hpp"
#include "proto/ssr/udp_cipher.hpp"
#include "support/counting_rand.hpp"
#include "support/test_runtime.hpp"

namespace vexa::outbound::ssr::packet_test {
namespace {

namespace asio = boost::asio;
using base::Bytes;
using K = proto::shadowsocks::StreamCipherKind;
using net::test::addr;
using net::test::must;
using vexa::testing::TestRuntime;

// The client side under test is a ProtocolPacketConn stacked on an SsrUdpConn, and the server is a
// bare loopback socket that the helpers drive by hand. Going out, a packet passes write_packet,
// and server_receives strips the IV and decrypts it so the bytes can be compared. Coming back,
// server_sends seals a handmade packet to the client's address and the connection reads it. Both
// directions rely on the one cipher kind and key fixed here, so a change to either reaches every
// helper.
constexpr K kKind = K::Aes128Ctr;
const Bytes kKey(16, 0x5A);
// A SOCKS5 address: type 1 for IPv4, the four address bytes, then the port with its high byte
// first, so 0, 53 is port 53 at 127.0.0.1.
const Bytes kDestination = {1, 127, 0, 0, 1, 0, 53};

// Keeps the server socket beside the connection because the tests speak for the server themselves;
// client_at is where its answers must be sent, since the client listens on a port the system
// picked.
struct Session {
  std::unique_ptr<ProtocolPacketConn> conn;
  net::SharedNetPacketConn server;
  base::SocketAddr client_at;
};

io::Task<Session> open_session(std::string_view protocol) {
  auto ex = co_await asio::this_coro::executor;
  net::DefaultUdpListenFactory factory(ex);
  net::SharedNetPacketConn client = must(factory.listen_udp(addr("127.0.0.1:0")));
  net::SharedNetPacketConn server = must(factory.listen_udp(addr("127.0.0.1:0")));
  auto rand = std::make_shared<vexa::testing::CountingRand>(0x10);
  auto udp = must(SsrUdpConn::create(client, *server->local_addr(), kKind, kKey, rand));
  // The parameter reads as user id 7 and user key x; the framing test below builds its expected
  // bytes from exactly these two values.
  proto::ssr::ProtocolBase base{.key = kKey, .param = "7:x"};
  auto plugin = proto::ssr::new_protocol(protocol, base, *rand);
  EXPECT_TRUE(plugin);
  // The client socket is asked for its address after create has been given it, so it must be
  // passed there as a copy and not moved.
  co_return Session{std::make_unique<ProtocolPacketConn>(std::move(udp), std::move(*plugin), rand), server,
                    *client->local_addr()};
}

// The packet inside the next datagram the server receives.
io::Task<Bytes> server_receives(net::NetPacketConn& server) {
  Bytes buf(SsrUdpConn::kDatagramSize);
  auto [n, from] = must(co_await server.read_from(buf));
  buf.resize(n);
  const std::size_t iv_len = proto::shadowsocks::stream_cipher_iv_len(kKind);
  // The datagram is the IV followed by the ciphertext, so decryption starts past the first iv_len
  // bytes. The 16 in the next statement is the same length for aes-128-ctr and has to change along
  // with kKind if the new cipher's IV differs.
  Bytes body(buf.begin() + static_cast<std::ptrdiff_t>(iv_len), buf.end());
  EXPECT_TRUE(proto::shadowsocks::decrypt_in_place(kKind, kKey, Bytes(buf.begin(), buf.begin() + 16), body));
  co_return body;
}

io::Task<> server_sends(Session& s, const Bytes& packet) {
  // The IV is a fixed 16 bytes of 0x33; the client reads it from the datagram, so it need not
  // match anything drawn on its side.
  const Bytes datagram = must(proto::ssr::seal_udp_datagram(kKind, kKey, Bytes(16, 0x33), packet));
  must(co_await s.server->write_to(datagram, s.client_at));
}

// What auth_aes128 puts behind a server packet: a MAC under the cipher key.
Bytes aes128_answer(Bytes packet) {
  const auto tag = proto::ssr::hmac_md5(kKey, packet);
  // Only the first four bytes of the MAC travel, and they cover the whole packet, address
  // included.
  packet.insert(packet.end(), tag.begin(), tag.begin() + 4);
  return packet;
}

Bytes with(Bytes a, std::string_view b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

base::Buffer buffer_of(std::string_view text) {
  base::Buffer buf = base::Buffer::with_size(64);
  buf.write(base::text_bytes(text)).value();
  return buf;
}

TEST(ProtocolPacketConn, ServerReceivesTheAddressPayloadAndFraming) {
  TestRuntime t;
  t.run([&]() -> io::Task<> {
    auto origin = co_await open_session("origin");
    EXPECT_TRUE(co_await origin.conn->write_packet(buffer_of("query"), base::SocksAddr::parse("127.0.0.1:53")));
    EXPECT_EQ(co_await server_receives(*origin.server), with(kDestination, "query"));

    auto aes = co_await open_session("auth_aes128_md5");
    EXPECT_TRUE(co_await aes.conn->write_packet(buffer_of("query"), base::SocksAddr::parse("127.0.0.1:53")));
    Bytes want = with(kDestination, "query");
    const Bytes uid = {7, 0, 0, 0};
    // User id 7 goes out as four bytes, low byte first. It has to be appended before the MAC is
    // computed, because the MAC covers address, payload and id together.
    want.insert(want.end(), uid.begin(), uid.end());
    const auto tag = proto::ssr::hmac_md5(proto::ssr::digest(true, base::text_bytes("x")), want);
    want.insert(want.end(), tag.begin(), tag.begin() + 4);
    EXPECT_EQ(co_await server_receives(*aes.server), want);
  }());
}

TEST(ProtocolPacketConn, ForgedPacketsAreDroppedAndTheReadGoesOn) {
  TestRuntime t;
  t.run([&]() -> io::Task<> {
    auto s = co_await open_session("auth_aes128_md5");
    Bytes forged = aes128_answer(with(kDestination, "forged"));
    forged[3] ^= 1;
    co_await server_sends(s, forged);
    const Bytes bad_address = aes128_answer(Bytes(3, 0x09));  // a MAC that holds, an address that does not
    co_await server_sends(s, bad_address);
    // The good packet is queued behind two bad ones, so the single read below has to pass over
    // both before it returns.
    co_await server_sends(s, aes128_answer(with(kDestination, "answer")));
    auto got = must(co_await s.conn->wait_read_packet());
    EXPECT_EQ(Bytes(got.first.data().begin(), got.first.data().end()), with(Bytes(), "answer"));
    EXPECT_EQ(got.second, base::SocksAddr::parse("127.0.0.1:53"));
  }());
}

TEST(ProtocolPacketConn, CallersBufferCutsOrRefuses) {
  TestRuntime t;
  t.run([&]() -> io::Task<> {
    auto s = co_await open_session("origin");
    co_await server_sends(s, with(kDestination, "answer"));
    base::Buffer small = base::Buffer::with_size(3);
    // A payload longer than the buffer is cut to its room and the read still succeeds: six bytes
    // into room for three leaves "ans".
    must(co_await s.conn->read_packet(small));
    EXPECT_EQ(Bytes(small.data().begin(), small.data().end()), with(Bytes(), "ans"));

    co_await server_sends(s, with(kDestination, "answer"));
    // The buffer was not emptied, so its three bytes are still taken and no room is left. That is
    // refused as an error, not answered with an empty read.
    auto refused = co_await s.conn->read_packet(small);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().message(), "short buffer");
    }
  }());
}

}  // namespace
}  // namespace vexa::outbound::ssr::packet_test

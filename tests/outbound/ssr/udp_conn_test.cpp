// The datagram cipher over real loopback sockets: what the server receives,
// what a client reads of the server's datagrams, and the ones it drops.
#include "outbound/ssr/udp_conn.hpp"

#include <gtest/gtest.h>

#include <string>

#include "net/net_test_support.hpp"
#include "proto/shadowsocks/stream_cipher.hpp"
#include "support/counting_rand.hpp"
#include "support/test_runtime.hpp"

namespace vexa::outbound::ssr::udp_test {
namespace {

namespace asio = boost::asio;
using base::Bytes;
using K = proto::shadowsocks::StreamCipherKind;
using net::test::addr;
using net::test::must;
using vexa::testing::TestRuntime;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The length follows the kind, so create accepts the key, and the tests can rebuild the same key
// for their own encrypting and decrypting.
Bytes key_for(K kind) { return Bytes(proto::shadowsocks::stream_cipher_key_len(kind), 0x5A); }

struct Sockets {
  std::unique_ptr<SsrUdpConn> conn;
  net::SharedNetPacketConn server;
  base::SocketAddr client_at;
};

// Port 0 lets the system pick free ports, so the real addresses are read back from the bound
// sockets. The test plays the server and needs client_at to address its datagrams.
io::Task<Sockets> open_sockets(K kind) {
  auto ex = co_await asio::this_coro::executor;
  net::DefaultUdpListenFactory factory(ex);
  net::SharedNetPacketConn client = must(factory.listen_udp(addr("127.0.0.1:0")));
  net::SharedNetPacketConn server = must(factory.listen_udp(addr("127.0.0.1:0")));
  const base::SocketAddr client_at = *client->local_addr();
  auto conn = SsrUdpConn::create(client, *server->local_addr(), kind, key_for(kind),
                                 std::make_shared<vexa::testing::CountingRand>(0x10));
  EXPECT_TRUE(conn);
  co_return Sockets{std::move(*conn), std::move(server), client_at};
}

io::Task<Bytes> server_receives(net::NetPacketConn& server) {
  Bytes buf(SsrUdpConn::kDatagramSize);
  auto [n, from] = must(co_await server.read_from(buf));
  buf.resize(n);
  co_return buf;
}

TEST(SsrUdpConn, EachDatagramIsAFreshIvAndThePacket) {
  TestRuntime t;
  for (K kind : {K::Aes256Cfb, K::Rc4Md5, K::ChaCha20Ietf, K::XChaCha20, K::Dummy}) {
    SCOPED_TRACE(std::string(proto::shadowsocks::stream_cipher_name(kind)));
    const std::size_t iv_len = proto::shadowsocks::stream_cipher_iv_len(kind);
    t.run([&]() -> io::Task<> {
      auto s = co_await open_sockets(kind);
      const Bytes packet = text("\x01\x7f\x00\x00\x01\x00\x35query");
      Bytes seen[2];
      for (auto& datagram : seen) {
        EXPECT_TRUE(co_await s.conn->send(packet));
        datagram = co_await server_receives(*s.server);
        // Nothing but the IV is added: for ChaCha20Ietf the datagram is 12 bytes longer than the
        // packet.
        EXPECT_EQ(datagram.size(), iv_len + packet.size());
        Bytes body(datagram.begin() + static_cast<std::ptrdiff_t>(iv_len), datagram.end());
        const Bytes iv(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(iv_len));
        // Decrypted from the start of the keystream with the datagram's own IV, so the second
        // datagram must not continue the first one's keystream.
        EXPECT_TRUE(proto::shadowsocks::decrypt_in_place(kind, key_for(kind), iv, body));
        EXPECT_EQ(body, packet);
      }
      // The same packet went out twice, so only a new IV can make the datagrams differ. Dummy has
      // no IV and its two are equal.
      if (iv_len > 0) {
        EXPECT_NE(seen[0], seen[1]);
      }
    }());
  }
}

// Only the server's datagrams that pass are read: a stranger's and a short
// one are dropped, and the read goes on to the next.
TEST(SsrUdpConn, ReadsTheServersDatagramsAndDropsTheRest) {
  TestRuntime t;
  t.run([&]() -> io::Task<> {
    auto s = co_await open_sockets(K::Aes128Ctr);
    auto ex = co_await asio::this_coro::executor;
    // Same IP as the server but another port, and later the same valid bytes, so only the full
    // source address can get its datagram dropped.
    auto stranger = must(net::DefaultUdpListenFactory(ex).listen_udp(addr("127.0.0.1:0")));
    const Bytes iv(16, 0x33);
    Bytes body = text("reply");
    EXPECT_TRUE(proto::shadowsocks::encrypt_in_place(K::Aes128Ctr, key_for(K::Aes128Ctr), iv, body));
    Bytes good = iv;
    good.insert(good.end(), body.begin(), body.end());
    must(co_await stranger->write_to(good, s.client_at));
    // One byte short of the 16-byte IV.
    must(co_await s.server->write_to(Bytes(15, 1), s.client_at));
    must(co_await s.server->write_to(good, s.client_at));
    must(co_await s.server->write_to(iv, s.client_at));
    auto first = co_await s.conn->receive();
    // The stranger's copy would decrypt to "reply" as well, so this check can't tell which
    // datagram was read. The next one can: had the stranger's been let through, the second read
    // would give "reply" again instead of an empty packet.
    EXPECT_TRUE(first && Bytes(first->data().begin(), first->data().end()) == text("reply"));
    // Exactly an IV: an empty packet, for the layer above to refuse.
    auto second = co_await s.conn->receive();
    EXPECT_TRUE(second && second->data().empty());
  }());
}

TEST(SsrUdpConn, DummyCarriesPacketsAsTheyAre) {
  TestRuntime t;
  t.run([&]() -> io::Task<> {
    auto s = co_await open_sockets(K::Dummy);
    EXPECT_TRUE(co_await s.conn->send(text("as is")));
    EXPECT_EQ(co_await server_receives(*s.server), text("as is"));
    // Without an IV the shortest valid datagram is zero bytes long, so this one is delivered as an
    // empty packet and not dropped as short.
    must(co_await s.server->write_to(Bytes{}, s.client_at));
    auto empty = co_await s.conn->receive();
    EXPECT_TRUE(empty && empty->data().empty());
  }());
}

TEST(SsrUdpConn, RefusesAKeyOfAnotherLength) {
  // The socket and the random source are null, so the key length has to be checked before either
  // is used.
  auto conn = SsrUdpConn::create(nullptr, addr("127.0.0.1:1"), K::Aes256Cfb, Bytes(16), nullptr);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "ssr udp cipher conn: 子密钥长度错误: 期望 32, 实际 16");
}

}  // namespace
}  // namespace vexa::outbound::ssr::udp_test

// The stream-cipher layer over a loopback TCP pair (what the server side
// receives and what it reads back), and its codec cut at every offset.
#include "outbound/ssr/stream_conn.hpp"

#include <gtest/gtest.h>

#include <string>

#include "net/net_test_support.hpp"
#include "proto/shadowsocks/stream_cipher.hpp"
#include "stream/stream_io.hpp"
#include "support/test_runtime.hpp"

namespace vexa::outbound::ssr::stream_test {
namespace {

using base::Bytes;
using K = proto::shadowsocks::StreamCipherKind;
using vexa::testing::TestRuntime;

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 29);
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes encrypted(K kind, const Bytes& key, const Bytes& iv, Bytes data) {
  EXPECT_TRUE(proto::shadowsocks::encrypt_in_place(kind, key, iv, data));
  return data;
}

// What arrives at the accepted end, `n` bytes of it.
io::Task<Bytes> receive(io::StreamConn& conn, std::size_t n) {
  Bytes got(n);
  auto read = co_await stream::read_full(conn, got);
  EXPECT_TRUE(read) << read.error().message();
  co_return got;
}

TEST(SsrStreamConn, IvLeavesWithTheFirstWriteAndTheKeystreamContinues) {
  TestRuntime t;
  const Bytes key = pattern(32, 1), iv = pattern(16, 2);
  t.run([&]() -> io::Task<> {
    auto pair = co_await net::test::connect_pair();
    auto conn = new_ssr_stream_conn(std::move(pair.dialled), K::Aes256Ctr, key, iv);
    EXPECT_TRUE(conn);
    auto first = co_await (*conn)->write(text("hello"));
    EXPECT_EQ(first.value_or(0), 5u);
    // Exactly IV ‖ 5 bytes so far.
    const Bytes head = co_await receive(*pair.accepted, 21);
    EXPECT_EQ(Bytes(head.begin(), head.begin() + 16), iv);
    auto second = co_await (*conn)->write(text("world"));
    EXPECT_EQ(second.value_or(0), 5u);
    // Zero-length writes send nothing once the IV is out.
    EXPECT_EQ((co_await (*conn)->write({})).value_or(9), 0u);
    const Bytes tail = co_await receive(*pair.accepted, 5);
    Bytes body(head.begin() + 16, head.end());
    body.insert(body.end(), tail.begin(), tail.end());
    EXPECT_EQ(body, encrypted(K::Aes256Ctr, key, iv, text("helloworld")));
  }());
}

TEST(SsrStreamConn, EmptyFirstWriteSendsTheIvAlone) {
  TestRuntime t;
  const Bytes key = pattern(16, 3), iv = pattern(16, 4);
  t.run([&]() -> io::Task<> {
    auto pair = co_await net::test::connect_pair();
    auto conn = new_ssr_stream_conn(std::move(pair.dialled), K::Aes128Cfb, key, iv);
    EXPECT_EQ((co_await (*conn)->write({})).value_or(9), 0u);
    EXPECT_EQ(co_await receive(*pair.accepted, 16), iv);
    EXPECT_TRUE(co_await (*conn)->write(text("abc")));
    EXPECT_EQ(co_await receive(*pair.accepted, 3), encrypted(K::Aes128Cfb, key, iv, text("abc")));
  }());
}

// The server's IV and data, for every kind, read back through the layer.
TEST(SsrStreamConn, ReadsThePeersIvThenDecrypts) {
  TestRuntime t;
  for (int code = 0; code <= static_cast<int>(K::Dummy); ++code) {
    const auto kind = static_cast<K>(code);
    SCOPED_TRACE(std::string(proto::shadowsocks::stream_cipher_name(kind)));
    const Bytes key = pattern(proto::shadowsocks::stream_cipher_key_len(kind), 5);
    const Bytes local_iv = pattern(proto::shadowsocks::stream_cipher_iv_len(kind), 6);
    const Bytes peer_iv = pattern(proto::shadowsocks::stream_cipher_iv_len(kind), 7);
    const Bytes plain = pattern(3000, 8);
    Bytes wire = peer_iv;
    const Bytes body = encrypted(kind, key, peer_iv, plain);
    wire.insert(wire.end(), body.begin(), body.end());
    t.run([&]() -> io::Task<> {
      auto pair = co_await net::test::connect_pair();
      auto conn = new_ssr_stream_conn(std::move(pair.dialled), kind, key, local_iv);
      EXPECT_TRUE(co_await stream::write_all(*pair.accepted, wire));
      EXPECT_EQ(co_await receive(**conn, plain.size()), plain);
    }());
  }
}

TEST(SsrStreamConn, RefusalsAndEnds) {
  TestRuntime t;
  // An IV of the wrong length is refused before anything is built.
  const auto wrong_iv = new_ssr_stream_conn(nullptr, K::ChaCha20Ietf, Bytes(32), Bytes(16));
  ASSERT_FALSE(wrong_iv);
  EXPECT_EQ(wrong_iv.error().message(), "ssr stream conn: nonce 长度错误: 期望 12, 实际 16");
  EXPECT_FALSE(new_ssr_stream_conn(nullptr, K::Dummy, Bytes(16), Bytes(1)));

  t.run([&]() -> io::Task<> {
    // A key of another length fails the first write, sends nothing, and
    // every later write fails the same way.
    auto pair = co_await net::test::connect_pair();
    auto conn = new_ssr_stream_conn(std::move(pair.dialled), K::Aes256Cfb, Bytes(16), Bytes(16));
    for (int i = 0; i < 2; ++i) {
      auto sent = co_await (*conn)->write(text("x"));
      EXPECT_FALSE(sent);
      EXPECT_EQ(sent ? "" : sent.error().message(), "ssr stream conn: 子密钥长度错误: 期望 32, 实际 16");
    }
    pair.accepted.reset();
    Bytes one(1);
    EXPECT_FALSE(co_await stream::read_full(**conn, one));
  }());

  t.run([&]() -> io::Task<> {
    // The peer ends inside its IV: EOF.
    auto pair = co_await net::test::connect_pair();
    auto conn = new_ssr_stream_conn(std::move(pair.dialled), K::Aes128Ctr, Bytes(16), Bytes(16));
    EXPECT_TRUE(co_await stream::write_all(*pair.accepted, Bytes(7, 1)));
    pair.accepted.reset();
    Bytes out(4);
    auto read = co_await (*conn)->read(out);
    EXPECT_FALSE(read);
    EXPECT_TRUE(!read && read.error().is(base::BaseError::Kind::Eof));
  }());
}

TEST(SsrStreamConn, DummyPassesBytesUnchanged) {
  TestRuntime t;
  t.run([&]() -> io::Task<> {
    auto pair = co_await net::test::connect_pair();
    auto conn = new_ssr_stream_conn(std::move(pair.dialled), K::Dummy, Bytes(16), {});
    EXPECT_EQ((co_await (*conn)->write({})).value_or(9), 0u);
    EXPECT_TRUE(co_await stream::write_all(**conn, text("plain")));
    EXPECT_EQ(co_await receive(*pair.accepted, 5), text("plain"));
    EXPECT_TRUE(co_await stream::write_all(*pair.accepted, text("back")));
    EXPECT_EQ(co_await receive(**conn, 4), text("back"));
  }());
}

// The codec fed the server's bytes in two reads cut at every offset, the
// IV's inside included, as the framed stream hands them over.
TEST(SsrStreamCodec, OpensAnyCut) {
  const Bytes key = pattern(32, 9), iv = pattern(8, 10);
  const Bytes plain = pattern(40, 11);
  Bytes wire = iv;
  const Bytes body = encrypted(K::ChaCha20, key, iv, plain);
  wire.insert(wire.end(), body.begin(), body.end());
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    auto codec = proto::ssr::StreamCipherCodec::create(K::ChaCha20, key, Bytes(8));
    ASSERT_TRUE(codec);
    Bytes buf = wire;
    Bytes out;
    std::size_t at = 0;
    for (std::size_t end : {cut, wire.size()}) {
      while (at < end) {
        auto opened = codec->open(base::ByteSpan(buf).subspan(at, end - at));
        ASSERT_TRUE(opened);
        if (opened->frame_len == 0) break;
        const auto* p = buf.data() + at + opened->payload_offset;
        out.insert(out.end(), p, p + opened->payload_len);
        at += opened->frame_len;
      }
    }
    EXPECT_EQ(out, plain) << cut;
  }
}

}  // namespace
}  // namespace vexa::outbound::ssr::stream_test

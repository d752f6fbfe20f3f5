// The Shadowsocks outbound's streams against a recording loopback server
// and scripted server bytes: the first flight as the server receives it
// (salt from the seeded random source, expected bytes from EVP), the chunk
// split of a long write, the 2022 request and response, and the stream's
// ends and failures.
#include "outbound/ss/ss.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "outbound/proxy_peer_support.hpp"
#include "proto/shadowsocks/codec_drive.hpp"
#include "stream/stream_io.hpp"
#include "support/counting_rand.hpp"
#include "support/hex.hpp"
#include "support/inert_stream_conn.hpp"

namespace vexa::outbound::ss::stream_test {
namespace {

namespace sscodec = proto::shadowsocks;
using sscodec::AeadKind;
using sscodec::test::be16;
using sscodec::test::bytes_of;
using sscodec::test::joined;
using sscodec::test::OracleWriter;
using vexa::testing::read_n;
using vexa::testing::Server;
using vexa::testing::TestRuntime;
using vexa::testing::write_all;

using SeededRand = vexa::testing::CountingRand;

// A constant clock makes the time field of a 2022 request predictable; The2022RequestAndResponse
// expects these same seconds as eight big-endian bytes.
class FixedClock final : public base::WallClock {
 public:
  std::int64_t unix_time_now() const override { return 0x01020304; }
  std::int64_t unix_time_micros() const override { return 0x01020304ll * 1000000; }
};

std::string text_of(const base::Bytes& b) { return std::string(b.begin(), b.end()); }
base::Bytes bytes(const std::string& s) { return base::Bytes(s.begin(), s.end()); }

Metadata to_127_18080() {
  Metadata md;
  md.destination_ip = base::IpAddr::v4(127, 0, 0, 1);
  md.destination_port = 18080;
  return md;
}

// The default seed is the one the tests give their own SeededRand to work out the connection's
// salt, so the two have to change together. The codec's later draws, such as the 2022 padding,
// continue the same sequence.
SsCodecSource source_for(std::string_view method, std::string_view password, std::uint8_t seed = 0x40) {
  auto keys = sscodec::method_keys(method, password);
  EXPECT_TRUE(keys.has_value());
  return SsCodecSource{*keys, std::make_shared<SeededRand>(seed), std::make_shared<FixedClock>()};
}

// The closing false turns UDP-over-TCP off.
ShadowsocksOutbound outbound_to(TestRuntime& t, std::uint16_t port, SsCodecSource source) {
  return ShadowsocksOutbound(test::base_to(AdapterType::Shadowsocks, t.runtime_ptr(), port), std::move(source), false);
}

// Dials 127.0.0.1:18080 and writes each of `writes` in turn; then reads
// `reply` bytes: "ok <reply>" or the first error's text.
std::string dial_write_read(TestRuntime& t, OutboundAdapter& outbound, std::vector<std::string> writes,
                            std::size_t reply) {
  // The lambda captures by reference and its coroutine uses those captures after each suspension.
  // That holds because run returns only with the finished string, while the lambda and the
  // arguments are still alive.
  return t.run([&]() -> io::Task<std::string> {
    auto conn = co_await outbound.dial_context(to_127_18080());
    if (!conn) co_return conn.error()->message();
    for (const auto& w : writes) {
      auto sent = co_await stream::write_all(**conn, base::text_bytes(w));
      if (!sent) co_return "write: " + sent.error().message();
    }
    if (reply == 0) co_return "ok";
    // A failed read lands behind the prefix too, so the expected texts look like "ok read: EOF"; a
    // failed dial or write comes back without "ok".
    co_return "ok " + co_await test::read_text(**conn, reply);
  }());
}

TEST(SsOutboundStream, FirstFlightAndALongWriteAsTheServerReceivesThem) {
  for (const std::string_view method : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
    SCOPED_TRACE(method);
    const std::size_t key_len = sscodec::aead_key_len(sscodec::aead_kind_from_method(method));
    // Salt (as long as the key), sealed length with its tag, address, "GET", tag: 60 bytes for
    // aes-128-gcm and 76 for the two methods with 32-byte keys.
    const std::size_t first = key_len + 18 + 7 + 3 + 16;
    // A classic chunk carries at most 0x3fff = 16383 bytes, so 16384 bytes become one full chunk
    // and one of a single byte, each with its own sealed length and tag: 16452 bytes on the wire.
    const std::size_t second = 18 + 16383 + 16 + 18 + 1 + 16;
    test::Received received;
    Server server([&](int fd) {
      received.add(read_n(fd, first + second));
      read_n(fd, 1);
    });
    TestRuntime t(1);
    auto outbound = outbound_to(t, server.port(), source_for(method, "pw"));
    EXPECT_EQ(dial_write_read(t, outbound, {"GET", std::string(16384, 'z')}, 0), "ok");
    // The client's write can finish before the server thread has read everything, so the test
    // polls, for about two seconds at most, instead of comparing at once.
    for (int i = 0; i < 100 && received.get().size() < first + second; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));

    // The salt is the seeded source's first bytes.
    base::Bytes salt(key_len);
    SeededRand(0x40).fill_bytes(salt);
    const auto master = sscodec::master_key(method, "pw");
    // One writer serves the whole connection because the nonce counts on from chunk to chunk. Each
    // chunk takes two, one for the length and one for the payload: the head uses 0 and 1, the long
    // write 2 to 5.
    OracleWriter peer{sscodec::aead_kind_from_method(method),
                      sscodec::test::evp_classic_subkey(*master, salt, key_len)};
    const auto head = peer.chunk(joined({testing::hex("01 7f000001 46a0"), bytes_of("GET")}));
    // The order inside the braces matters: a braced list is evaluated from left to right, so the
    // full chunk gets the lower nonces.
    const auto split = joined({peer.chunk(base::Bytes(16383, 'z')), peer.chunk(bytes_of("z"))});
    EXPECT_TRUE(received.get() == text_of(joined({salt, head, split}))) << received.get().size() << " bytes";
  }
}

// A server that answers with `reply` once it has read `request` bytes,
// then ends the stream.
Server answering(std::size_t request, std::string reply, test::Received* received = nullptr) {
  // The handler owns its copy of the reply since it runs after this function has returned.
  // `received` is only a pointer, so the caller must declare its target before the server, to be
  // destroyed after it.
  return Server([request, reply = std::move(reply), received](int fd) {
    // `request` has to be exact: a larger number would leave the server waiting for bytes that
    // never come, and the reply would not be sent.
    const std::string got = read_n(fd, request);
    if (received) received->add(got);
    write_all(fd, reply);
  });
}

TEST(SsOutboundStream, ClassicRepliesAndTheirFailures) {
  const base::Bytes server_salt(32, 0x77);
  const auto master = sscodec::master_key("chacha20-ietf-poly1305", "pw");
  // Each case is a new connection whose nonces start at 0, so each needs a writer of its own.
  const auto writer = [&] {
    return OracleWriter{AeadKind::ChaCha20Poly1305, sscodec::test::evp_classic_subkey(*master, server_salt, 32)};
  };
  struct Case {
    std::string what;
    base::Bytes reply;
    std::size_t read;
    std::string want;
  };
  auto w1 = writer();
  auto w2 = writer();
  auto bad = writer().chunk(bytes_of("pong"));
  // The sealed length takes the chunk's first 18 bytes, so index 20 is the third payload byte. The
  // length still opens, and the failure comes from the payload's tag.
  bad[20] ^= 1;
  auto w3 = writer();
  // The reads ask for 4 bytes in all cases. In the second, "po" arrives but the stream ends before
  // the rest, and the result is the error alone. In the last, a length of 0 is sealed with no
  // payload behind it, and the read must fail at the length itself.
  const Case cases[] = {
      {"a reply in two chunks", joined({server_salt, w1.chunk(bytes_of("po")), w1.chunk(bytes_of("ng"))}), 4,
       "ok pong"},
      {"the end after a chunk", joined({server_salt, w2.chunk(bytes_of("po"))}), 4, "ok read: EOF"},
      {"a bad tag", joined({server_salt, bad}), 4, "ok read: ss aead conn: AEAD seal/open 失败"},
      {"an empty chunk", joined({server_salt, w3.seal(be16(0))}), 4, "ok read: ss aead conn: 非法的零长度块"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The request for "ping" is 32 + 18 + 7 + 4 + 16 = 77 bytes.
    auto server = answering(32 + 18 + 7 + 4 + 16, text_of(c.reply));
    TestRuntime t(1);
    auto outbound = outbound_to(t, server.port(), source_for("chacha20-ietf-poly1305", "pw"));
    EXPECT_EQ(dial_write_read(t, outbound, {"ping"}, c.read), c.want);
  }
}

// Serves fixed bytes in reads cut where asked, then ends as a socket does.
class ScriptedServer final : public vexa::testing::InertStreamConn {
 public:
  // `zero_at_end`: the end is a read of 0, as an in-memory pair gives it.
  explicit ScriptedServer(base::Bytes bytes, std::size_t most = SIZE_MAX, bool zero_at_end = false)
      : bytes_(std::move(bytes)), most_(most), zero_at_end_(zero_at_end) {}
  io::Task<base::Result<std::size_t>> read(base::ByteSpan out) override {
    // Checked before the copy, so the end repeats on each later read, either as an EOF error or as
    // a count of 0 with no error.
    if (at_ == bytes_.size()) {
      if (zero_at_end_) co_return std::size_t{0};
      co_return base::fail(base::BaseError::eof());
    }
    // The smallest of the caller's space, what is left and the cap, so `at_` can reach the size of
    // `bytes_` but not pass it.
    const std::size_t n = std::min({out.size(), bytes_.size() - at_, most_});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
    at_ += n;
    co_return n;
  }
  io::Task<base::Result<>> read_buffer(base::Buffer& buf) override {
    auto n = co_await read(buf.free_bytes());
    if (!n) co_return base::fail(std::move(n.error()));
    // Only the bytes just read are added; at an end given as 0 the buffer stays as it was and the
    // call still succeeds.
    buf.extend(*n);
    co_return base::Result<>{};
  }
  // Takes whatever is written and drops it: the tests built on this class look only at the reading
  // side.
  io::Task<base::Result<std::size_t>> write(base::ConstByteSpan in) override { co_return in.size(); }

 private:
  base::Bytes bytes_;
  std::size_t most_;  // bytes one read gives at most
  bool zero_at_end_;
  std::size_t at_ = 0;
};

TEST(SsOutboundStream, ACutAnywhereInsideSaltLengthOrPayloadIsEof) {
  const base::Bytes server_salt(16, 0x21);
  const auto master = sscodec::master_key("aes-128-gcm", "pw");
  OracleWriter w{AeadKind::Aes128Gcm, sscodec::test::evp_classic_subkey(*master, server_salt, 16)};
  // 16 bytes of salt, 18 of sealed length, 5 of payload and a 16-byte tag: 55 in all. The cuts run
  // from 0 to 54, so the complete message is not among them.
  const base::Bytes wire = joined({server_salt, w.chunk(bytes_of("abcde"))});
  TestRuntime t(1);
  for (std::size_t cut = 0; cut < wire.size(); ++cut) {
    // Made anew for each cut because the codec carries the state of one connection. Its own salt
    // and the empty target do not matter here, as nothing is written.
    auto codec =
        sscodec::AeadChunkCodec::create(*sscodec::method_keys("aes-128-gcm", "pw"), base::Bytes(16), base::Bytes{});
    ASSERT_TRUE(codec.has_value());
    AeadStream s(
        std::make_unique<ScriptedServer>(base::Bytes(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(cut))),
        std::move(*codec));
    EXPECT_EQ(t.run(test::read_text(s, 5)), "read: EOF") << cut;
  }
  // An end read as 0 is the stream's clean end only between frames: after
  // the salt, but not after a length whose payload is still to come.
  for (std::size_t cut = 0; cut < wire.size(); ++cut) {
    auto codec =
        sscodec::AeadChunkCodec::create(*sscodec::method_keys("aes-128-gcm", "pw"), base::Bytes(16), base::Bytes{});
    ASSERT_TRUE(codec.has_value());
    AeadStream s(std::make_unique<ScriptedServer>(
                     base::Bytes(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(cut)), SIZE_MAX, true),
                 std::move(*codec));
    // One plain read instead of read_text, so that a count of 0 can be told apart from an error.
    const std::string got = t.run([&]() -> io::Task<std::string> {
      std::array<std::uint8_t, 5> buf{};
      auto n = co_await s.read(buf);
      co_return n ? std::to_string(*n) : n.error().message();
    }());
    // Cut 0 ends before the salt has begun and cut 16 right after it, so both are clean. Cut 34
    // falls after the complete sealed length, but five bytes are then owed, so the end is an
    // error, as it is inside any field.
    EXPECT_EQ(got, cut == 0 || cut == 16 ? "0" : "EOF") << cut;
  }
}

TEST(SsOutboundStream, A2022ChunkLongerThanTheReadBufferArrivesWhole) {
  constexpr std::string_view kMethod = "2022-blake3-aes-128-gcm";
  const std::string psk = "AAECAwQFBgcICQoLDA0ODw==";
  const base::Bytes request_salt(16, 0x01);
  const base::Bytes server_salt(16, 0x02);
  base::Bytes key(16);
  sscodec::session_subkey_2022(*sscodec::master_key(kMethod, psk), server_salt, key);
  OracleWriter w{AeadKind::Aes128Gcm, key};
  // The header echoes the request's salt and gives 0 as the length of the first payload. That
  // payload is still sealed, as the bare tag from w.seal({}) in `wire`; it uses up nonce 1, so the
  // long chunk starts at nonce 2.
  const auto header = w.seal(joined({{1}, base::Bytes(8, 0), request_salt, be16(0)}));
  // 65535 is the largest length that two bytes can hold.
  base::Bytes big(65535);
  // The value wraps after 255, so the pattern repeats every 256 bytes. A lost or doubled read of
  // 1000 bytes shifts it by 232 and shows up in the comparison.
  std::iota(big.begin(), big.end(), std::uint8_t{0});
  const base::Bytes wire = joined({server_salt, header, w.seal({}), w.chunk(big), w.chunk(bytes_of("end"))});
  auto codec = sscodec::Ss2022Codec::create(*sscodec::method_keys(kMethod, psk), request_salt,
                                            testing::hex("01 7f000001 0050"), 0, 1);
  ASSERT_TRUE(codec.has_value());
  // Reads of 1000 bytes at most: the long chunk arrives over many reads.
  Ss2022Stream s(std::make_unique<ScriptedServer>(wire, 1000), std::move(*codec));
  TestRuntime t(1);
  EXPECT_TRUE(t.run(test::read_text(s, 65535)) == text_of(big));
  EXPECT_EQ(t.run(test::read_text(s, 3)), "end");
  // The same stream has now given up all its frames, so the end falls between two of them and
  // read_text reports it as EOF.
  EXPECT_EQ(t.run(test::read_text(s, 1)), "read: EOF");
}

TEST(SsOutboundStream, The2022RequestAndResponse) {
  constexpr std::string_view kMethod = "2022-blake3-aes-256-gcm";
  const std::string psk = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  base::Bytes salt(32);
  SeededRand(0x40).fill_bytes(salt);
  // The padding length is drawn after the salt: 1 + (next byte % 900).
  const std::size_t padding = 1 + (0x40 + 32) % 900;
  // Both directions use the same derivation from the PSK and differ only in the salt: the client's
  // for the request, the server's for the reply.
  const auto key_of = [&](base::ConstByteSpan s) {
    base::Bytes out(32);
    sscodec::session_subkey_2022(*sscodec::master_key(kMethod, psk), s, out);
    return out;
  };
  // Salt, fixed header (11 bytes and a tag), address, padding length, 97 bytes of padding, "hello"
  // and a tag: 186 bytes.
  const std::size_t request = 32 + 27 + 7 + 2 + padding + 5 + 16;
  const base::Bytes server_salt(32, 0x99);
  const auto reply = [&](std::uint8_t type, base::Bytes echo) {
    OracleWriter w{AeadKind::Aes256Gcm, key_of(server_salt)};
    // be16(2) announces "hi", which follows sealed on its own with no length chunk; only from "!"
    // on does each payload get a sealed length in front.
    const auto header = w.seal(joined({{type}, base::Bytes(8, 0), echo, be16(2)}));
    return text_of(joined({server_salt, header, w.seal(bytes_of("hi")), w.chunk(bytes_of("!"))}));
  };
  base::Bytes wrong = salt;
  // Only the last byte differs, so a comparison that stopped early would let this salt through.
  wrong[31] ^= 1;
  struct Case {
    std::string what;
    std::string reply;
    std::string want;
  };
  const Case cases[] = {
      {"a response", reply(1, salt), "ok hi!"},
      {"type 0", reply(0, salt), "ok read: ss2022: 响应头类型应为 1，得 0"},
      {"another salt echoed", reply(1, wrong), "ok read: ss2022: 响应回显 request-salt 与本连接 salt 不一致"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::Received received;
    auto server = answering(request, c.reply, &received);
    TestRuntime t(1);
    auto outbound = outbound_to(t, server.port(), source_for(kMethod, psk));
    EXPECT_EQ(dial_write_read(t, outbound, {"hello"}, 3), c.want);

    // The request can be checked in the failing cases too: the server records it before it
    // replies, and the client finds the fault only when it reads.
    const base::Bytes got = bytes(received.get());
    ASSERT_EQ(got.size(), request);
    EXPECT_TRUE(std::equal(salt.begin(), salt.end(), got.begin()));
    const auto key = key_of(salt);
    // The fixed header is sealed under nonce 0 and sits right behind the salt, 11 bytes of
    // plaintext and a 16-byte tag.
    const auto fixed = sscodec::test::evp_open(AeadKind::Aes256Gcm, key, sscodec::test::nonce_at(0),
                                               base::ConstByteSpan(got).subspan(32, 27));
    ASSERT_TRUE(fixed.has_value());
    // Type 0 marks a request, the clock's seconds follow, and the last two bytes give the
    // plaintext length of the variable header: 7 + 2 + 97 + 5 = 111.
    EXPECT_EQ(*fixed, joined({{0}, testing::hex("0000000001020304"), be16(7 + 2 + padding + 5)}));
    // Offset 59 is 32 + 27, the end of the fixed header. The rest is a single box under nonce 1,
    // so the first payload travels inside the header and has no chunk of its own.
    const auto var = sscodec::test::evp_open(AeadKind::Aes256Gcm, key, sscodec::test::nonce_at(1),
                                             base::ConstByteSpan(got).subspan(59));
    ASSERT_TRUE(var.has_value());
    EXPECT_EQ(*var,
              joined({testing::hex("01 7f000001 46a0"), be16(padding), base::Bytes(padding, 0), bytes_of("hello")}));
  }
}

TEST(SsOutboundStream, AnEmptyFirstWriteSendsTheOpeningAndLaterOnesNothing) {
  struct Case {
    std::string method;
    std::string password;
    std::size_t opening;
  };
  const Case cases[] = {
      {"aes-128-gcm", "pw", 16 + 18 + 7 + 16},
      // Salt, fixed header, address, padding length, 1 + 0x50 % 900 zero
      // bytes (the draw after the salt's 16), tag.
      {"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw==", 16 + 27 + 7 + 2 + 81 + 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    test::Received received;
    // The opening and then one chunk with a single byte of payload, 18 + 1 + 16 = 35 bytes.
    const std::size_t total = c.opening + 18 + 1 + 16;
    Server server([&](int fd) {
      received.add(read_n(fd, total));
      read_n(fd, 1);
    });
    TestRuntime t(1);
    auto outbound = outbound_to(t, server.port(), source_for(c.method, c.password));
    const std::string got = t.run([&]() -> io::Task<std::string> {
      auto conn = co_await outbound.dial_context(to_127_18080());
      if (!conn) co_return conn.error()->message();
      std::string out;
      for (const std::string_view w : {"", "", "x"}) {
        // write is called directly so that each call's count can be seen. The first returns 0
        // although it sends the opening: the count covers the caller's bytes, not those on the
        // wire.
        auto n = co_await (*conn)->write(base::text_bytes(w));
        out += n ? std::to_string(*n) + ";" : n.error().message() + ";";
      }
      co_return out;
    }());
    EXPECT_EQ(got, "0;0;1;");
    for (int i = 0; i < 100 && received.get().size() < total; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const base::Bytes wire = bytes(received.get());
    ASSERT_EQ(wire.size(), total);
    // The last bytes are the chunk of "x" under the nonces after the
    // opening: no empty chunk came between.
    base::Bytes salt(16);
    SeededRand(0x40).fill_bytes(salt);
    const auto master = sscodec::master_key(c.method, c.password);
    auto key = sscodec::derive_subkey(c.method, *master, salt);
    ASSERT_TRUE(key.has_value());
    // Both openings use up nonces 0 and 1: the classic one for length and payload, the 2022 one
    // for its two headers. The next chunk therefore starts at 2.
    OracleWriter w{AeadKind::Aes128Gcm, *key, 2};
    // The server stops reading at `total`, so the size alone would not show an extra chunk. An
    // empty one would push "x" back by 34 bytes and change these last 35.
    EXPECT_EQ(base::Bytes(wire.end() - 35, wire.end()), w.chunk(bytes_of("x")));
  }
}

TEST(SsOutboundStream, A2022KeyThatIsNoKeyFailsEveryWrite) {
  // Base64 of 32 bytes for the AES-128 method: the entry loads, each
  // connection fails as it starts, and stays failed.
  Server server([](int fd) { read_n(fd, 1); });
  TestRuntime t(1);
  auto outbound = outbound_to(t, server.port(),
                              source_for("2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="));
  const std::string got = t.run([&]() -> io::Task<std::string> {
    auto conn = co_await outbound.dial_context(to_127_18080());
    if (!conn) co_return conn.error()->message();
    std::string out;
    // The second write must give the same error as the first: the connection does not recover and
    // does not begin to send.
    for (int i = 0; i < 2; ++i) {
      auto sent = co_await stream::write_all(**conn, base::text_bytes("x"));
      out += sent ? "sent;" : sent.error().message() + ";";
    }
    co_return out;
  }());
  // Neither text comes from the dial, which succeeds here; the bad key is reported only when
  // something is written.
  EXPECT_EQ(got, "ss2022 conn: PSK base64 解码失败;ss2022 conn: PSK base64 解码失败;");
}

}  // namespace
}  // namespace vexa::outbound::ss::stream_test

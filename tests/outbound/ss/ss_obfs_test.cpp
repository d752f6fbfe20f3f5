// The ss outbound behind the obfs plugin against a recording loopback
// server: the disguise and the Shadowsocks first flight inside it as the
// server receives them (all drawn from one seeded source), and the
// server's answer read back through the disguise.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "outbound/proxy_peer_support.hpp"
#include "outbound/ss/ss.hpp"
#include "proto/obfs/http_codec.hpp"
#include "proto/obfs/tls_codec.hpp"
#include "proto/shadowsocks/codec_drive.hpp"
#include "support/counting_rand.hpp"
#include "support/hex.hpp"

namespace vexa::outbound::ss::obfs_test {
namespace {

namespace sscodec = proto::shadowsocks;
using sscodec::AeadKind;
using sscodec::ObfsMode;
using sscodec::test::bytes_of;
using sscodec::test::joined;
using sscodec::test::OracleWriter;
using vexa::testing::CountingRand;
using vexa::testing::read_n;
using vexa::testing::Server;
using vexa::testing::TestRuntime;
using vexa::testing::write_all;

class ObfsTestClock final : public base::WallClock {
 public:
  // The value needs more than 32 bits; its low 32 are 0x01020304, the time tls_exchange puts into
  // its own draw, so the TLS case passes only if the dial cuts the clock down to those bits.
  std::int64_t unix_time_now() const override { return 0x701020304; }
  std::int64_t unix_time_micros() const override { return 0; }
};

// Built from a range rather than a C string, so zero bytes inside the ciphertext stay in the text.
std::string as_text(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

constexpr std::string_view kMethod = "chacha20-ietf-poly1305";

// The Shadowsocks first flight for "GET" to 127.0.0.1:18080 under `salt`.
base::Bytes ss_flight(const base::Bytes& salt) {
  const auto master = sscodec::master_key(kMethod, "pw");
  // The subkey depends on both the password and the salt, so the caller must pass the very salt
  // the dial will draw; with another one the expected ciphertext matches nothing.
  OracleWriter peer{AeadKind::ChaCha20Poly1305, sscodec::test::evp_classic_subkey(*master, salt, 32)};
  // Address and data share one chunk: 32 bytes of salt, 18 for the sealed length (2 and a 16-byte
  // tag), 7 + 3 of plaintext and a 16-byte tag make 76. 0x46a0 is port 18080.
  return joined({salt, peer.chunk(joined({testing::hex("01 7f000001 46a0"), bytes_of("GET")}))});
}

// What the server gets and answers in each mode, the draws made in the
// order the dial makes them: the disguise's, then the salt.
struct ObfsExchange {
  std::string first_flight;
  std::string answer;
};

ObfsExchange http_exchange(std::uint16_t port, const std::string& reply) {
  // The same seed as the outbound's source in the test. The source is a running sequence, so a
  // draw added, dropped or moved here shifts the salt and the flight sealed under it.
  CountingRand rand(0x40);
  proto::obfs::HttpObfsDraw draw;
  rand.fill_bytes(draw.key);
  draw.curl_minor = static_cast<unsigned>(rand.intn(proto::obfs::kCurlMinors));
  draw.curl_patch = static_cast<unsigned>(rand.intn(proto::obfs::kCurlPatches));
  base::Bytes salt(32);
  rand.fill_bytes(salt);
  const base::Bytes flight = ss_flight(salt);
  // The head takes the length of the finished flight, so the salt has to be drawn and the flight
  // sealed before it, although the head goes first on the wire.
  const std::string head = proto::obfs::http_obfs_request_head("example.com", port, draw, flight.size());
  return {head + as_text(flight),
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n" + reply};
}

ObfsExchange tls_exchange(const std::string& reply) {
  CountingRand rand(0x40);
  proto::obfs::TlsObfsDraw draw;
  rand.fill_bytes(draw.random);
  rand.fill_bytes(draw.session_id);
  draw.unix_time = 0x01020304;
  base::Bytes salt(32);
  rand.fill_bytes(salt);
  base::Bytes flight = ss_flight(salt);
  proto::obfs::TlsObfsCodec codec("example.com", draw);
  const std::size_t h = codec.header_len(flight.size());
  const std::size_t t = codec.trailer_len(flight.size());
  base::Bytes hello(h, 0);
  hello.insert(hello.end(), flight.begin(), flight.end());
  hello.resize(hello.size() + t);
  // Taken after the last resize, which may move the vector's storage. seal gets the header, the
  // flight and the trailer as three adjoining parts of this one buffer.
  const base::ByteSpan all(hello);
  EXPECT_TRUE(codec.seal(all.first(h), all.subspan(h, flight.size()), all.subspan(h + flight.size())).has_value());
  // The server's hello, then the answer in two records with an empty one
  // between them.
  std::string answer(103, 'S');
  // With the 103 filler bytes this makes 105 before the first record's length; the later records
  // carry three bytes, 17 03 03, in front of theirs.
  answer += "\x17\x03";
  const auto record = [](std::string_view body) {
    return std::string{static_cast<char>(body.size() >> 8), static_cast<char>(body.size() & 0xff)} + std::string(body);
  };
  // The reply is 32 + 18 + 4 + 16 = 70 bytes, so the cut at 35 falls three bytes into the sealed
  // length: the Shadowsocks frames do not line up with the records around them.
  const std::size_t half = reply.size() / 2;
  answer += record(std::string_view(reply).substr(0, half));
  answer += "\x17\x03\x03" + record("");
  answer += "\x17\x03\x03" + record(std::string_view(reply).substr(half));
  return {as_text(hello), answer};
}

TEST(SsOutboundObfs, FirstFlightInsideTheDisguiseAndTheAnswerThroughIt) {
  const base::Bytes server_salt(32, 0x5a);
  const auto master = sscodec::master_key(kMethod, "pw");
  OracleWriter server_writer{AeadKind::ChaCha20Poly1305, sscodec::test::evp_classic_subkey(*master, server_salt, 32)};
  const std::string reply = as_text(joined({server_salt, server_writer.chunk(bytes_of("pong"))}));
  for (const ObfsMode mode : {ObfsMode::Http, ObfsMode::Tls}) {
    SCOPED_TRACE(mode == ObfsMode::Http ? "http" : "tls");
    test::Received received;
    std::string answer;
    std::size_t expect = 0;
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    Server server([&](int fd) {
      std::unique_lock lock(m);
      // The port is known only once the server exists, and the HTTP head contains it, so the
      // handler waits here until the test has filled in `expect` and `answer`.
      cv.wait(lock, [&] { return ready; });
      received.add(read_n(fd, expect));
      write_all(fd, answer);
      // Waiting for one more byte keeps the socket open while the client is still reading the
      // answer.
      read_n(fd, 1);
    });
    const ObfsExchange ex = mode == ObfsMode::Http ? http_exchange(server.port(), reply) : tls_exchange(reply);
    {
      std::lock_guard lock(m);
      answer = ex.answer;
      expect = ex.first_flight.size();
      ready = true;
    }
    cv.notify_all();

    auto keys = sscodec::method_keys(kMethod, "pw");
    ASSERT_TRUE(keys.has_value());
    TestRuntime t(1);
    ShadowsocksOutbound outbound(
        test::base_to(AdapterType::Shadowsocks, t.runtime_ptr(), server.port()),
        SsCodecSource{*keys, std::make_shared<CountingRand>(0x40), std::make_shared<ObfsTestClock>()}, false, 2,
        sscodec::ObfsSettings{mode, "example.com"}, server.port());
    const std::string got = t.run([&]() -> io::Task<std::string> {
      Metadata md;
      md.destination_ip = base::IpAddr::v4(127, 0, 0, 1);
      md.destination_port = 18080;
      auto conn = co_await outbound.dial_context(md);
      if (!conn) co_return conn.error()->message();
      auto sent = co_await stream::write_all(**conn, base::text_bytes("GET"));
      if (!sent) co_return "write: " + sent.error().message();
      co_return "ok " + co_await test::read_text(**conn, 4);
    }());
    EXPECT_EQ(got, "ok pong");
    // No polling is needed: the handler records the flight before it writes the answer, so once
    // "pong" has been read the record is complete.
    EXPECT_TRUE(received.get() == ex.first_flight) << received.get().size() << " of " << ex.first_flight.size();
  }
}

}  // namespace
}  // namespace vexa::outbound::ss::obfs_test

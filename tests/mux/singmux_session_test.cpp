// sing-mux end to end over an in-memory carrier: the client's session
// request, the server factory on smux and yamux, with and without padded
// first frames, the stream request and the response around each stream.
#include "mux/singmux/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/wire.hpp"
#include "io/duplex_conn.hpp"
#include "mux/singmux_stream.hpp"
#include "proto/singmux/padding.hpp"
#include "rt/rand.hpp"
#include "stream/stream_io.hpp"
#include "support/hex.hpp"
#include "support/test_runtime.hpp"

namespace vexa::mux::singmux {
namespace {

namespace asio = boost::asio;
using vexa::testing::hex;

// What the listener's dispatch reads before it calls the factory.
io::Task<std::optional<proto::singmux::SessionRequest>> read_request(io::StreamConn& in) {
  base::Bytes got;
  for (;;) {
    auto req = proto::singmux::decode_session_request(got);
    if (!req) co_return std::nullopt;
    if (*req) co_return **req;
    base::Bytes one(1);
    auto ok = co_await stream::read_full(in, one);
    if (!ok) co_return std::nullopt;
    got.push_back(one[0]);
  }
}

TEST(SingMuxSession, StreamsOverEveryMultiplexerWithAndWithoutPadding) {
  vexa::testing::TestRuntime t;
  auto rand = std::make_shared<rt::SystemRand>();
  for (Protocol protocol : {Protocol::Smux, Protocol::Yamux, Protocol::H2mux}) {
    for (bool padding : {false, true}) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(protocol) << " padding " << padding);
      t.run([&]() -> io::Task<> {
        auto ex = co_await asio::this_coro::executor;
        auto [a, b] = io::DuplexConn::pair();
        auto conn = co_await start_client_session(std::move(a), protocol, padding, rand);
        EXPECT_TRUE(conn);
        if (!conn) co_return;
        auto client = co_await client_session(std::move(*conn), protocol, ex, t.runtime_ptr());
        EXPECT_TRUE(client);
        if (!client) co_return;

        auto req = co_await read_request(*b);
        EXPECT_TRUE(req);
        if (!req) co_return;
        EXPECT_EQ(req->protocol, static_cast<std::uint8_t>(protocol));
        EXPECT_EQ(req->padding, padding);
        SingMuxServerFactory factory(t.runtime_ptr(), rand);
        auto server = co_await factory.start_session(std::move(b), req->protocol, req->padding, ex);
        EXPECT_TRUE(server);
        if (!server) co_return;

        // Twenty streams, more than the 16 padded frames of each way.
        for (int i = 0; i < 20; ++i) {
          auto s = co_await (*client)->open_stream(hex("03 03 616263 0050"), false, false);
          EXPECT_TRUE(s);
          if (!s) co_return;
          EXPECT_TRUE(co_await (*s)->write(hex("7069 6e67")));
          auto accepted = co_await (*server)->accept();
          EXPECT_TRUE(accepted);
          if (!accepted) co_return;
          base::Bytes request(9);
          EXPECT_TRUE(co_await stream::read_full(**accepted, request));
          EXPECT_EQ(request, hex("0000 03 03 616263 0050"));
          SingMuxResponseWriter answer(std::move(*accepted));
          base::Bytes ping(4);
          EXPECT_TRUE(co_await stream::read_full(answer, ping));
          EXPECT_EQ(co_await answer.write(hex("706f6e67")), 4u);
          base::Bytes pong(4);
          EXPECT_TRUE(co_await stream::read_full(**s, pong));
          EXPECT_EQ(pong, hex("706f6e67"));
        }
        (*client)->close();
        (*server)->close();
      }());
    }
  }
}

TEST(SingMuxSession, ResponseStatusAndRefusals) {
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    struct Row {
      const char* wire;
      const char* error;  // empty: the data after the status is read
    };
    for (const Row& row : {Row{"01 01 78", "remote error: x"}, Row{"01 00", "remote error: "}, Row{"02 6869", ""},
                           Row{"01 ffffffffffffffffff02", "sing-mux: uvarint overflows u64"},
                           Row{"01 808004", "sing-mux: vstring too long"}}) {
      auto [a, b] = io::DuplexConn::pair();
      EXPECT_TRUE(co_await stream::write_all(*b, hex(row.wire)));
      SingMuxResponseReader reader(std::move(a));
      base::Bytes buf(2);
      // The data may come in more than one read: the first takes the status
      // with what follows it.
      auto got = co_await stream::read_full(reader, buf);
      if (*row.error) {
        EXPECT_EQ(got ? std::string("no error") : got.error().message(), row.error);
      } else {
        EXPECT_TRUE(got);
        EXPECT_EQ(buf, hex("6869"));
      }
    }
    // The server's first write of nothing still sends the status.
    auto [c, d] = io::DuplexConn::pair();
    SingMuxResponseWriter writer(std::move(c));
    EXPECT_EQ(co_await writer.write({}), 0u);
    base::Bytes status(1);
    EXPECT_TRUE(co_await stream::read_full(*d, status));
    EXPECT_EQ(status, hex("00"));

    auto [e, f] = io::DuplexConn::pair();
    SingMuxServerFactory factory(t.runtime_ptr(), std::make_shared<rt::SystemRand>());
    auto ex = co_await asio::this_coro::executor;
    auto refused = co_await factory.start_session(std::move(e), 3, false, ex);
    EXPECT_EQ(refused ? std::string() : refused.error().message(),
              "sing-mux: protocol 3 not supported (only h2mux/smux/yamux)");
  }());
}

// The client's first read takes the status together with what follows it:
// the data behind it lands at the front of the reader's buffer, a status
// alone leaves the read waiting for data, and an error's text may come in
// parts. The later parts are written once the reader waits.
TEST(SingMuxSession, TheFirstReadTakesTheStatusWithWhatFollowsIt) {
  vexa::testing::TestRuntime t;
  struct Row {
    const char* now;
    const char* later;  // null: nothing more
    std::size_t buf;
    const char* data;  // what the first read gives, or the error below
    const char* error;
  };
  const Row rows[] = {
      {"00 6869", nullptr, 8, "6869", ""},       // status and data in one read
      {"00 6869", nullptr, 1, "68", ""},         // a one-byte buffer: the status, then the data
      {"00", "6869", 8, "6869", ""},             // the status alone first
      {"00 68", nullptr, 0, "", ""},             // an empty read takes the status, gives nothing
      {"01 03 61", "6263", 8, "", "remote error: abc"},  // the text cut after its first byte
      {"01", "02 7879", 8, "", "remote error: xy"},      // the status alone, then the text
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.now) + " / " + (row.later ? row.later : "-"));
    t.run([&]() -> io::Task<> {
      auto ex = co_await asio::this_coro::executor;
      auto [a, b] = io::DuplexConn::pair();
      EXPECT_TRUE(co_await stream::write_all(*b, hex(row.now)));
      if (row.later) {
        asio::co_spawn(
            ex,
            [&b = b, later = hex(row.later)]() -> io::Task<> { (void)co_await stream::write_all(*b, later); },
            asio::detached);
      }
      SingMuxResponseReader reader(std::move(a));
      base::Bytes buf(row.buf);
      auto got = co_await reader.read(buf);
      if (*row.error) {
        EXPECT_EQ(got ? std::string("no error") : got.error().message(), row.error);
        co_return;
      }
      EXPECT_TRUE(got);
      if (!got) co_return;
      EXPECT_EQ(base::Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got)), hex(row.data));
      // What is left reads on, with the status taken once.
      if (row.buf == 0) {
        base::Bytes one(1);
        EXPECT_TRUE(co_await stream::read_full(reader, one));
        EXPECT_EQ(one, hex("68"));
      } else if (row.buf == 1) {
        EXPECT_TRUE(co_await stream::read_full(reader, buf));
        EXPECT_EQ(buf, hex("69"));
      }
    }());
  }
}

// The bytes behind the last padded frame arrive whole and in order, however
// they were cut: glued to that frame, in later writes, or with the frame
// itself split; and the carrier's end still ends the reads.
TEST(SingMuxSession, PaddedReadsPassUnframedBytesAfterTheLastFrame) {
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    base::Bytes frames, data;
    for (std::size_t i = 0; i < proto::singmux::kPaddedFrames; ++i) {
      // The fifth frame carries no data, which must not read as the end.
      const std::size_t len = i == 4 ? 0 : 100 + i;
      const std::size_t filler = 256 + i;
      base::Bytes head(4);
      base::wire::store_be16(head, static_cast<std::uint16_t>(len));
      base::wire::store_be16(std::span(head).subspan(2), static_cast<std::uint16_t>(filler));
      frames.insert(frames.end(), head.begin(), head.end());
      for (std::size_t k = 0; k < len; ++k) {
        frames.push_back(static_cast<std::uint8_t>(i * 7 + k));
        data.push_back(frames.back());
      }
      frames.insert(frames.end(), filler, 0);
    }
    base::Bytes raw(70000);
    for (std::size_t k = 0; k < raw.size(); ++k) raw[k] = static_cast<std::uint8_t>(k * 13 + 5);
    data.insert(data.end(), raw.begin(), raw.end());

    struct Row {
      const char* name;
      std::size_t glued;  // raw bytes sent in the write of the last frame
      std::size_t cut;    // bytes of the frames in the first write
    };
    for (const Row& row : {Row{"glued", 3000, frames.size()}, Row{"later", 0, frames.size()},
                           Row{"frame split", 10, frames.size() - 50}}) {
      SCOPED_TRACE(row.name);
      auto [a, b] = io::DuplexConn::pair();
      auto reader = padded(std::move(a), std::make_shared<rt::SystemRand>());
      base::Bytes first(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(row.cut));
      base::Bytes second(frames.begin() + static_cast<std::ptrdiff_t>(row.cut), frames.end());
      second.insert(second.end(), raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(row.glued));
      EXPECT_TRUE(co_await stream::write_all(*b, first));
      if (!second.empty()) {
        EXPECT_TRUE(co_await stream::write_all(*b, second));
      }
      // The frames' data alone first, so that glued bytes wait behind it.
      base::Bytes got(data.size() - raw.size());
      EXPECT_TRUE(co_await stream::read_full(*reader, got));
      const base::ConstByteSpan rest = base::ConstByteSpan(raw).subspan(row.glued);
      for (std::size_t at = 0; at < rest.size(); at += 16384)
        EXPECT_TRUE(co_await stream::write_all(*b, rest.subspan(at, std::min<std::size_t>(16384, rest.size() - at))));
      got.resize(data.size());
      EXPECT_TRUE(co_await reader->wait_readable());
      EXPECT_TRUE(co_await stream::read_full(*reader, base::ByteSpan(got).subspan(data.size() - raw.size())));
      EXPECT_EQ(got, data);
      (void)b->close();
      base::Bytes more(1);
      EXPECT_FALSE(co_await stream::read_full(*reader, more));
    }
  }());
}

}  // namespace
}  // namespace vexa::mux::singmux

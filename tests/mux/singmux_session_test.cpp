// sing-mux end to end over an in-memory carrier: the client's session
// request, the server factory on smux and yamux, with and without padded
// first frames, the stream request and the response around each stream.
#include "mux/singmux/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "io/duplex_conn.hpp"
#include "mux/singmux_stream.hpp"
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
      auto got = co_await reader.read(buf);
      if (*row.error) {
        EXPECT_EQ(got ? std::string("no error") : got.error().message(), row.error);
      } else {
        EXPECT_EQ(got, 2u);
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

}  // namespace
}  // namespace vexa::mux::singmux

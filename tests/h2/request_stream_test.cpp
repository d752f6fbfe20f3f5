// The carriers over one request stream (gun, h2, TrustTunnel), each against
// a server end of the stream layer on a loopback connection: the bytes on
// the wire, the status rules, the texts of their failures and the end of
// the request body that close sends.
#include "h2/request_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <vector>

#include "h2/transport.hpp"
#include "io/child_task.hpp"
#include "io/parked_readable.hpp"
#include "io/with_timeout.hpp"
#include "net/tcp_conn.hpp"
#include "support/co_assert.hpp"
#include "support/hex.hpp"
#include "support/test_runtime.hpp"

namespace vexa::h2 {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using io::Task;
using testing::hex;
using Tcp = asio::ip::tcp;

// Everything the server end gets of one stream's body, to its end.
Task<Result<Chunk>> drain(Stream& s) {
  Chunk out;
  for (;;) {
    auto c = co_await s.next_chunk();
    if (!c) co_return base::fail(c.error());
    if (!*c) co_return out;
    s.release((*c)->size());
    out.insert(out.end(), (*c)->begin(), (*c)->end());
  }
}

// Sends `bytes` as one DATA chunk each, the chunks as given.
Task<Result<>> send_chunks(Stream& s, std::vector<Chunk> chunks, bool end) {
  for (const auto& c : chunks) {
    for (std::size_t off = 0; off < c.size();) {
      auto cap = co_await s.wait_capacity();
      if (!cap) co_return base::fail(cap.error());
      const auto n = std::min(*cap, c.size() - off);
      if (auto r = s.send_data(base::ConstByteSpan(c).subspan(off, n), false); !r) co_return r;
      off += n;
    }
    co_await testing::pause(2ms);  // its own DATA frame
  }
  if (end) co_return s.send_data({}, true);
  co_return Result<>{};
}

Task<Result<>> send_chunk(Stream& s, Chunk chunk, bool end) {
  std::vector<Chunk> one;
  one.push_back(std::move(chunk));
  co_return co_await send_chunks(s, std::move(one), end);
}

std::string text(const Result<std::size_t>& r) { return r ? std::to_string(*r) : r.error().message(); }

class RequestStreamTest : public ::testing::Test {
 protected:
  Tcp::socket dial() {
    Tcp::socket s(t_.context());
    s.connect(acceptor_.local_endpoint());
    return s;
  }
  // A server end of the stream layer over the next accepted connection.
  Task<ConnectionPtr> serve(Settings settings = {}) {
    auto s =
        co_await Connection::handshake(Role::Server, net::RuntimeTcpConn::create(acceptor_.accept(), false), settings);
    EXPECT_TRUE(s);
    co_return s ? std::move(*s) : nullptr;
  }
  // A client stream with `policy` over a connection of its own, and the
  // server's view of it.
  struct Pair {
    std::unique_ptr<RequestStreamConn> conn;
    ConnectionPtr server;
    StreamPtr in;
  };
  Task<Pair> open(const StreamPolicy& policy, Settings server_settings = {}) {
    auto sock = dial();
    Pair p;
    p.server = co_await serve(server_settings);
    auto client = co_await Connection::handshake(Role::Client, net::RuntimeTcpConn::create(std::move(sock), false));
    EXPECT_TRUE(client);
    if (!client || !p.server) co_return p;
    std::shared_ptr<Connection> shared(std::move(*client));
    auto out = shared->request(
        {{":method", "POST"}, {":scheme", "https"}, {":authority", "h"}, {":path", "/GunService/Tun"}}, false);
    auto in = co_await p.server->accept();
    EXPECT_TRUE(out && in);
    if (!out || !in) co_return p;
    p.in = std::move(*in);
    p.conn = std::make_unique<RequestStreamConn>(policy, std::move(*out), StreamLinks{shared, nullptr, {}, {}});
    co_return p;
  }

  testing::TestRuntime t_;
  Tcp::acceptor acceptor_{t_.context(), Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

TEST_F(RequestStreamTest, GunWritesOneFrameAWriteAndCloseEndsTheBody) {
  t_.run([this]() -> Task<> {
    auto p = co_await open(kGunStream);
    CO_ASSERT_TRUE(p.conn);
    const auto payload = testing::pattern_bytes(300, 1, 7);
    EXPECT_EQ(text(co_await p.conn->write(payload)), "300");
    EXPECT_EQ(text(co_await p.conn->write({})), "0");
    EXPECT_TRUE(p.conn->close());
    EXPECT_TRUE(p.conn->close()) << "a second close does nothing";
    auto body = co_await drain(*p.in);
    CO_ASSERT_TRUE(body);
    auto want = hex("00 0000012f 0a ac02");
    want.insert(want.end(), payload.begin(), payload.end());
    const auto empty = hex("00 00000002 0a 00");
    want.insert(want.end(), empty.begin(), empty.end());
    EXPECT_EQ(*body, want);
  }());
}

// A stream connection names the addresses its links give, none when they
// give none, whether or not they are its own connection's.
TEST_F(RequestStreamTest, TheAddressesAreTheLinksOnes) {
  t_.run([this]() -> Task<> {
    auto sock = dial();
    auto server = co_await serve();
    auto client = co_await Connection::handshake(Role::Client, net::RuntimeTcpConn::create(std::move(sock), false));
    CO_ASSERT_TRUE(client && server);
    std::shared_ptr<Connection> shared(std::move(*client));
    CO_ASSERT_TRUE(shared->local_addr() && shared->remote_addr());
    const auto elsewhere = base::SocketAddr::parse("192.0.2.7:443");
    const struct {
      const char* what;
      std::optional<base::SocketAddr> local, remote;
    } cases[] = {
        {"the connection's own", shared->local_addr(), shared->remote_addr()},
        {"none", std::nullopt, std::nullopt},
        {"another connection's", elsewhere, elsewhere},
        {"one of each", shared->local_addr(), elsewhere},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      auto out = shared->request({{":method", "POST"}, {":scheme", "https"}, {":authority", "h"}, {":path", "/"}}, false);
      CO_ASSERT_TRUE(out);
      RequestStreamConn conn(kGunStream, std::move(*out), StreamLinks{shared, nullptr, c.local, c.remote});
      EXPECT_EQ(conn.local_addr(), c.local);
      EXPECT_EQ(conn.remote_addr(), c.remote);
    }
  }());
}

// A buffer handed over goes out as it is, a gun head in its room in front
// or, with no room there (a relay's buffer), ahead of it; an empty one is
// gun's empty frame and nothing raw. Spans and buffers keep their order.
TEST_F(RequestStreamTest, BufferWritesGoOutWholeWithTheirGunHeads) {
  const auto buffer = [](std::size_t headroom, const Chunk& bytes) {
    base::Buffer b = base::Buffer::with_headroom(headroom, bytes.size());
    (void)b.write(bytes);
    return b;
  };
  t_.run([&]() -> Task<> {
    const auto payload = testing::pattern_bytes(300, 1, 7);
    auto gun = co_await open(kGunStream);
    CO_ASSERT_TRUE(gun.conn);
    EXPECT_TRUE(co_await gun.conn->write_buffer(buffer(0, payload)));
    EXPECT_TRUE(co_await gun.conn->write_buffer(buffer(16, hex("4142"))));
    EXPECT_TRUE(co_await gun.conn->write_buffer(base::Buffer()));
    EXPECT_EQ(text(co_await gun.conn->write(hex("43"))), "1");
    EXPECT_TRUE(gun.conn->close());
    auto body = co_await drain(*gun.in);
    CO_ASSERT_TRUE(body);
    auto want = hex("00 0000012f 0a ac02");
    want.insert(want.end(), payload.begin(), payload.end());
    for (const auto& frame : {hex("00 00000004 0a 02 4142"), hex("00 00000002 0a 00"), hex("00 00000003 0a 01 43")})
      want.insert(want.end(), frame.begin(), frame.end());
    EXPECT_EQ(testing::to_hex(*body), testing::to_hex(want));

    auto raw = co_await open(kH2Stream);
    CO_ASSERT_TRUE(raw.conn);
    EXPECT_TRUE(co_await raw.conn->write_buffer(buffer(0, hex("01"))));
    EXPECT_TRUE(co_await raw.conn->write_buffer(base::Buffer()));
    EXPECT_TRUE(co_await raw.conn->write_buffer(buffer(8, hex("0203"))));
    EXPECT_TRUE(raw.conn->close());
    auto raw_body = co_await drain(*raw.in);
    CO_ASSERT_TRUE(raw_body);
    EXPECT_EQ(*raw_body, hex("010203"));

    // A stream the server reset fails the write as a span write fails.
    auto reset = co_await open(kGunStream);
    CO_ASSERT_TRUE(reset.conn);
    reset.in->reset(NGHTTP2_REFUSED_STREAM);
    Result<> refused;
    for (int i = 0; i < 100 && refused; ++i) {
      refused = co_await reset.conn->write_buffer(buffer(0, hex("01")));
      if (refused) co_await testing::pause(10ms);
    }
    CO_ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "gun send capacity: stream reset: REFUSED_STREAM");
  }());
}

// The server's DATA frames cut the gun frames anywhere; reads give one
// frame's payload at most, any status passes, and how the body ends
// decides between the end of the stream and a cut header.
TEST_F(RequestStreamTest, GunReadsFramesAcrossChunksAndJudgesHowTheBodyEnds) {
  // A frame of 130 payload bytes: its varint takes two bytes.
  const Chunk long_payload = testing::pattern_bytes(130, 1, 3);
  const auto joined = [](std::initializer_list<Chunk> parts) {
    Chunk out;
    for (const Chunk& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const struct {
    const char* what;
    std::vector<Chunk> chunks;
    // Hex of each frame's payload as reads give it (a read never goes past
    // the end of a frame's payload, which may take several reads of the
    // test's 64 bytes), or a read's error.
    std::vector<std::string> reads;
  } cases[] = {
      {"split before the varint, then two frames and an empty one in a chunk",
       {hex("00 00000004 0a"), hex("03 414243 00 00000002 0a 00 00 00000003 0a 02 44 45")},
       {"414243", "4445", "eof"}},
      {"a payload in two chunks", {hex("00 00000004 0a 03 41"), hex("42 43")}, {"414243", "eof"}},
      {"a varint cut between chunks, its payload longer than a read, cut three ways",
       {hex("00 00000085 0a 82"), joined({hex("01"), Chunk(long_payload.begin(), long_payload.begin() + 50)}),
        Chunk(long_payload.begin() + 50, long_payload.begin() + 100),
        joined({Chunk(long_payload.begin() + 100, long_payload.end()), hex("00 00000003 0a 01 44")})},
       {testing::to_hex(long_payload), "44", "eof"}},
      {"six header bytes then the end",
       {hex("00 00000003 0a 01 41"), hex("00 00000000 0a")},
       {"41", "gun: invalid frame length (truncated)"}},
      {"three header bytes then the end", {hex("00 00000003 0a 01 41 00 00 00")}, {"41", "eof"}},
      {"a payload cut short", {hex("00 00000009 0a 08 41 42")}, {"4142", "eof"}},
      {"a varint of ten bytes ending in 2",
       {hex("00 00000000 0a ffffffffffffffffff02")},
       {"gun: invalid frame length"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    t_.run([&]() -> Task<> {
      auto p = co_await open(kGunStream);
      CO_ASSERT_TRUE(p.conn);
      CO_ASSERT_TRUE(p.in->respond({{":status", "404"}}, false));
      CO_ASSERT_TRUE(co_await send_chunks(*p.in, c.chunks, true));
      for (const auto& want : c.reads) {
        std::string got;
        do {
          Chunk buf(64);
          auto n = co_await p.conn->read(buf);
          if (!n || *n == 0) {
            got = !n ? n.error().message() : "eof";
            break;
          }
          got += testing::to_hex(base::ConstByteSpan(buf).first(*n));
        } while (got.size() < want.size());
        EXPECT_EQ(got, want);
      }
    }());
  }
}

TEST_F(RequestStreamTest, TrustTunnelTakesOnly200AndAFailedHeadLeavesNoBody) {
  t_.run([this]() -> Task<> {
    auto p = co_await open(kTrustTunnelStream);
    CO_ASSERT_TRUE(p.conn);
    CO_ASSERT_TRUE(p.in->respond({{":status", "407"}}, false));
    Chunk buf(16);
    auto first = co_await p.conn->read(buf);
    EXPECT_EQ(text(first), "trusttunnel: unexpected status code: 407");
    EXPECT_EQ(text(co_await p.conn->read(buf)), "trusttunnel: response body not initialized");
    // Writes still reach the stream.
    EXPECT_EQ(text(co_await p.conn->write(hex("01"))), "1");

    auto ok = co_await open(kTrustTunnelStream);
    CO_ASSERT_TRUE(ok.conn);
    CO_ASSERT_TRUE(ok.in->respond({{":status", "200"}}, false));
    CO_ASSERT_TRUE(co_await send_chunk(*ok.in, hex("0102030405"), true));
    // An empty read waits for the head and the first chunk, then gives 0.
    EXPECT_EQ(text(co_await ok.conn->read({})), "0");
    Chunk small(2);
    EXPECT_EQ(text(co_await ok.conn->read(small)), "2");
    EXPECT_EQ(text(co_await ok.conn->read(small)), "2");
    EXPECT_EQ(text(co_await ok.conn->read(small)), "1");
    EXPECT_EQ(text(co_await ok.conn->read(small)), "0");
    EXPECT_EQ(text(co_await ok.conn->read(small)), "0") << "after the end, every read";
    base::Buffer b = base::Buffer::with_size(8);
    b.reset();
    auto r = co_await ok.conn->read_buffer(b);
    EXPECT_TRUE(!r && r.error().is(base::BaseError::Kind::Eof));
  }());
}

Task<Result<>> parked_wait(io::ParkedReadable& parked) { co_return co_await io::parked_readable(parked); }

// An idle relay direction waits on wait_readable holding no buffer, so it
// must wait while nothing has come, and not while a read would not wait:
// the head, bytes left of a chunk, the body's end, a reset. The frameless
// wait is offered exactly while the wait would wait, and waits alike (its
// abort by the time limit included).
TEST_F(RequestStreamTest, ReadinessWaitsOnlyWhileAReadWould) {
  t_.run([this]() -> Task<> {
    const auto pends = [](RequestStreamConn& c) -> Task<bool> {
      const bool waits = !(co_await io::with_timeout(c.wait_readable(), 100ms));
      io::ParkedReadable* parked = c.parked_readable();
      EXPECT_EQ(parked != nullptr, waits) << "the frameless wait offered";
      if (parked) {
        EXPECT_FALSE(co_await io::with_timeout(parked_wait(*parked), 100ms)) << "the frameless wait";
      }
      co_return waits;
    };
    auto p = co_await open(kTrustTunnelStream);
    CO_ASSERT_TRUE(p.conn);
    EXPECT_TRUE(co_await pends(*p.conn)) << "no head yet";
    CO_ASSERT_TRUE(p.in->respond({{":status", "200"}}, false));
    EXPECT_FALSE(co_await pends(*p.conn)) << "the head came";
    CO_ASSERT_TRUE(co_await send_chunk(*p.in, hex("010203"), false));
    Chunk two(2);
    EXPECT_EQ(text(co_await p.conn->read(two)), "2");
    EXPECT_FALSE(co_await pends(*p.conn)) << "a byte of the chunk is left";
    EXPECT_EQ(text(co_await p.conn->read(two)), "1");
    EXPECT_TRUE(co_await pends(*p.conn)) << "all read, the body open";
    CO_ASSERT_TRUE(co_await send_chunk(*p.in, hex("04"), true));
    EXPECT_FALSE(co_await pends(*p.conn)) << "a chunk and the end";
    EXPECT_EQ(text(co_await p.conn->read(two)), "1");
    EXPECT_FALSE(co_await pends(*p.conn)) << "the end";
    EXPECT_EQ(text(co_await p.conn->read(two)), "0");

    auto refused = co_await open(kTrustTunnelStream);
    CO_ASSERT_TRUE(refused.conn);
    CO_ASSERT_TRUE(refused.in->respond({{":status", "407"}}, false));
    EXPECT_FALSE(co_await pends(*refused.conn)) << "a refusing head is for the read to tell";
    EXPECT_EQ(text(co_await refused.conn->read(two)), "trusttunnel: unexpected status code: 407");

    auto reset = co_await open(kTrustTunnelStream);
    CO_ASSERT_TRUE(reset.conn);
    CO_ASSERT_TRUE(reset.in->respond({{":status", "200"}}, false));
    CO_ASSERT_TRUE(co_await send_chunk(*reset.in, hex("05"), false));
    EXPECT_EQ(text(co_await reset.conn->read(two)), "1");
    EXPECT_TRUE(co_await pends(*reset.conn));
    reset.in->reset(NGHTTP2_REFUSED_STREAM);
    EXPECT_FALSE(co_await pends(*reset.conn)) << "a reset";
    EXPECT_FALSE(co_await reset.conn->read(two));
  }());
}

// A relay direction parked on an idle stream is woken by what a read would
// take first: bytes, the body's end, or our own close.
TEST_F(RequestStreamTest, AParkedWaitEndsWithWhatAReadWouldTake) {
  t_.run([this]() -> Task<> {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto p = co_await open(kXhttpStream);
    CO_ASSERT_TRUE(p.conn);
    CO_ASSERT_TRUE(p.in->respond({{":status", "200"}}, false));
    Chunk out(8);
    CO_ASSERT_TRUE(co_await send_chunk(*p.in, hex("01"), false));
    EXPECT_EQ(text(co_await p.conn->read(out)), "1");
    struct Step {
      const char* what;
      std::function<Task<bool>()> cause;
      const char* read;
    };
    const std::vector<Step> steps = {
        {"bytes", [&]() -> Task<bool> { co_return static_cast<bool>(co_await send_chunk(*p.in, hex("0203"), false)); },
         "2"},
        {"the body's end", [&]() -> Task<bool> { co_return static_cast<bool>(p.in->send_data({}, true)); }, "0"},
    };
    for (const Step& step : steps) {
      io::ParkedReadable* parked = p.conn->parked_readable();
      EXPECT_TRUE(parked) << step.what;
      CO_ASSERT_TRUE(parked);
      io::ChildTask<Result<>> waiting(ex, parked_wait(*parked));
      co_await testing::pause(30ms);
      EXPECT_FALSE(waiting.done()) << step.what;
      EXPECT_TRUE(co_await step.cause()) << step.what;
      EXPECT_TRUE(co_await io::with_timeout(waiting.join(), 10s)) << step.what;
      EXPECT_TRUE(waiting.take_result()) << step.what;
      EXPECT_EQ(text(co_await p.conn->read(out)), step.read) << step.what;
    }

    auto closed = co_await open(kXhttpStream);
    CO_ASSERT_TRUE(closed.conn);
    CO_ASSERT_TRUE(closed.in->respond({{":status", "200"}}, false));
    io::ParkedReadable* parked = closed.conn->parked_readable();
    CO_ASSERT_TRUE(parked);
    io::ChildTask<Result<>> waiting(ex, parked_wait(*parked));
    co_await testing::pause(30ms);
    EXPECT_TRUE(closed.conn->close());
    EXPECT_TRUE(co_await io::with_timeout(waiting.join(), 10s)) << "the close ends the parked wait";
    EXPECT_TRUE(waiting.take_result());
  }());
}

TEST_F(RequestStreamTest, AWriteBeyondThePeersWindowCompletesWhole) {
  t_.run([this]() -> Task<> {
    auto p = co_await open(kTrustTunnelStream, {.stream_window = 16 * 1024});
    CO_ASSERT_TRUE(p.conn);
    const auto big = testing::pattern_bytes(100 * 1024, 3, 5);
    io::ChildTask<Result<Chunk>> reader(co_await asio::this_coro::executor, drain(*p.in));
    EXPECT_EQ(text(co_await p.conn->write(big)), std::to_string(big.size()));
    // A buffer handed over whole goes the same way, however far past the
    // window it reaches.
    base::Buffer owned = base::Buffer::with_size(big.size());
    (void)owned.write(big);
    EXPECT_TRUE(co_await p.conn->write_buffer(std::move(owned)));
    p.conn->close();
    co_await reader.join();
    auto got = reader.take_result();
    CO_ASSERT_TRUE(got);
    auto want = big;
    want.insert(want.end(), big.begin(), big.end());
    EXPECT_EQ(*got, want);
  }());
}

// A relay ends a direction by closing its destination, so close() must end
// the reads waiting on the stream although the server never ends its
// response; close_write() only ends the body, and the response reads on.
TEST_F(RequestStreamTest, CloseWriteLeavesTheResponseToReadAndCloseEndsWaitingReads) {
  t_.run([this]() -> Task<> {
    auto p = co_await open(kXhttpStream);
    CO_ASSERT_TRUE(p.conn);
    CO_ASSERT_TRUE(p.in->respond({{":status", "200"}}, false));
    CO_ASSERT_TRUE(p.conn->as_close_write());
    EXPECT_EQ(text(co_await p.conn->write(hex("aa"))), "1");
    EXPECT_TRUE(co_await p.conn->as_close_write()->close_write());
    auto body = co_await drain(*p.in);
    CO_ASSERT_TRUE(body);
    EXPECT_EQ(*body, hex("aa")) << "the body ended after its byte";
    CO_ASSERT_TRUE(co_await send_chunk(*p.in, hex("0102"), false));
    Chunk out(8);
    EXPECT_EQ(text(co_await p.conn->read(out)), "2");

    io::ChildTask<Result<std::size_t>> reader(co_await asio::this_coro::executor, p.conn->read(out));
    co_await testing::pause(20ms);
    EXPECT_TRUE(p.conn->close());
    auto ended = co_await io::with_timeout(reader.join(), 10s);
    EXPECT_TRUE(ended) << "the waiting read ended";
    auto got = reader.take_result();
    EXPECT_FALSE(got) << (got ? std::to_string(*got) : "");
    EXPECT_TRUE(co_await io::with_timeout(p.conn->wait_readable(), 10s)) << "nothing left to wait for";
  }());
}

// An upload whose answer nobody reads: a passing response's body goes back
// to the windows as it comes, far past the stream's window, while the
// writes go on; the server's end of it is no read's business.
TEST_F(RequestStreamTest, AWatchedResponseGivesItsBodyBackWithNobodyReading) {
  t_.run([this]() -> Task<> {
    auto p = co_await open(kXhttpStream, {.stream_window = 16 * 1024});
    CO_ASSERT_TRUE(p.conn);
    p.conn->watch_response();
    CO_ASSERT_TRUE(p.in->respond({{":status", "200"}}, false));
    std::vector<Chunk> body;
    for (int i = 0; i < 8; ++i) body.push_back(testing::pattern_bytes(16 * 1024, static_cast<std::uint8_t>(i), 1));
    auto sent = co_await io::with_timeout(send_chunks(*p.in, std::move(body), true), 20s);
    CO_ASSERT_TRUE(sent);
    EXPECT_TRUE(*sent) << "128 KiB through a 16 KiB window with no reader";
    EXPECT_EQ(text(co_await p.conn->write(hex("abcd"))), "2");
    auto c = co_await p.in->next_chunk();
    CO_ASSERT_TRUE(c && *c);
    EXPECT_EQ(**c, hex("abcd"));
  }());
}

// A stream whose queues filled and emptied holds nothing while idle, and
// carries bytes both ways again afterwards, in order: several chunks
// waiting for a read, a write past the peer's window queued in pieces.
TEST_F(RequestStreamTest, AStreamWhoseQueuesEmptiedCarriesBothWaysAgain) {
  t_.run([this]() -> Task<> {
    auto p = co_await open(kH2Stream, {.stream_window = 16 * 1024});
    CO_ASSERT_TRUE(p.conn);
    CO_ASSERT_TRUE(p.in->respond({{":status", "200"}}, false));
    for (std::uint8_t round = 1; round <= 2; ++round) {
      std::vector<Chunk> chunks;
      for (std::uint8_t i = 0; i < 3; ++i) chunks.push_back(testing::pattern_bytes(1000 + i, round, i + 1));
      Chunk want;
      for (const auto& c : chunks) want.insert(want.end(), c.begin(), c.end());
      CO_ASSERT_TRUE(co_await send_chunks(*p.in, chunks, false));
      Chunk got;
      while (got.size() < want.size()) {
        Chunk out(4096);
        auto n = co_await p.conn->read(out);
        CO_ASSERT_TRUE(n && *n > 0);
        got.insert(got.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      EXPECT_EQ(got, want) << "round " << int(round);

      const auto big = testing::pattern_bytes(40 * 1024, round, 3);
      io::ChildTask<Result<std::size_t>> writer(co_await asio::this_coro::executor, p.conn->write(big));
      Chunk in;
      while (in.size() < big.size()) {
        auto c = co_await p.in->next_chunk();
        CO_ASSERT_TRUE(c && *c);
        p.in->release((*c)->size());
        in.insert(in.end(), (*c)->begin(), (*c)->end());
      }
      co_await writer.join();
      EXPECT_EQ(text(writer.take_result()), std::to_string(big.size()));
      EXPECT_EQ(in, big) << "round " << int(round);
      co_await testing::pause(20ms);  // idle between the rounds
    }
  }());
}

// The h2 network: a PUT with its fixed head, read whatever
// the status, and a first read abandoned before the head leaves every
// later read failing.
TEST_F(RequestStreamTest, H2TransportSendsItsPutAndReadsAnyStatus) {
  const struct {
    const char* host;
    const char* path;
    const char* authority;
    const char* target;
  } cases[] = {
      {"example.test", "", "example.test", "/"},
      {"example.test", "/p/q?x=1", "example.test", "/p/q?x=1"},
      {"example.test", "abc", "example.testabc", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    t_.run([&]() -> Task<> {
      auto sock = dial();
      auto server = co_await serve();
      CO_ASSERT_TRUE(server);
      auto conn = co_await transport::dial(net::RuntimeTcpConn::create(std::move(sock), false), c.host, c.path);
      CO_ASSERT_TRUE(conn);
      auto in = co_await server->accept();
      CO_ASSERT_TRUE(in);
      std::vector<Field> want = {{":method", "PUT"},
                                 {":scheme", "https"},
                                 {":authority", c.authority},
                                 {":path", c.target},
                                 {"accept-encoding", "identity"},
                                 {"user-agent", "Go-http-client/2.0"}};
      EXPECT_EQ((*in)->request_head().fields, want);

      Chunk buf(16);
      EXPECT_FALSE(co_await io::with_timeout((*conn)->read(buf), 100ms)) << "no head yet";
      CO_ASSERT_TRUE((*in)->respond({{":status", "404"}}, false));
      CO_ASSERT_TRUE(co_await send_chunk(**in, hex("0102"), false));
      EXPECT_EQ(text(co_await (*conn)->read(buf)), "h2: response body not initialized");
      EXPECT_EQ(text(co_await (*conn)->read({})), "0") << "an empty read asks nothing";
    }());
  }

  t_.run([this]() -> Task<> {
    auto sock = dial();
    auto server = co_await serve();
    auto conn = co_await transport::dial(net::RuntimeTcpConn::create(std::move(sock), false), "h", "/");
    CO_ASSERT_TRUE(conn);
    auto in = co_await server->accept();
    CO_ASSERT_TRUE(in);
    CO_ASSERT_TRUE((*in)->respond({{":status", "500"}}, false));
    CO_ASSERT_TRUE(co_await send_chunk(**in, hex("0a0b0c"), true));
    Chunk buf(16);
    EXPECT_EQ(text(co_await (*conn)->read(buf)), "3");
    EXPECT_EQ(text(co_await (*conn)->read(buf)), "0");
    EXPECT_EQ(text(co_await (*conn)->write(hex("ff"))), "1");
    (*conn)->close();
    auto body = co_await drain(**in);
    CO_ASSERT_TRUE(body);
    EXPECT_EQ(*body, hex("ff"));
    // The linger over, the connection goes with the stream.
    EXPECT_FALSE((co_await server->finished()).empty());
  }());
}

TEST_F(RequestStreamTest, H2TransportRefusesAUriItCannotBuildAndNamesAFailedHandshake) {
  t_.run([this]() -> Task<> {
    auto bad = co_await transport::dial(net::RuntimeTcpConn::create(dial(), false), "bad host", "/");
    CO_ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "h2 build request: invalid uri https://bad host/");
    (void)acceptor_.accept();

    auto sock = dial();
    acceptor_.accept().close();
    auto conn = net::RuntimeTcpConn::create(std::move(sock), false);
    (void)conn->close();
    auto failed = co_await transport::dial(std::move(conn), "h", "/");
    CO_ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("h2 handshake: ")) << failed.error().message();
  }());
}

}  // namespace
}  // namespace vexa::h2

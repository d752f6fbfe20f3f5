// yamux sessions against a scripted raw peer and against each other:
// frames on the wire, windows, pings, limits and the session's end.
#include "mux/yamux/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sys/socket.h>

#include <chrono>
#include <vector>

#include "mux_test_util.hpp"
#include "proto/yamux/frame.hpp"
#include "support/hex.hpp"
#include "support/test_runtime.hpp"

namespace vexa::mux::yamux {
namespace {

namespace asio = boost::asio;
namespace frame = proto::yamux;
namespace flag = frame::flag;
using frame::Type;
using std::chrono::milliseconds;
using vexa::testing::hex;

struct Ends {
  std::shared_ptr<YamuxSession> session;
  mux::testing::RawPeer peer;

  // The next frame header the session sent that is no ping.
  io::Task<std::optional<frame::Header>> next() {
    for (;;) {
      auto raw = co_await peer.take(frame::kHeaderLen);
      if (!raw) co_return std::nullopt;
      auto h = frame::decode_header(*raw);
      if (!h) co_return std::nullopt;
      if (h->type != Type::Ping) co_return *h;
    }
  }
  io::Task<bool> send(Type type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
                      base::ConstByteSpan body = {}) {
    const auto h = frame::encode_header({type, flags, id, length});
    base::Bytes wire(h.begin(), h.end());
    wire.insert(wire.end(), body.begin(), body.end());
    co_return co_await peer.put(wire);
  }
};

YamuxConfig quiet_config() {
  YamuxConfig c;
  c.ping_interval = std::chrono::hours(1);
  c.open_timeout = milliseconds(300);
  return c;
}

io::Task<Ends> start(vexa::testing::TestRuntime& t, bool client, YamuxConfig config = quiet_config()) {
  auto [ours, theirs] = io::DuplexConn::pair();
  auto ex = co_await asio::this_coro::executor;
  auto session = client ? YamuxSession::client(std::move(ours), ex, t.runtime_ptr(), config)
                        : YamuxSession::server(std::move(ours), ex, t.runtime_ptr(), config);
  co_return Ends{std::move(session), {std::move(theirs)}};
}

TEST(YamuxSession, ClientFramesPingAnswerAndSendWindow) {
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    auto e = co_await start(t, true);
    // The keepalive's first ping leaves at once.
    EXPECT_EQ(co_await e.peer.take(12), hex("00 02 0001 00000000 00000000"));
    auto s = co_await e.session->open_plain();
    EXPECT_TRUE(s);
    if (!s) co_return;
    EXPECT_EQ(co_await e.peer.take(12), hex("00 01 0001 00000001 00000000"));
    // A ping of 7 is answered.
    EXPECT_TRUE(co_await e.send(Type::Ping, flag::kSyn, 0, 7));
    EXPECT_EQ(co_await e.peer.take(12), hex("00 02 0002 00000000 00000007"));
    // 200,000 bytes: Data of 65,524 three times, then 3,428.
    const base::Bytes data(200000, 0x61);
    EXPECT_EQ(co_await (*s)->write(data), 200000u);
    for (std::uint32_t len : {65524u, 65524u, 65524u, 3428u}) {
      auto h = co_await e.next();
      EXPECT_TRUE(h && h->type == Type::Data && h->length == len && h->stream_id == 1);
      EXPECT_TRUE(co_await e.peer.take(len));
    }
    EXPECT_EQ(co_await (*s)->write({}), 0u);
    // 62,144 more fill the window; the rest waits for credit.
    bool done = false;
    auto ex = co_await asio::this_coro::executor;
    const base::Bytes more(100000, 0x62);
    asio::co_spawn(
        ex, [&]() -> io::Task<> { done = static_cast<bool>(co_await (*s)->write(more)); }, asio::detached);
    std::size_t got = 0;
    while (got < 62144) {
      auto h = co_await e.next();
      EXPECT_TRUE(h && h->type == Type::Data);
      if (!h) co_return;
      EXPECT_TRUE(co_await e.peer.take(h->length));
      got += h->length;
    }
    EXPECT_EQ(got, 62144u);
    EXPECT_TRUE(co_await e.peer.quiet());
    EXPECT_FALSE(done);
    EXPECT_TRUE(co_await e.send(Type::WindowUpdate, flag::kAck, 1, 40000));
    auto h = co_await e.next();
    EXPECT_TRUE(h && h->length == 37856);
    if (h) {
      EXPECT_TRUE(co_await e.peer.take(h->length));
    }
    co_await vexa::testing::pause(milliseconds(20));
    EXPECT_TRUE(done);
    // close: one FIN; a second close sends nothing.
    EXPECT_TRUE((*s)->close());
    EXPECT_TRUE((*s)->close());
    auto fin = co_await e.next();
    EXPECT_TRUE(fin && fin->type == Type::WindowUpdate && fin->flags == flag::kFin && fin->stream_id == 1);
    EXPECT_TRUE(co_await e.peer.quiet());
  }());
}

TEST(YamuxSession, ReceiveWindowGrantsAndLimits) {
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    auto e = co_await start(t, false);
    EXPECT_TRUE(co_await e.send(Type::WindowUpdate, flag::kSyn, 1, 0));
    auto s = co_await e.session->accept();
    EXPECT_TRUE(s);
    if (!s) co_return;
    auto ack = co_await e.next();
    EXPECT_TRUE(ack && ack->flags == flag::kAck && ack->stream_id == 1);
    // Data for an unknown stream is read past; the session goes on.
    EXPECT_TRUE(co_await e.send(Type::Data, 0, 9, 10000, base::Bytes(10000, 0)));
    // The whole initial window, in 64 KiB frames.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(co_await e.send(Type::Data, 0, 1, 65536, base::Bytes(65536, 0x33)));
    // Nothing is granted until half the window has been read; then one
    // update gives back every byte read.
    base::Bytes buf(65536);
    for (int i = 0; i < 2; ++i) {
      base::Bytes chunk(65536);
      EXPECT_TRUE(co_await stream::read_full(**s, chunk));
      if (i == 0) {
        EXPECT_TRUE(co_await e.peer.quiet(milliseconds(50)));
      }
    }
    auto grant = co_await e.next();
    EXPECT_TRUE(grant && grant->type == Type::WindowUpdate && grant->flags == 0 && grant->length == 131072);
    // One byte beyond the window left: GoAway with code 1, the session ends.
    EXPECT_TRUE(co_await e.send(Type::Data, 0, 1, 131073, base::Bytes(131073, 0)));
    auto away = co_await e.next();
    EXPECT_TRUE(away && away->type == Type::GoAway && away->length == 1);
    for (int i = 0; i < 2; ++i) {
      base::Bytes chunk(65536);
      EXPECT_TRUE(co_await stream::read_full(**s, chunk));
    }
    EXPECT_EQ(co_await (*s)->read(buf), 0u);
    EXPECT_FALSE(co_await (*s)->write(hex("01")));
  }());
}

// Streams that read in the same turn of the scheduler each get their own
// whole grant, however many they are: none lost, merged or held back, over
// a kernel carrier (where they go out gathered) and over any other.
TEST(YamuxSession, StreamsReadTogetherEachGetTheirWholeGrant) {
  static constexpr std::uint32_t kStreams = 40;
  static constexpr std::uint32_t kHalfWindow = frame::kInitialWindow / 2;
  for (const bool kernel : {true, false}) {
    SCOPED_TRACE(kernel ? "over loopback TCP" : "over a pipe pair");
    vexa::testing::TestRuntime t;
    t.run([&]() -> io::Task<> {
      io::StreamConnPtr ours, theirs;
      if (kernel) {
        auto ends = co_await mux::testing::tcp_loopback();
        ours = std::move(ends.server);
        theirs = std::move(ends.client);
      } else {
        auto [a, b] = io::DuplexConn::pair();
        ours = std::move(a);
        theirs = std::move(b);
      }
      auto ex = co_await asio::this_coro::executor;
      auto session = YamuxSession::server(std::move(ours), ex, t.runtime_ptr(), quiet_config());
      auto put = [&](Type type, std::uint16_t flags, std::uint32_t id, base::ConstByteSpan body) -> io::Task<bool> {
        const auto h = frame::encode_header({type, flags, id, static_cast<std::uint32_t>(body.size())});
        base::Bytes wire(h.begin(), h.end());
        wire.insert(wire.end(), body.begin(), body.end());
        co_return static_cast<bool>(co_await stream::write_all(*theirs, wire));
      };
      // The next frame head that is no ping, its payload read past.
      auto next = [&]() -> io::Task<std::optional<frame::Header>> {
        for (;;) {
          base::Bytes raw(frame::kHeaderLen);
          auto ok = co_await io::with_timeout(stream::read_full(*theirs, raw), std::chrono::seconds(5));
          if (!ok || !*ok) co_return std::nullopt;
          auto h = frame::decode_header(raw);
          if (h && h->type != Type::Ping) co_return *h;
        }
      };
      std::vector<io::StreamConnPtr> streams;
      for (std::uint32_t i = 0; i < kStreams; ++i) {
        EXPECT_TRUE(co_await put(Type::WindowUpdate, flag::kSyn, 2 * i + 1, {}));
        auto s = co_await session->accept();
        EXPECT_TRUE(s);
        if (!s) co_return;
        streams.push_back(std::move(*s));
        auto ack = co_await next();
        EXPECT_TRUE(ack && ack->flags == flag::kAck);
      }
      const base::Bytes half(kHalfWindow, 0x5C);
      for (std::uint32_t i = 0; i < kStreams; ++i) EXPECT_TRUE(co_await put(Type::Data, 0, 2 * i + 1, half));
      co_await vexa::testing::pause(milliseconds(100));
      // Every stream reads what it holds, one after the other, with no wait
      // between: the grants all fall due in one turn.
      std::size_t done = 0;
      for (auto& s : streams) {
        io::spawn_detached_task(ex, [](io::StreamConn& c, std::size_t& count) -> io::Task<> {
          base::Bytes got(kHalfWindow);
          EXPECT_TRUE(co_await stream::read_full(c, got));
          ++count;
        }(*s, done));
      }
      std::vector<std::uint32_t> credit(kStreams, 0);
      for (std::uint32_t k = 0; k < kStreams; ++k) {
        auto h = co_await next();
        EXPECT_TRUE(h);
        if (!h) break;
        EXPECT_TRUE(h->type == Type::WindowUpdate && h->flags == 0 && h->stream_id % 2 == 1 &&
                    h->stream_id < 2 * kStreams);
        if (h->stream_id % 2 == 1 && h->stream_id < 2 * kStreams) credit[h->stream_id / 2] += h->length;
      }
      EXPECT_EQ(done, kStreams);
      EXPECT_EQ(credit, std::vector<std::uint32_t>(kStreams, kHalfWindow));
      base::Bytes one(1);
      EXPECT_FALSE(co_await io::with_timeout(theirs->read(one), milliseconds(100)));
      session->close();
    }());
  }
}

// A grant goes out ahead of data already queued on the session: the peer
// may be waiting for it, while that data may wait for the carrier.
TEST(YamuxSession, AWindowUpdateOvertakesQueuedData) {
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    auto e = co_await start(t, false);
    std::vector<io::StreamConnPtr> streams;
    for (std::uint32_t id = 1; id <= 13; id += 2) {
      EXPECT_TRUE(co_await e.send(Type::WindowUpdate, flag::kSyn, id, 0));
      auto s = co_await e.session->accept();
      EXPECT_TRUE(s);
      if (!s) co_return;
      streams.push_back(std::move(*s));
    }
    EXPECT_TRUE(co_await e.send(Type::Data, 0, 1, 131072, base::Bytes(131072, 0x33)));
    // Six whole send windows: more than the carrier holds while its far end
    // reads nothing, so the rest waits in the session's queue.
    const base::Bytes window(frame::kInitialWindow, 0x44);
    const std::uint64_t queued = (streams.size() - 1) * window.size();
    auto ex = co_await asio::this_coro::executor;
    for (std::size_t i = 1; i < streams.size(); ++i) {
      io::spawn_detached_task(ex, [](io::StreamConn& s, const base::Bytes& b) -> io::Task<> {
        EXPECT_TRUE(co_await stream::write_all(s, b));
      }(*streams[i], window));
    }
    co_await vexa::testing::pause(milliseconds(200));
    base::Bytes half(131072);
    EXPECT_TRUE(co_await stream::read_full(*streams[0], half));
    std::uint64_t data_before = 0;
    for (;;) {
      auto h = co_await e.next();
      EXPECT_TRUE(h);
      if (!h) co_return;
      if (h->type == Type::WindowUpdate && h->stream_id == 1 && h->flags == 0) {
        EXPECT_EQ(h->length, 131072u);
        break;
      }
      if (h->type == Type::Data && h->length > 0) {
        EXPECT_TRUE(co_await e.peer.take(h->length));
        data_before += h->length;
      }
    }
    EXPECT_LT(data_before, queued);
  }());
}

// Streams that write faster than the carrier drains wait with a few frames
// queued, not with the whole of their send windows copied into the queue;
// nothing is lost once the far end reads.
TEST(YamuxSession, WritersThatOutrunTheCarrierWaitWithFewFramesQueued) {
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    auto e = co_await start(t, true);
    std::vector<io::StreamConnPtr> streams;
    for (int i = 0; i < 13; ++i) {
      auto s = co_await e.session->open_plain();
      EXPECT_TRUE(s);
      if (!s) co_return;
      streams.push_back(std::move(*s));
    }
    const std::size_t offered = streams.size() * frame::kInitialWindow;
    mux::testing::StalledWriters writers;
    writers.start(co_await asio::this_coro::executor, streams, frame::kInitialWindow);
    co_await vexa::testing::pause(milliseconds(300));
    // The carrier holds 1 MiB; the session a batch and a few frames more.
    EXPECT_LE(writers.taken->load(), std::size_t{2} << 20);
    std::size_t arrived = 0;
    while (arrived < offered) {
      auto h = co_await e.next();
      EXPECT_TRUE(h);
      if (!h) co_return;
      if (h->type != Type::Data || h->length == 0) continue;
      EXPECT_TRUE(co_await e.peer.take(h->length));
      arrived += h->length;
    }
    for (int i = 0; i < 500 && writers.running->load() > 0; ++i) co_await vexa::testing::pause(milliseconds(10));
    EXPECT_EQ(writers.taken->load(), offered);
  }());
}

// The write timeout bounds each carrier write, not the traffic: a slow
// reader that keeps taking bytes keeps the session, one that stops ends it.
TEST(YamuxSession, AStuckCarrierWriteEndsTheSession) {
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    auto config = quiet_config();
    config.write_timeout = milliseconds(1000);
    auto e = co_await start(t, true, config);
    auto ex = co_await asio::this_coro::executor;
    const base::Bytes window(frame::kInitialWindow, 0x44);
    std::vector<io::StreamConnPtr> streams;
    // Whole send windows on `n` more streams, written from tasks of their own.
    auto send_windows = [&](int n) -> io::Task<> {
      for (int i = 0; i < n; ++i) {
        auto s = co_await e.session->open_plain();
        EXPECT_TRUE(s);
        if (!s) co_return;
        streams.push_back(std::move(*s));
        io::spawn_detached_task(ex, [](io::StreamConn& s, const base::Bytes& b) -> io::Task<> {
          (void)co_await stream::write_all(s, b);
        }(*streams.back(), window));
      }
    };
    co_await send_windows(8);
    // 2 MiB read in 32 KiB pieces 20 ms apart: longer than the timeout in
    // all, never that long on one write.
    for (std::size_t taken = 0; taken < 8 * window.size(); taken += 32768) {
      EXPECT_TRUE(co_await e.peer.take(32768));
      co_await vexa::testing::pause(milliseconds(20));
    }
    EXPECT_FALSE(e.session->is_closed());
    // More than the carrier holds, and nobody reads.
    co_await send_windows(5);
    for (int i = 0; i < 1000 && !e.session->is_closed(); ++i) co_await vexa::testing::pause(milliseconds(10));
    EXPECT_TRUE(e.session->is_closed());
    // The writing tasks see the end before their streams go.
    co_await vexa::testing::pause(milliseconds(100));
  }());
}

TEST(YamuxSession, ResetAndWrongParity) {
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    auto e = co_await start(t, false);
    EXPECT_TRUE(co_await e.send(Type::Data, flag::kSyn, 3, 2, hex("aabb")));
    auto s = co_await e.session->accept();
    EXPECT_TRUE(s);
    if (!s) co_return;
    EXPECT_TRUE(co_await e.send(Type::WindowUpdate, flag::kRst, 3, 0));
    co_await vexa::testing::pause(milliseconds(20));
    base::Bytes two(2);
    EXPECT_EQ(co_await (*s)->read(two), 2u);
    auto after = co_await (*s)->read(two);
    EXPECT_TRUE(!after && after.error().is(base::BaseError::Kind::Closed));
    EXPECT_FALSE(co_await (*s)->write(hex("01")));
    // A server that gets an even SYN ends the session; so does a client
    // that gets an odd one.
    EXPECT_TRUE(co_await e.send(Type::WindowUpdate, flag::kSyn, 2, 0));
    EXPECT_FALSE(co_await e.session->accept());
    EXPECT_TRUE(e.session->is_closed());
    auto c = co_await start(t, true);
    EXPECT_TRUE(co_await c.send(Type::WindowUpdate, flag::kSyn, 1, 0));
    co_await vexa::testing::pause(milliseconds(50));
    EXPECT_TRUE(c.session->is_closed());
  }());
}

TEST(YamuxSession, UnansweredOpensWaitThenTimeOut) {
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    auto e = co_await start(t, true);
    std::vector<io::StreamConnPtr> open;
    for (int i = 0; i < 256; ++i) {
      auto s = co_await e.session->open_plain();
      EXPECT_TRUE(s);
      if (!s) co_return;
      open.push_back(std::move(*s));
    }
    auto late = co_await e.session->open_plain();
    EXPECT_TRUE(!late && late.error().message() == "i/o timeout");
    // An ACK gives its permit back.
    EXPECT_TRUE(co_await e.send(Type::WindowUpdate, flag::kAck, 1, 0));
    auto next = co_await e.session->open_plain();
    EXPECT_TRUE(next);
    e.session->close();
    auto closed = co_await e.session->open_plain();
    EXPECT_TRUE(!closed && closed.error().is(base::BaseError::Kind::Closed));
  }());
}

// The wake-up the first answer left behind ends no later wait: a late
// answer to the second ping is still the one that times it.
TEST(YamuxSession, EachPingIsTimedByItsOwnAnswer) {
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    auto config = quiet_config();
    config.ping_interval = milliseconds(20);
    config.ping_timeout = std::chrono::seconds(60);
    auto e = co_await start(t, true, config);
    EXPECT_EQ(co_await e.peer.take(12), hex("00 02 0001 00000000 00000000"));
    EXPECT_TRUE(co_await e.send(Type::Ping, flag::kAck, 0, 0));
    EXPECT_EQ(co_await e.peer.take(12), hex("00 02 0001 00000000 00000001"));
    const milliseconds late(300);
    co_await vexa::testing::pause(late);
    EXPECT_TRUE(co_await e.send(Type::Ping, flag::kAck, 0, 1));
    for (int i = 0; i < 500 && e.session->rtt() < late; ++i) co_await vexa::testing::pause(milliseconds(20));
    EXPECT_GE(e.session->rtt(), late);
  }());
}

// A read abandoned while it waits leaves no buffer behind for the session
// to fill: the payload that comes next, and the credit it holds, go to the
// next read.
TEST(YamuxSession, AnAbandonedReadLeavesThePayloadToTheNext) {
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    auto e = co_await start(t, false);
    EXPECT_TRUE(co_await e.send(Type::WindowUpdate, flag::kSyn, 1, 0));
    auto s = co_await e.session->accept();
    EXPECT_TRUE(s);
    if (!s) co_return;
    auto ack = co_await e.next();
    EXPECT_TRUE(ack && ack->has(flag::kAck));
    auto ex = co_await asio::this_coro::executor;
    base::Bytes gone(8);
    auto waiting = io::spawn_task(ex, [](io::StreamConn& in, base::Bytes& into) -> io::Task<> {
      (void)co_await in.read(into);
    }(**s, gone));
    co_await vexa::testing::pause(milliseconds(10));
    waiting.abort();
    for (int i = 0; i < 100 && !waiting.finished(); ++i) co_await vexa::testing::pause(milliseconds(1));
    EXPECT_TRUE(waiting.finished());
    const base::Bytes half(frame::kInitialWindow / 2, 0x61);
    EXPECT_TRUE(co_await e.send(Type::Data, 0, 1, static_cast<std::uint32_t>(half.size()), half));
    base::Bytes got(half.size());
    EXPECT_TRUE(co_await stream::read_full(**s, got));
    EXPECT_EQ(got, half);
    EXPECT_EQ(gone, base::Bytes(8, 0));
    auto grant = co_await e.next();
    EXPECT_TRUE(grant);
    if (!grant) co_return;
    EXPECT_EQ(grant->type, Type::WindowUpdate);
    EXPECT_EQ(grant->length, half.size());
  }());
}

// Over a loopback socket, streams of both sessions write into the carrier
// themselves and have payloads read straight into their readers' buffers,
// while pings and window updates go out beside them and a small send
// buffer leaves writes half taken: every stream's bytes arrive whole and in
// order both ways, whatever the writes' sizes and the readers' buffers.
TEST(YamuxSession, OverAKernelCarrierStreamsBothWaysArriveWholeAndInOrder) {
  using namespace boost::asio::experimental::awaitable_operators;
  struct Case {
    std::vector<std::size_t> writes;  // taken in turn until `total`
    std::size_t total;
    std::size_t read_size;
  };
  const std::vector<Case> cases = {
      {{65536}, 3u << 20, 65536},
      {{1, 65524, 65525, 131048, 7, 300000, 2}, 2u << 20, 1000},
      {{12, 40000, 65536, 200000}, 1u << 20, 12},
      {{262144, 1}, 2u << 20, 131072},
  };
  vexa::testing::TestRuntime t(3);
  t.run([&]() -> io::Task<> {
    auto ends = co_await mux::testing::tcp_loopback();
    const int small = 8192;
    for (io::StreamConn* c : {ends.client.get(), ends.server.get()})
      EXPECT_EQ(::setsockopt(c->kernel_stream()->native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    YamuxConfig config;
    config.ping_interval = milliseconds(2);
    auto client = YamuxSession::client(std::move(ends.client), t.strand(), t.runtime_ptr(), config);
    auto server = YamuxSession::server(std::move(ends.server), t.strand(), t.runtime_ptr(), config);
    std::vector<io::StreamConnPtr> ours, theirs;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      auto opened = co_await client->open_plain();
      EXPECT_TRUE(opened);
      if (!opened) co_return;
      ours.push_back(std::move(*opened));
      auto accepted = co_await server->accept();
      EXPECT_TRUE(accepted);
      if (!accepted) co_return;
      theirs.push_back(std::move(*accepted));
    }
    const auto pattern = [](std::size_t i, std::size_t n, std::uint8_t salt) {
      base::Bytes b(n);
      for (std::size_t k = 0; k < n; ++k) b[k] = static_cast<std::uint8_t>(k * 7 + i * 31 + salt + (k >> 11));
      return b;
    };
    auto write = [](io::StreamConn& s, base::Bytes data, std::vector<std::size_t> sizes) -> io::Task<bool> {
      for (std::size_t at = 0, turn = 0; at < data.size(); ++turn) {
        const std::size_t n = std::min(sizes[turn % sizes.size()], data.size() - at);
        // From a buffer spoilt as soon as the write returns: whatever the
        // socket did not take must have been copied by then.
        base::Bytes scratch(data.begin() + static_cast<std::ptrdiff_t>(at),
                            data.begin() + static_cast<std::ptrdiff_t>(at + n));
        const bool wrote = static_cast<bool>(co_await stream::write_all(s, scratch));
        std::fill(scratch.begin(), scratch.end(), std::uint8_t{0xEE});
        if (!wrote) co_return false;
        at += n;
      }
      co_return true;
    };
    auto read = [](io::StreamConn& s, std::size_t want, std::size_t size) -> io::Task<base::Bytes> {
      base::Bytes got;
      base::Bytes out(size);
      while (got.size() < want) {
        auto n = co_await s.read(out);
        if (!n || *n == 0) break;
        got.insert(got.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      co_return got;
    };
    std::vector<std::future<bool>> writes;
    std::vector<std::future<base::Bytes>> reads;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      for (auto* side : {&ours, &theirs}) {
        const std::uint8_t salt = side == &ours ? 1 : 2;
        writes.push_back(asio::co_spawn(t.strand(), write(*(*side)[i], pattern(i, c.total, salt), c.writes),
                                        asio::use_future));
        auto& far = side == &ours ? theirs : ours;
        reads.push_back(asio::co_spawn(t.strand(), read(*far[i], c.total, c.read_size),
                                       asio::use_future));
      }
    }
    for (std::size_t i = 0; i < reads.size(); ++i) {
      while (reads[i].wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        co_await vexa::testing::pause(milliseconds(10));
      const std::size_t k = i / 2;
      const std::uint8_t salt = i % 2 == 0 ? 1 : 2;
      EXPECT_EQ(reads[i].get() == pattern(k, cases[k].total, salt), true) << "stream " << k << " way " << i % 2;
      EXPECT_TRUE(writes[i].get()) << "stream " << k << " way " << i % 2;
    }
    EXPECT_FALSE(client->is_closed());
    EXPECT_FALSE(server->is_closed());
    client->close();
    server->close();
  }());
}

TEST(YamuxSession, PairEchoesAndMeasuresTheRoundTrip) {
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    auto [a, b] = io::DuplexConn::pair();
    auto ex = co_await asio::this_coro::executor;
    auto client = YamuxSession::client(std::move(a), ex, t.runtime_ptr());
    auto server = YamuxSession::server(std::move(b), ex, t.runtime_ptr());
    auto opened = co_await client->open_stream(hex("01 7f000001 0050"), false, false);
    EXPECT_TRUE(opened);
    if (!opened) co_return;
    auto accepted = co_await server->accept();
    EXPECT_TRUE(accepted);
    if (!accepted) co_return;
    base::Bytes request(9);
    EXPECT_TRUE(co_await stream::read_full(**accepted, request));
    EXPECT_EQ(request, hex("0000 01 7f000001 0050"));
    const base::Bytes big(1 << 20, 0x5a);
    asio::co_spawn(
        ex,
        [&]() -> io::Task<> {
          auto ok = co_await (**accepted).write(hex("00"));
          EXPECT_TRUE(ok);
          ok = co_await (**accepted).write(big);
          EXPECT_TRUE(ok);
        },
        asio::detached);
    base::Bytes back(big.size());
    EXPECT_TRUE(co_await stream::read_full(**opened, back));
    EXPECT_EQ(back, big);
    co_await vexa::testing::pause(milliseconds(50));
    EXPECT_GT(client->rtt().count(), 0);
  }());
}

}  // namespace
}  // namespace vexa::mux::yamux

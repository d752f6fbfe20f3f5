// smux sessions against a scripted raw peer (the exact frames on the wire)
// and against each other: ids, frame sizes, split reads, stream states and
// the session's end.
#include "mux/smux/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include "mux_test_util.hpp"
#include "proto/smux/frame.hpp"
#include "relay/pipe_pool.hpp"
#include "relay/relay.hpp"
#include "stream/stream_io.hpp"
#include "support/hex.hpp"
#include "support/test_runtime.hpp"

namespace vexa::mux::smux {
namespace {

using std::chrono::milliseconds;
using vexa::testing::hex;
namespace frame = proto::smux;
namespace asio = boost::asio;

struct Ends {
  std::shared_ptr<SmuxSession> session;
  mux::testing::RawPeer peer;
};

io::Task<Ends> start(vexa::testing::TestRuntime& t, bool client, SmuxConfig config = {}) {
  auto [ours, theirs] = io::DuplexConn::pair();
  auto ex = co_await asio::this_coro::executor;
  auto session = client ? SmuxSession::client(std::move(ours), ex, t.runtime_ptr(), config)
                        : SmuxSession::server(std::move(ours), ex, t.runtime_ptr(), config);
  co_return Ends{std::move(session), {std::move(theirs)}};
}

base::Bytes header(frame::Cmd cmd, std::uint16_t len, std::uint32_t id) {
  base::Bytes out(frame::kHeaderLen);
  frame::encode_header(out, {cmd, len, id});
  return out;
}

// A data frame of `n` pattern bytes for stream `id` onto `wire`, its
// payload onto `sent` too.
void append_psh(base::Bytes& wire, base::Bytes& sent, std::size_t n, std::uint32_t id) {
  const auto head = header(frame::Cmd::Psh, static_cast<std::uint16_t>(n), id);
  wire.insert(wire.end(), head.begin(), head.end());
  mux::testing::append_payload(wire, sent, n, id);
}

// Streams 3 and 5 opened by a raw peer at `wire` and accepted by `session`.
io::Task<std::pair<std::optional<io::StreamConnPtr>, std::optional<io::StreamConnPtr>>> open_3_and_5(
    SmuxSession& session, io::StreamConn& wire) {
  base::Bytes opens = header(frame::Cmd::Syn, 0, 3);
  const auto syn5 = header(frame::Cmd::Syn, 0, 5);
  opens.insert(opens.end(), syn5.begin(), syn5.end());
  EXPECT_TRUE(co_await stream::write_all(wire, opens));
  auto s3 = co_await session.accept();
  auto s5 = co_await session.accept();
  EXPECT_TRUE(s3 && s5);
  co_return std::pair{std::move(s3), std::move(s5)};
}

TEST(SmuxSession, ClientFramesOnTheWire) {
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    auto e = co_await start(t, true);
    auto s = co_await e.session->open_plain();
    EXPECT_TRUE(s);
    if (!s) co_return;
    EXPECT_EQ(co_await e.peer.take(8), hex("01 00 0000 03000000"));
    // 100,000 bytes: PSH of 32,768 three times, then 1,696.
    const base::Bytes data(100000, 0x61);
    EXPECT_EQ(co_await (*s)->write(data), 100000u);
    for (std::size_t len : {32768u, 32768u, 32768u, 1696u}) {
      EXPECT_EQ(co_await e.peer.take(8), header(frame::Cmd::Psh, static_cast<std::uint16_t>(len), 3));
      EXPECT_EQ(co_await e.peer.take(len), base::Bytes(len, 0x61));
    }
    // A buffer written whole is cut the same way, its bytes unchanged.
    struct Case {
      std::size_t size;
      std::vector<std::size_t> frames;
    };
    for (const Case& c : {Case{1, {1}}, Case{32768, {32768}}, Case{40000, {32768, 7232}},
                          Case{65536, {32768, 32768}}, Case{70000, {32768, 32768, 4464}}}) {
      base::Buffer buf = base::Buffer::with_size(c.size);
      for (std::size_t i = 0; i < c.size; ++i) buf.free_bytes()[i] = static_cast<std::uint8_t>(i * 7);
      buf.extend(c.size);
      EXPECT_TRUE(co_await (*s)->write_buffer(std::move(buf))) << c.size;
      std::size_t at = 0;
      for (std::size_t len : c.frames) {
        EXPECT_EQ(co_await e.peer.take(8), header(frame::Cmd::Psh, static_cast<std::uint16_t>(len), 3)) << c.size;
        auto body = co_await e.peer.take(len);
        EXPECT_TRUE(body);
        if (!body) co_return;
        for (std::size_t i = 0; i < len; ++i) {
          if ((*body)[i] != static_cast<std::uint8_t>((at + i) * 7)) {
            ADD_FAILURE() << c.size << ": byte " << at + i;
            break;
          }
        }
        at += len;
      }
    }
    EXPECT_EQ(co_await (*s)->write({}), 0u);
    // The next stream is 5; closing sends exactly one FIN.
    auto s5 = co_await e.session->open_plain();
    EXPECT_EQ(co_await e.peer.take(8), hex("01 00 0000 05000000"));
    EXPECT_TRUE((*s)->close());
    EXPECT_TRUE((*s)->close());
    EXPECT_EQ(co_await e.peer.take(8), hex("01 01 0000 03000000"));
    EXPECT_TRUE(co_await e.peer.quiet());
    EXPECT_FALSE(co_await (*s)->write(hex("01")));
    EXPECT_FALSE(co_await (*s)->write_buffer(base::Buffer::from_bytes(hex("01"))));
    // Releasing the last handle closes the stream as well.
    s5->reset();
    EXPECT_EQ(co_await e.peer.take(8), hex("01 01 0000 05000000"));
  }());
}

// smux has no send window: only the session's queue stands between a
// writer and a carrier nobody reads. It holds about a batch, and nothing
// is lost once the far end reads.
TEST(SmuxSession, AWriterThatOutrunsTheCarrierWaitsWithFewFramesQueued) {
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    auto e = co_await start(t, true);
    std::vector<io::StreamConnPtr> streams;
    auto s = co_await e.session->open_plain();
    EXPECT_TRUE(s);
    if (!s) co_return;
    streams.push_back(std::move(*s));
    const std::size_t offered = std::size_t{4} << 20;
    mux::testing::StalledWriters writers;
    writers.start(co_await asio::this_coro::executor, streams, offered);
    co_await vexa::testing::pause(milliseconds(300));
    // The carrier holds 1 MiB; the session a batch and a few frames more.
    EXPECT_LE(writers.taken->load(), std::size_t{2} << 20);
    std::size_t arrived = 0;
    while (arrived < offered) {
      auto raw = co_await e.peer.take(frame::kHeaderLen);
      EXPECT_TRUE(raw);
      if (!raw) co_return;
      auto h = frame::decode_header(*raw);
      EXPECT_TRUE(h);
      if (!h) co_return;
      const std::size_t n = frame::payload_len(*h);
      if (n > 0) {
        EXPECT_TRUE(co_await e.peer.take(n));
      }
      arrived += n;
    }
    for (int i = 0; i < 500 && writers.running->load() > 0; ++i) co_await vexa::testing::pause(milliseconds(10));
    EXPECT_EQ(writers.taken->load(), offered);
  }());
}

TEST(SmuxSession, StreamIdsAtTheWrap) {
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    for (std::uint32_t counter : {0xFFFFFFFFu, 0xFFFFFFFEu}) {
      auto e = co_await start(t, true, {.keepalive = std::chrono::seconds(10), .id_counter = counter});
      auto first = co_await e.session->open_plain();
      EXPECT_EQ(first ? std::string() : first.error().message(), "smux: stream id overflow (GoAway)");
      auto second = co_await e.session->open_plain();
      EXPECT_EQ(second ? std::string() : second.error().message(), "smux: stream id exhausted (GoAway)");
    }
    auto e = co_await start(t, false, {.keepalive = std::chrono::seconds(10), .id_counter = 0xFFFFFFFCu});
    auto last = co_await e.session->open_plain();
    EXPECT_TRUE(last);
    EXPECT_EQ(co_await e.peer.take(8), hex("01 00 0000 feffffff"));
    EXPECT_FALSE(co_await e.session->open_plain());
  }());
}

TEST(SmuxSession, ServerTakesFramesOverEveryCutOfTheirHeaders) {
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    auto e = co_await start(t, false);
    base::Bytes wire = header(frame::Cmd::Syn, 0, 3);
    // A SYN, NOP and FIN with length fields carry no payload.
    auto nop = header(frame::Cmd::Nop, 7, 0);
    wire.insert(wire.end(), nop.begin(), nop.end());
    base::Bytes expected;
    for (std::size_t cut = 0; cut <= frame::kHeaderLen; ++cut) {
      const auto payload = hex("0102030405");
      auto psh = header(frame::Cmd::Psh, 5, 3);
      psh.insert(psh.end(), payload.begin(), payload.end());
      // Written in two pieces at `cut`, with a pause between them.
      base::Bytes a(psh.begin(), psh.begin() + static_cast<std::ptrdiff_t>(cut));
      base::Bytes b(psh.begin() + static_cast<std::ptrdiff_t>(cut), psh.end());
      wire.insert(wire.end(), a.begin(), a.end());
      EXPECT_TRUE(co_await e.peer.put(wire));
      co_await vexa::testing::pause(milliseconds(2));
      wire = b;
      expected.insert(expected.end(), payload.begin(), payload.end());
    }
    EXPECT_TRUE(co_await e.peer.put(wire));
    auto s = co_await e.session->accept();
    EXPECT_TRUE(s);
    if (!s) co_return;
    base::Bytes got(expected.size());
    EXPECT_TRUE(co_await stream::read_full(**s, got));
    EXPECT_EQ(got, expected);

    // Payloads queued before a read are taken together, up to its room.
    EXPECT_TRUE(co_await e.peer.put(header(frame::Cmd::Psh, 2, 3)));
    EXPECT_TRUE(co_await e.peer.put(hex("aabb")));
    EXPECT_TRUE(co_await e.peer.put(header(frame::Cmd::Psh, 1, 3)));
    EXPECT_TRUE(co_await e.peer.put(hex("cc")));
    co_await vexa::testing::pause(milliseconds(20));
    base::Bytes buf(8);
    EXPECT_EQ(co_await (*s)->read(buf), 3u);
    EXPECT_EQ(base::Bytes(buf.begin(), buf.begin() + 3), hex("aabbcc"));
    base::Bytes two = header(frame::Cmd::Psh, 3, 3);
    for (const auto& part : {hex("010203"), header(frame::Cmd::Psh, 2, 3), hex("0405")})
      two.insert(two.end(), part.begin(), part.end());
    EXPECT_TRUE(co_await e.peer.put(two));
    co_await vexa::testing::pause(milliseconds(20));
    base::Bytes four(4);
    EXPECT_EQ(co_await (*s)->read(four), 4u);
    EXPECT_EQ(four, hex("01020304"));
    EXPECT_EQ(co_await (*s)->read(buf), 1u);
    EXPECT_EQ(buf[0], 0x05);

    // After the peer's FIN: reads end, writes fail.
    EXPECT_TRUE(co_await e.peer.put(header(frame::Cmd::Fin, 0, 3)));
    EXPECT_EQ(co_await (*s)->read(buf), 0u);
    EXPECT_FALSE(co_await (*s)->write(hex("01")));
  }());
}

// A reader that waits lends its buffer: payloads land there straight from
// the session's read-ahead, several frames in one read, and what does not
// fit is queued in order behind. A read abandoned while it waits leaves no
// buffer behind for the session to fill.
TEST(SmuxSession, WaitingReadersAreHandedPayloadsInOrder) {
  using namespace boost::asio::experimental::awaitable_operators;
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    auto e = co_await start(t, false);
    EXPECT_TRUE(co_await e.peer.put(header(frame::Cmd::Syn, 0, 3)));
    auto s = co_await e.session->accept();
    EXPECT_TRUE(s);
    if (!s) co_return;
    auto& stream = **s;
    base::Bytes sent;
    base::Bytes wire;
    for (std::uint8_t i = 0; i < 3; ++i) {
      const base::Bytes payload(6, static_cast<std::uint8_t>(0x41 + i));
      const auto head = header(frame::Cmd::Psh, 6, 3);
      wire.insert(wire.end(), head.begin(), head.end());
      wire.insert(wire.end(), payload.begin(), payload.end());
      sent.insert(sent.end(), payload.begin(), payload.end());
    }
    base::Bytes first(10);
    auto [read, put] = co_await (stream.read(first) && e.peer.put(wire));
    EXPECT_TRUE(read && put);
    if (!read) co_return;
    const std::size_t n = *read;
    EXPECT_GE(n, 6u);
    base::Bytes got(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(n));
    base::Bytes rest(sent.size() - n);
    EXPECT_TRUE(co_await stream::read_full(stream, rest));
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, sent);

    // Every cut of a frame across two carrier writes, the reader waiting.
    const base::Bytes two = [] {
      base::Bytes w = header(frame::Cmd::Psh, 4, 3);
      for (const auto& part : {hex("31323334"), header(frame::Cmd::Psh, 2, 3), hex("3536")})
        w.insert(w.end(), part.begin(), part.end());
      return w;
    }();
    for (std::size_t cut = 1; cut < two.size(); ++cut) {
      base::Bytes six(6);
      auto halves = [&]() -> io::Task<bool> {
        if (!co_await e.peer.put(base::ConstByteSpan(two).first(cut))) co_return false;
        co_await vexa::testing::pause(milliseconds(1));
        co_return co_await e.peer.put(base::ConstByteSpan(two).subspan(cut));
      };
      auto [read, wrote] = co_await (stream::read_full(stream, six) && halves());
      EXPECT_TRUE(read && wrote) << "cut " << cut;
      EXPECT_EQ(six, hex("313233343536")) << "cut " << cut;
    }

    // An abandoned wait: the bytes that come next go to the next read.
    auto ex = co_await asio::this_coro::executor;
    base::Bytes gone(8);
    auto waiting = io::spawn_task(ex, [](io::StreamConn& in, base::Bytes& into) -> io::Task<> {
      (void)co_await in.read(into);
    }(stream, gone));
    co_await vexa::testing::pause(milliseconds(10));
    waiting.abort();
    for (int i = 0; i < 100 && !waiting.finished(); ++i) co_await vexa::testing::pause(milliseconds(1));
    EXPECT_TRUE(waiting.finished());
    base::Bytes psh = header(frame::Cmd::Psh, 3, 3);
    const auto abc = hex("616263");
    psh.insert(psh.end(), abc.begin(), abc.end());
    EXPECT_TRUE(co_await e.peer.put(psh));
    base::Bytes three(3);
    EXPECT_TRUE(co_await stream::read_full(stream, three));
    EXPECT_EQ(three, abc);
  }());
}

// Over a kernel socket the session reads a payload straight into a waiting
// reader's buffer, and hands a payload nobody waited for to a fresh buffer
// whole: two streams' frames of every size interleaved, one read as they
// come (through read and read_buffer in turn), the other only once all
// were sent (fresh buffers and small ones in turn), arrive whole and in
// order.
TEST(SmuxSession, OverAKernelCarrierPayloadsArriveWholeAndInOrder) {
  using namespace boost::asio::experimental::awaitable_operators;
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    auto ends = co_await mux::testing::tcp_loopback();
    auto ex = co_await asio::this_coro::executor;
    auto session = SmuxSession::server(std::move(ends.server), ex, t.runtime_ptr(), {});
    auto [s3, s5] = co_await open_3_and_5(*session, *ends.client);
    if (!s3 || !s5) co_return;
    const std::vector<std::size_t> sizes = {1, 1024, 1025, 32768, 65535, 7, 40000, 32768, 32768, 2};
    base::Bytes wire, sent3, sent5;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      for (std::uint32_t id : {3u, 5u}) {
        const std::size_t n = id == 3 ? sizes[i] : sizes[sizes.size() - 1 - i];
        append_psh(wire, id == 3 ? sent3 : sent5, n, id);
      }
    }
    // Reads until `want` bytes came: through a fresh 64 KiB buffer, or a
    // small one, in turn with `other` (read, or a 1,000-byte buffer).
    auto take = [](io::StreamConn& s, std::size_t want, bool small_turns) -> io::Task<base::Bytes> {
      base::Bytes got;
      for (int turn = 0; got.size() < want; ++turn) {
        if (turn % 2 == 1 && !small_turns) {
          base::Bytes out(65536);
          auto n = co_await s.read(out);
          if (!n || *n == 0) break;
          got.insert(got.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n));
          continue;
        }
        base::Buffer buf = base::Buffer::with_size(turn % 2 == 1 ? 1000 : 65536);
        if (!co_await s.read_buffer(buf)) break;
        got.insert(got.end(), buf.data().begin(), buf.data().end());
      }
      co_return got;
    };
    auto [got3, wrote] = co_await (take(**s3, sent3.size(), false) && mux::testing::put_in_pieces(*ends.client, wire));
    EXPECT_TRUE(wrote);
    EXPECT_EQ(got3, sent3);
    const base::Bytes got5 = co_await take(**s5, sent5.size(), true);
    EXPECT_EQ(got5, sent5);
    session->close();
  }());
}

// Streams taking turns write by write over a kernel carrier, each write
// two frames of 32 KiB, and both readers wait with a buffer of 64 KiB: the
// session reader wakes each reader once its buffer is full, so that it
// comes back with the same buffer before its stream's next frame, and not
// as soon as the first bytes of a frame are in (the head of the next
// frame, read ahead with the last one, brings a little of its payload): a
// reader woken for those would come back for the rest, and every one of
// its reads would be cut in two. Most reads take a whole write, all bytes
// arrive in order, and a reader that closes its stream, or the whole
// session, from the read that the session reader woke it for leaves the
// session reader to go on or to end cleanly.
TEST(SmuxSession, ReadersTakingTurnsAreWokenWithFullBuffers) {
  using namespace boost::asio::experimental::awaitable_operators;
  enum class Then { kReadOn, kCloseStream, kCloseSession };
  for (const Then then : {Then::kReadOn, Then::kCloseStream, Then::kCloseSession}) {
    vexa::testing::TestRuntime t;
    t.run([&]() -> io::Task<> {
      auto ends = co_await mux::testing::tcp_loopback();
      auto ex = co_await asio::this_coro::executor;
      auto session = SmuxSession::server(std::move(ends.server), ex, t.runtime_ptr(), {});
      auto [s3, s5] = co_await open_3_and_5(*session, *ends.client);
      if (!s3 || !s5) co_return;
      constexpr int kWrites = 48;
      base::Bytes wire, sent3, sent5;
      for (int i = 0; i < kWrites; ++i) {
        for (std::uint32_t id : {3u, 5u}) {
          for (int frame = 0; frame < 2; ++frame) append_psh(wire, id == 3 ? sent3 : sent5, 32768, id);
        }
      }
      // The bytes read, and how many reads took less than a whole write.
      struct Taken {
        base::Bytes got;
        int short_reads = 0;
        int reads = 0;
      };
      auto take = [&](io::StreamConn& s, std::size_t want, bool closes) -> io::Task<Taken> {
        Taken r;
        base::Bytes out(65536);
        while (r.got.size() < want) {
          auto n = co_await s.read(out);
          if (!n || *n == 0) break;
          ++r.reads;
          if (*n < out.size()) ++r.short_reads;
          r.got.insert(r.got.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n));
          if (closes && r.reads == 4) {
            if (then == Then::kCloseStream) (void)s.close();
            if (then == Then::kCloseSession) {
              session->close();
              // Nobody reads the carrier now: the peer's writes end too.
              (void)ends.client->close();
            }
            break;
          }
        }
        co_return r;
      };
      // The peer's end reads nothing: only the session's FIN of a closed
      // stream comes back, and is left unread.
      auto put = [&]() -> io::Task<bool> {
        const bool wrote = static_cast<bool>(co_await stream::write_all(*ends.client, wire));
        co_return wrote || then == Then::kCloseSession;
      };
      auto [got3, got5, wrote] =
          co_await (take(**s3, sent3.size(), then != Then::kReadOn) && take(**s5, sent5.size(), false) && put());
      EXPECT_TRUE(wrote);
      const auto prefix_of = [](const base::Bytes& got, const base::Bytes& sent) {
        return got.size() <= sent.size() && std::equal(got.begin(), got.end(), sent.begin());
      };
      EXPECT_TRUE(prefix_of(got3.got, sent3));
      EXPECT_TRUE(prefix_of(got5.got, sent5));
      if (then == Then::kCloseSession) {
        EXPECT_TRUE(session->is_closed());
      } else {
        EXPECT_EQ(got5.got, sent5);
        EXPECT_LE(got5.short_reads * 4, got5.reads) << got5.short_reads << " of " << got5.reads;
      }
      if (then == Then::kReadOn) {
        EXPECT_EQ(got3.got, sent3);
        EXPECT_LE(got3.short_reads * 4, got3.reads) << got3.short_reads << " of " << got3.reads;
      }
      session->close();
    }());
  }
}

// A stream whose frames follow each other has the next frame's payload read
// into its reader's buffer in the same read as this one, on a guess: runs
// of one stream's frames of every size, broken by another stream's frame,
// a NOP, an empty frame or another stream's FIN, or streams taking turns
// run by run, written in pieces that cut heads and payloads anywhere,
// arrive whole and in order, however the reader's buffers fall.
TEST(SmuxSession, FramesOfOneStreamInARowArriveWholeAndInOrder) {
  using namespace boost::asio::experimental::awaitable_operators;
  struct RunCase {
    const char* name;
    // Frames in wire order: a stream id (0: a NOP, 1: stream 5's FIN) and a
    // payload size.
    std::vector<std::pair<std::uint32_t, std::size_t>> frames;
    std::size_t piece;
    std::size_t read_size;
  };
  const std::vector<RunCase> cases = {
      {"one stream, frames of a busy writer",
       {{3, 32768}, {3, 32768}, {3, 32768}, {3, 32768}, {3, 32768}, {3, 1696}, {3, 32768}, {3, 32768}},
       65552, 65536},
      {"sizes that miss the reader's room",
       {{3, 32768}, {3, 40000}, {3, 65535}, {3, 1}, {3, 7}, {3, 32768}, {3, 65535}, {3, 2}},
       50000, 65536},
      {"runs broken by other frames",
       {{3, 32768}, {3, 32768}, {3, 32768}, {5, 100}, {3, 32768}, {3, 32768}, {3, 32768}, {0, 0}, {3, 32768},
        {3, 0}, {3, 32768}, {3, 32768}, {1, 0}, {3, 32768}, {3, 5}},
       7001, 65536},
      // Each stream's runs as long as its last make the first frame of a
      // run guess; a shorter or longer run than the last breaks the guess.
      {"streams taking turns by runs",
       {{3, 32768}, {3, 32768}, {5, 32768}, {5, 32768}, {3, 32768}, {3, 32768}, {5, 32768}, {5, 32768}, {3, 32768},
        {5, 9}, {3, 32768}, {3, 32768}, {3, 32768}, {3, 32768}, {5, 32768}, {3, 32768}, {3, 32768}, {0, 0},
        {3, 20000}, {3, 32768}, {5, 1}},
       65552, 65536},
      {"small reads", {{3, 32768}, {3, 32768}, {3, 32768}, {3, 32768}, {3, 40000}}, 32775, 1500},
      {"reads larger than the read-ahead", {{3, 32768}, {3, 32768}, {3, 32768}, {3, 65535}, {3, 32768}}, 100000,
       200000},
  };
  vexa::testing::TestRuntime t;
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    t.run([&]() -> io::Task<> {
      auto ends = co_await mux::testing::tcp_loopback();
      auto ex = co_await asio::this_coro::executor;
      auto session = SmuxSession::server(std::move(ends.server), ex, t.runtime_ptr(), {});
      auto [s3, s5] = co_await open_3_and_5(*session, *ends.client);
      if (!s3 || !s5) co_return;
      base::Bytes wire, sent3, sent5;
      for (const auto& [id, n] : c.frames) {
        if (id == 0 || id == 1) {
          const auto h = id == 0 ? header(frame::Cmd::Nop, 0, 0) : header(frame::Cmd::Fin, 0, 5);
          wire.insert(wire.end(), h.begin(), h.end());
          continue;
        }
        append_psh(wire, id == 3 ? sent3 : sent5, n, id);
      }
      auto put = [&]() -> io::Task<bool> {
        for (std::size_t at = 0; at < wire.size(); at += c.piece) {
          const auto piece = base::ConstByteSpan(wire).subspan(at, std::min(c.piece, wire.size() - at));
          if (!co_await stream::write_all(*ends.client, piece)) co_return false;
        }
        co_return true;
      };
      auto take = [&]() -> io::Task<base::Bytes> {
        base::Bytes got;
        base::Bytes out(c.read_size);
        while (got.size() < sent3.size()) {
          auto n = co_await (**s3).read(out);
          if (!n || *n == 0) break;
          got.insert(got.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        co_return got;
      };
      auto [got3, wrote] = co_await (take() && put());
      EXPECT_TRUE(wrote);
      EXPECT_EQ(got3, sent3);
      base::Bytes got5(sent5.size());
      EXPECT_TRUE(co_await stream::read_full(**s5, got5));
      EXPECT_EQ(got5, sent5);
      session->close();
    }());
  }
}

// Streams write straight into a kernel carrier while nothing is queued
// ahead of them, from threads of their own: with socket buffers so small
// that most such writes are taken in part, the rest of a frame must go out
// before any other frame, and a stream's next frame after its rest, which
// no longer depends on the caller's buffer. Three
// streams write in sizes that cut frames everywhere, through write and
// write_buffer in turn, while the far end reads in small pieces: every
// frame arrives whole, and each stream's bytes in order.
TEST(SmuxSession, OverAKernelCarrierFramesOfBusyStreamsStayWholeAndInOrder) {
  using namespace boost::asio::experimental::awaitable_operators;
  vexa::testing::TestRuntime t(3);
  t.run([&]() -> io::Task<> {
    auto ends = co_await mux::testing::tcp_loopback();
    // Only the sending side's buffer: a tiny receive window on loopback
    // leaves the sender to TCP's persist timer.
    const int small = 4096;
    EXPECT_EQ(::setsockopt(ends.server->kernel_stream()->native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small),
              0);
    auto ex = co_await asio::this_coro::executor;
    auto session = SmuxSession::server(std::move(ends.server), ex, t.runtime_ptr(), {});
    const std::vector<std::uint32_t> ids = {3, 5, 7};
    base::Bytes opens;
    for (std::uint32_t id : ids) {
      const auto syn = header(frame::Cmd::Syn, 0, id);
      opens.insert(opens.end(), syn.begin(), syn.end());
    }
    EXPECT_TRUE(co_await stream::write_all(*ends.client, opens));
    std::vector<io::StreamConnPtr> streams;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto s = co_await session->accept();
      EXPECT_TRUE(s);
      if (!s) co_return;
      streams.push_back(std::move(*s));
    }
    const std::vector<std::size_t> sizes = {1, 70000, 32768, 65536, 7, 40000, 32769, 65535, 100000, 2};
    std::map<std::uint32_t, base::Bytes> sent;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      for (std::size_t round = 0; round < 2; ++round) {
        for (std::size_t n : sizes) {
          base::Bytes& out = sent[ids[i]];
          for (std::size_t k = 0; k < n; ++k) out.push_back(static_cast<std::uint8_t>(out.size() * 7 + ids[i] + (out.size() >> 11)));
        }
      }
    }
    auto write = [](io::StreamConn& s, const base::Bytes& data, std::vector<std::size_t> cuts) -> io::Task<bool> {
      std::size_t at = 0;
      for (std::size_t turn = 0; at < data.size(); ++turn) {
        const std::size_t n = std::min(cuts[turn % cuts.size()], data.size() - at);
        const auto piece = base::ConstByteSpan(data).subspan(at, n);
        if (turn % 2 == 0) {
          // From a buffer spoilt as soon as the write returns: whatever
          // the socket did not take must have been copied by then.
          base::Bytes scratch(piece.begin(), piece.end());
          const bool wrote = static_cast<bool>(co_await stream::write_all(s, scratch));
          std::fill(scratch.begin(), scratch.end(), std::uint8_t{0xEE});
          if (!wrote) co_return false;
        } else {
          base::Buffer buf = base::Buffer::with_size(n);
          (void)buf.write(piece);
          if (!co_await s.write_buffer(std::move(buf))) co_return false;
        }
        at += n;
      }
      co_return true;
    };
    auto writer = [&](std::size_t i) {
      return asio::co_spawn(t.strand(), write(*streams[i], sent[ids[i]], sizes), asio::use_awaitable);
    };
    std::size_t want = 0;
    for (const auto& [id, bytes] : sent) want += bytes.size();
    auto read = [&]() -> io::Task<std::map<std::uint32_t, base::Bytes>> {
      std::map<std::uint32_t, base::Bytes> got;
      std::size_t payload = 0;
      while (payload < want) {
        base::Bytes raw(frame::kHeaderLen);
        if (!co_await stream::read_full(*ends.client, raw)) break;
        auto h = frame::decode_header(raw);
        EXPECT_TRUE(h && (h->cmd == frame::Cmd::Psh || h->cmd == frame::Cmd::Nop)) << vexa::testing::to_hex(raw);
        if (!h || (h->cmd == frame::Cmd::Psh && !sent.contains(h->stream_id))) break;
        base::Bytes body(frame::payload_len(*h));
        for (std::size_t at = 0; at < body.size();) {
          const std::size_t n = std::min<std::size_t>(3000, body.size() - at);
          if (!co_await stream::read_full(*ends.client, base::ByteSpan(body).subspan(at, n))) co_return got;
          at += n;
        }
        base::Bytes& to = got[h->stream_id];
        to.insert(to.end(), body.begin(), body.end());
        payload += body.size();
      }
      co_return got;
    };
    auto [wrote3, wrote5, wrote7, got] = co_await (writer(0) && writer(1) && writer(2) && read());
    EXPECT_TRUE(wrote3 && wrote5 && wrote7);
    for (std::uint32_t id : ids) EXPECT_EQ(got[id], sent[id]) << "stream " << id;
    session->close();
  }());
}

// A server session over a loopback carrier, `count` streams of its peer
// (3, 5, ...) opened and accepted, and a loopback pair for a relay's far end whose
// relaying side (`far.server`) has a small send buffer, so that payloads
// queue behind it; with `small_carrier` the carrier's too, so that frames
// going up are cut.
struct RelayedRoad {
  io::StreamConnPtr peer;
  mux::testing::TcpEnds far;
  std::shared_ptr<SmuxSession> session;
  std::vector<io::StreamConnPtr> streams;
};

io::Task<std::optional<RelayedRoad>> relayed_road(vexa::testing::TestRuntime& t, std::uint32_t count,
                                                  bool small_carrier) {
  auto carrier = co_await mux::testing::tcp_loopback();
  RelayedRoad road;
  road.peer = std::move(carrier.client);
  road.far = co_await mux::testing::tcp_loopback();
  const int small = 4096;
  const auto shrink = [&](io::StreamConn& c) {
    EXPECT_EQ(::setsockopt(c.kernel_stream()->native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  };
  shrink(*road.far.server);
  if (small_carrier) shrink(*carrier.server);
  road.session =
      SmuxSession::server(std::move(carrier.server), co_await asio::this_coro::executor, t.runtime_ptr(), {});
  base::Bytes opens;
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto syn = header(frame::Cmd::Syn, 0, 3 + 2 * i);
    opens.insert(opens.end(), syn.begin(), syn.end());
  }
  if (!co_await stream::write_all(*road.peer, opens)) co_return std::nullopt;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto s = co_await road.session->accept();
    if (!s) co_return std::nullopt;
    road.streams.push_back(std::move(*s));
  }
  co_return road;
}

// A stream relayed to a kernel socket over a kernel carrier: its payloads
// are spliced carrier -> pipe -> socket by the session, and the socket's
// bytes socket -> pipe -> carrier behind their heads. Both ways at once,
// beside a second stream read and written as usual; the far end of the
// relay reads nothing at first (its small buffers fill, so payloads queue
// behind the pipe), and the carrier's send buffer is tiny (so frames are
// cut and their rests come out of the pipe). Every byte arrives in order,
// every frame whole, each end learns of the other's end, and no pipe stays
// leased. The streams' frames either take turns one by one, or come in
// runs of four, where stream 3's payloads gather in its pipe over a run
// and stream 5's reader, whose buffer holds a whole frame and more, has
// the next frame guessed into it (taken within a run, given back at its
// end, when stream 3's head is behind).
TEST(SmuxSession, RelayedToAKernelSocketPayloadsAreSplicedWholeAndInOrder) {
  using namespace boost::asio::experimental::awaitable_operators;
  struct Pattern {
    const char* name;
    int run;
    std::size_t read5_piece;
  };
  for (const Pattern pattern : {Pattern{"frame by frame", 1, 20000}, Pattern{"in runs of four", 4, 70000}}) {
    SCOPED_TRACE(pattern.name);
    vexa::testing::TestRuntime t(3);
    t.run([&]() -> io::Task<> {
      const std::size_t leased_before = relay::pipes_leased();
      auto road = co_await relayed_road(t, 2, true);
      EXPECT_TRUE(road);
      if (!road) co_return;
      auto& carrier_peer = road->peer;
      auto& far = road->far;
      auto& session = road->session;
      auto& s3 = road->streams[0];
      auto& s5 = road->streams[1];
      // The relay on a thread other than the session's.
      auto relayed = [&] {
        return asio::co_spawn(t.strand(), relay::relay_streams(*s3, *far.server), asio::use_awaitable);
      };

      // Towards the relay: frames of both streams in every size, then FIN.
      const std::vector<std::size_t> sizes = {1, 1024, 1025, 32768, 65535, 7, 40000, 32768, 32768, 2, 65535, 3000};
      base::Bytes wire, down3, down5;
      for (int round = 0; round < 4 / pattern.run; ++round) {
        for (std::size_t i = 0; i < sizes.size(); ++i) {
          for (std::uint32_t id : {3u, 5u}) {
            for (int k = 0; k < pattern.run; ++k) {
              const std::size_t n = id == 3 ? sizes[(i + k) % sizes.size()] : sizes[sizes.size() - 1 - i];
              append_psh(wire, id == 3 ? down3 : down5, n, id);
            }
          }
        }
      }
      // From the relay's far end: 1 MiB, then its end; stream 5 writes too.
      base::Bytes up3, up5;
      base::Bytes unused;
      mux::testing::append_payload(unused, up3, 1 << 20, 3);
      mux::testing::append_payload(unused, up5, 300000, 5);

      // Once the relay waits on the stream. Stream 3's FIN only once its
      // upload has all arrived: a stream takes no writes after the peer's FIN.
      std::size_t carried3 = 0;
      auto put_down = [&]() -> io::Task<bool> {
        co_await vexa::testing::pause(milliseconds(50));
        if (!co_await mux::testing::put_in_pieces(*carrier_peer, wire)) co_return false;
        while (carried3 < up3.size()) co_await vexa::testing::pause(milliseconds(5));
        co_return static_cast<bool>(co_await stream::write_all(*carrier_peer, header(frame::Cmd::Fin, 0, 3)));
      };
      // The far end reads a third, nothing for a while, then the rest.
      bool far_ended = false;
      auto read_far = [&]() -> io::Task<base::Bytes> {
        base::Bytes got;
        for (bool paused = false;;) {
          if (!paused && got.size() > down3.size() / 3) {
            paused = true;
            co_await vexa::testing::pause(milliseconds(200));
          }
          base::Bytes piece(5000);
          auto n = co_await far.client->read(piece);
          if (!n || *n == 0) break;
          got.insert(got.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        far_ended = true;
        co_return got;
      };
      auto read5 = [&]() -> io::Task<base::Bytes> {
        base::Bytes got;
        while (got.size() < down5.size()) {
          base::Bytes piece(pattern.read5_piece);
          auto n = co_await (*s5).read(piece);
          if (!n || *n == 0) break;
          got.insert(got.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        co_return got;
      };
      auto put_up = [&]() -> io::Task<bool> {
        if (!co_await mux::testing::put_in_pieces(*far.client, up3)) co_return false;
        // A stream has no half-close: the relay's end of this direction
        // closes it, so it waits for the other direction's end.
        while (!far_ended) co_await vexa::testing::pause(milliseconds(5));
        co_return static_cast<bool>(co_await far.client->as_close_write()->close_write());
      };
      auto write5 = [&]() -> io::Task<bool> { co_return static_cast<bool>(co_await stream::write_all(*s5, up5)); };
      // The carrier's far end: frames until stream 3's FIN, each whole.
      auto read_up = [&]() -> io::Task<std::map<std::uint32_t, base::Bytes>> {
        std::map<std::uint32_t, base::Bytes> got;
        for (;;) {
          base::Bytes raw(frame::kHeaderLen);
          if (!co_await stream::read_full(*carrier_peer, raw)) break;
          auto h = frame::decode_header(raw);
          EXPECT_TRUE(h && (h->stream_id == 3 || h->stream_id == 5 || h->cmd == frame::Cmd::Nop))
              << vexa::testing::to_hex(raw);
          if (!h || (h->cmd == frame::Cmd::Fin && h->stream_id == 3)) break;
          base::Bytes body(frame::payload_len(*h));
          if (!co_await stream::read_full(*carrier_peer, body)) break;
          base::Bytes& to = got[h->stream_id];
          to.insert(to.end(), body.begin(), body.end());
          if (h->stream_id == 3) carried3 = to.size();
        }
        co_return got;
      };
      auto [results, put, far_got, got5, up, wrote5, carried] =
          co_await (relayed() && put_down() && read_far() && read5() && put_up() && write5() && read_up());
      EXPECT_TRUE(put && up && wrote5);
      EXPECT_EQ(far_got, down3);
      EXPECT_EQ(got5, down5);
      EXPECT_EQ(carried[3], up3);
      EXPECT_EQ(carried[5], up5);
      EXPECT_TRUE(results.a_to_b) << results.a_to_b.error().message();
      EXPECT_TRUE(results.b_to_a) << results.b_to_a.error().message();
      s3.reset();
      s5.reset();
      session->close();
      EXPECT_EQ(relay::pipes_leased(), leased_before);
    }());
  }
}

// The peer's FIN for a relayed stream comes while the relay still uploads
// into it (a stream takes no writes once the peer has ended it): the upload
// fails, the relay ends, and the relay's far end hears an orderly end
// after a prefix of the download, whichever direction ends first. Nothing
// waits on: the far end's writer fails once its socket goes, and every
// pipe comes back.
TEST(SmuxSession, APeerEndingARelayedStreamMidUploadEndsTheRelayAndItsFarEnd) {
  using namespace boost::asio::experimental::awaitable_operators;
  vexa::testing::TestRuntime t(3);
  t.run([&]() -> io::Task<> {
    const std::size_t leased_before = relay::pipes_leased();
    auto road = co_await relayed_road(t, 1, true);
    EXPECT_TRUE(road);
    if (!road) co_return;
    auto& carrier_peer = road->peer;
    auto& far = road->far;
    auto& session = road->session;
    auto& s3 = road->streams[0];
    // The relay on a thread other than the session's. Its far socket goes
    // once it has ended, as an inbound's does, but only after the far end
    // has read all: a socket dropped with bytes unread sends a reset, and
    // bytes it had not sent yet are lost.
    std::atomic<bool> far_done{false};
    auto relayed = [&]() -> io::Task<relay::RelayResults> {
      auto results = co_await asio::co_spawn(t.strand(), relay::relay_streams(*s3, *far.server), asio::use_awaitable);
      while (!far_done.load()) co_await vexa::testing::pause(milliseconds(2));
      far.server.reset();
      co_return results;
    };

    base::Bytes wire, down3;
    for (const std::size_t n : {1, 32768, 65535, 7, 40000, 32768, 3000, 65535}) {
      append_psh(wire, down3, n, 3);
    }
    base::Bytes unused, up3;
    mux::testing::append_payload(unused, up3, 8 << 20, 3);

    // The download, then the FIN once the upload is well under way.
    std::atomic<std::size_t> carried3{0};
    auto put_down = [&]() -> io::Task<bool> {
      co_await vexa::testing::pause(milliseconds(50));
      if (!co_await mux::testing::put_in_pieces(*carrier_peer, wire)) co_return false;
      while (carried3.load() < 256 * 1024) co_await vexa::testing::pause(milliseconds(2));
      co_return static_cast<bool>(co_await stream::write_all(*carrier_peer, header(frame::Cmd::Fin, 0, 3)));
    };
    // The far end reads a little, pauses (payloads queue behind the pipe),
    // then reads to the end: whether it was an orderly one.
    bool far_orderly = false;
    auto read_far = [&]() -> io::Task<base::Bytes> {
      base::Bytes got;
      for (bool paused = false;;) {
        if (!paused && got.size() > 70000) {
          paused = true;
          co_await vexa::testing::pause(milliseconds(100));
        }
        base::Bytes piece(5000);
        auto n = co_await far.client->read(piece);
        if (!n || *n == 0) {
          far_orderly = n ? true : n.error().is(base::BaseError::Kind::Eof);
          far_done = true;
          co_return got;
        }
        got.insert(got.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*n));
      }
    };
    // Far more than the stream takes before its end: only a failed write
    // ends this.
    auto put_up = [&]() -> io::Task<bool> { co_return co_await mux::testing::put_in_pieces(*far.client, up3); };
    // The carrier's far end: frames until stream 3's FIN, each whole.
    auto read_up = [&]() -> io::Task<base::Bytes> {
      base::Bytes got;
      for (;;) {
        base::Bytes raw(frame::kHeaderLen);
        if (!co_await stream::read_full(*carrier_peer, raw)) break;
        auto h = frame::decode_header(raw);
        EXPECT_TRUE(h && (h->stream_id == 3 || h->cmd == frame::Cmd::Nop)) << vexa::testing::to_hex(raw);
        if (!h || (h->cmd == frame::Cmd::Fin && h->stream_id == 3)) break;
        base::Bytes body(frame::payload_len(*h));
        if (!co_await stream::read_full(*carrier_peer, body)) break;
        got.insert(got.end(), body.begin(), body.end());
        carried3 = got.size();
      }
      co_return got;
    };
    auto [results, put, far_got, up_done, carried] =
        co_await (relayed() && put_down() && read_far() && put_up() && read_up());
    EXPECT_TRUE(put);
    // The relay's half-close, behind bytes in order.
    EXPECT_TRUE(far_orderly);
    EXPECT_LE(far_got.size(), down3.size());
    EXPECT_TRUE(std::equal(far_got.begin(), far_got.end(), down3.begin()));
    EXPECT_FALSE(up_done) << "the far end's writer was never refused";
    EXPECT_GE(carried.size(), std::size_t{256 * 1024});
    EXPECT_LT(carried.size(), up3.size());
    EXPECT_TRUE(std::equal(carried.begin(), carried.end(), up3.begin()));
    EXPECT_TRUE(results.a_to_b) << results.a_to_b.error().message();
    EXPECT_FALSE(results.b_to_a);
    s3.reset();
    session->close();
    EXPECT_EQ(relay::pipes_leased(), leased_before);
  }());
}

// Payloads that keep coming while the relay's far end reads slowly: the
// relay writes out what queued behind its full socket while newer
// payloads arrive, which the session would splice into the same socket,
// and not one byte may pass another. Either the carrier's writer keeps
// only tens of kilobytes ahead of the far end (the relay is then writing
// what queued), or it sends everything at once (the pipe fills, payloads
// queue behind it, and newer ones come while the pipe has room again).
TEST(SmuxSession, ARelayedStreamKeepsItsOrderWhilePayloadsTrickleIntoASlowSocket) {
  using namespace boost::asio::experimental::awaitable_operators;
  for (const std::size_t lead : {std::size_t{40000}, SIZE_MAX}) {
    SCOPED_TRACE("the writer's lead " + std::to_string(lead));
    vexa::testing::TestRuntime t(3);
    t.run([&]() -> io::Task<> {
      auto road = co_await relayed_road(t, 1, false);
      EXPECT_TRUE(road);
      if (!road) co_return;
      auto& carrier_peer = road->peer;
      auto& far = road->far;
      auto& session = road->session;
      auto& s3 = road->streams[0];
      auto relayed = [&]() -> io::Task<relay::RelayResults> {
        co_return co_await asio::co_spawn(t.strand(), relay::relay_streams(*s3, *far.server), asio::use_awaitable);
      };
      base::Bytes down3;
      std::atomic<std::size_t> far_count{0};
      // Frames one at a time, then FIN.
      auto put_down = [&]() -> io::Task<bool> {
        for (int i = 0; i < 200; ++i) {
          base::Bytes wire;
          const std::size_t n = i % 3 == 0 ? 32768 : 1000 + static_cast<std::size_t>(i) * 37 % 9000;
          append_psh(wire, down3, n, 3);
          if (!co_await stream::write_all(*carrier_peer, wire)) co_return false;
          // The next one while the far end still has the last tens of
          // kilobytes to read: the relay is then writing what queued.
          while (lead != SIZE_MAX && far_count.load() + lead < down3.size())
            co_await vexa::testing::pause(milliseconds(1));
        }
        co_return static_cast<bool>(co_await stream::write_all(*carrier_peer, header(frame::Cmd::Fin, 0, 3)));
      };
      auto read_far = [&]() -> io::Task<base::Bytes> {
        base::Bytes got;
        for (;;) {
          base::Bytes piece(3000);
          auto n = co_await far.client->read(piece);
          if (!n || *n == 0) break;
          got.insert(got.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*n));
          far_count = got.size();
          co_await vexa::testing::pause(milliseconds(1));
        }
        co_await far.client->as_close_write()->close_write();
        co_return got;
      };
      auto read_up = [&]() -> io::Task<bool> {
        for (;;) {
          base::Bytes raw(frame::kHeaderLen);
          if (!co_await stream::read_full(*carrier_peer, raw)) co_return false;
          auto h = frame::decode_header(raw);
          if (!h) co_return false;
          if (h->cmd == frame::Cmd::Fin && h->stream_id == 3) co_return true;
          base::Bytes body(frame::payload_len(*h));
          if (!co_await stream::read_full(*carrier_peer, body)) co_return false;
        }
      };
      auto [results, put, far_got, up] = co_await (relayed() && put_down() && read_far() && read_up());
      EXPECT_TRUE(put && up);
      EXPECT_EQ(far_got.size(), down3.size());
      EXPECT_TRUE(far_got == down3) << "first difference at "
                                    << std::mismatch(far_got.begin(), far_got.end(), down3.begin(), down3.end()).first -
                                           far_got.begin();
      EXPECT_TRUE(results.a_to_b) << results.a_to_b.error().message();
      s3.reset();
      session->close();
    }());
  }
}

// A stream's write returns through the scheduler also when the carrier
// takes every byte at once: a writer that never waits would otherwise hold
// its strand, and the far end's reader there would find megabytes waiting
// when it let go. Each write lets a task that counts its turns run at
// least once, and every byte still arrives in order.
TEST(SmuxSession, EveryWriteLetsTheOtherTasksOfItsStrandRun) {
  using namespace boost::asio::experimental::awaitable_operators;
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    auto ends = co_await mux::testing::tcp_loopback();
    auto ex = co_await asio::this_coro::executor;
    auto client = SmuxSession::client(std::move(ends.client), ex, t.runtime_ptr(), {});
    auto server = SmuxSession::server(std::move(ends.server), ex, t.runtime_ptr(), {});
    auto opened = co_await client->open_plain();
    EXPECT_TRUE(opened);
    if (!opened) co_return;
    EXPECT_TRUE(co_await (*opened)->write(hex("00")));
    auto accepted = co_await server->accept();
    EXPECT_TRUE(accepted);
    if (!accepted) co_return;
    base::Bytes first(1);
    EXPECT_TRUE(co_await stream::read_full(**accepted, first));
    constexpr int kWrites = 64;
    base::Bytes chunk(65536);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    std::uint64_t turns = 0;
    bool done = false;
    auto ticker = [&]() -> io::Task<> {
      while (!done) {
        ++turns;
        co_await asio::post(ex, asio::use_awaitable);
      }
    };
    auto writer = [&]() -> io::Task<int> {
      int without_turn = 0;
      for (int i = 0; i < kWrites; ++i) {
        const std::uint64_t before = turns;
        auto wrote = co_await (*opened)->write(chunk);
        EXPECT_TRUE(wrote && *wrote == chunk.size());
        if (turns == before) ++without_turn;
      }
      co_return without_turn;
    };
    auto reader = [&]() -> io::Task<bool> {
      base::Bytes got(chunk.size());
      bool same = true;
      for (int i = 0; i < kWrites; ++i) {
        if (!co_await stream::read_full(**accepted, got)) co_return false;
        same = same && got == chunk;
      }
      done = true;
      co_return same;
    };
    int without_turn = -1;
    bool intact = false;
    co_await ([&]() -> io::Task<> { without_turn = co_await writer(); }() &&
              [&]() -> io::Task<> { intact = co_await reader(); }() && ticker());
    EXPECT_EQ(without_turn, 0);
    EXPECT_TRUE(intact);
    client->close();
    server->close();
  }());
}

TEST(SmuxSession, PeerOpensStreamsOnlyInItsOwnRange) {
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    // A server ignores an even SYN (its own range) and a duplicate SYN.
    auto srv = co_await start(t, false);
    EXPECT_TRUE(co_await srv.peer.put(header(frame::Cmd::Syn, 0, 2)));
    EXPECT_TRUE(co_await srv.peer.put(header(frame::Cmd::Syn, 0, 7)));
    EXPECT_TRUE(co_await srv.peer.put(header(frame::Cmd::Syn, 0, 7)));
    EXPECT_TRUE(co_await srv.peer.put(header(frame::Cmd::Syn, 0, 9)));
    auto first = co_await srv.session->accept();
    auto second = co_await srv.session->accept();
    EXPECT_TRUE(first && second);
    // Streams 7 and 9 were queued, once each: writes go out on those ids.
    EXPECT_TRUE(co_await (**first).write(hex("aa")));
    EXPECT_EQ(co_await srv.peer.take(9), hex("01 02 0100 07000000 aa"));
    EXPECT_TRUE(co_await (**second).write(hex("bb")));
    EXPECT_EQ(co_await srv.peer.take(9), hex("01 02 0100 09000000 bb"));

    // A client answers a peer's SYN with FIN and ignores one in its range.
    auto cli = co_await start(t, true);
    EXPECT_TRUE(co_await cli.peer.put(header(frame::Cmd::Syn, 0, 3)));
    EXPECT_TRUE(co_await cli.peer.put(header(frame::Cmd::Syn, 0, 4)));
    EXPECT_EQ(co_await cli.peer.take(8), hex("01 01 0000 04000000"));
    EXPECT_TRUE(co_await cli.peer.quiet());
  }());
}

TEST(SmuxSession, MalformedFramesEndTheSession) {
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    for (const char* bad : {"00 02 0000 03000000", "02 02 0000 03000000", "01 04 0000 03000000"}) {
      auto e = co_await start(t, false);
      EXPECT_TRUE(co_await e.peer.put(header(frame::Cmd::Syn, 0, 3)));
      auto s = co_await e.session->accept();
      EXPECT_TRUE(s);
      if (!s) co_return;
      EXPECT_TRUE(co_await e.peer.put(hex(bad)));
      base::Bytes buf(4);
      EXPECT_EQ(co_await (*s)->read(buf), 0u);
      EXPECT_FALSE(co_await (*s)->write(hex("01")));
      EXPECT_FALSE(co_await e.session->accept());
      EXPECT_TRUE(e.session->is_closed());
    }
  }());
}

TEST(SmuxSession, PairEchoesAndSendsKeepalives) {
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    auto [a, b] = io::DuplexConn::pair();
    auto ex = co_await asio::this_coro::executor;
    auto client = SmuxSession::client(std::move(a), ex, t.runtime_ptr(),
                                      {.keepalive = milliseconds(20), .id_counter = std::nullopt});
    auto server = SmuxSession::server(std::move(b), ex, t.runtime_ptr());
    auto opened = co_await client->open_stream(hex("01 7f000001 0050"), false, false);
    EXPECT_TRUE(opened);
    if (!opened) co_return;
    EXPECT_TRUE(co_await (*opened)->write(hex("68656c6c6f")));
    auto accepted = co_await server->accept();
    EXPECT_TRUE(accepted);
    if (!accepted) co_return;
    // The stream request comes first, then the data.
    base::Bytes request(9);
    EXPECT_TRUE(co_await stream::read_full(**accepted, request));
    EXPECT_EQ(request, hex("0000 01 7f000001 0050"));
    base::Bytes hello(5);
    EXPECT_TRUE(co_await stream::read_full(**accepted, hello));
    // The server's status goes first; the client's read consumes it.
    EXPECT_TRUE(co_await (**accepted).write(hex("00 776f726c64")));
    base::Bytes world(5);
    EXPECT_TRUE(co_await stream::read_full(**opened, world));
    EXPECT_EQ(world, hex("776f726c64"));
    // Keepalives flow meanwhile and change nothing.
    co_await vexa::testing::pause(milliseconds(100));
    EXPECT_FALSE(client->is_closed());
    EXPECT_FALSE(server->is_closed());
    client->close();
    base::Bytes buf(4);
    EXPECT_EQ(co_await (*accepted)->read(buf), 0u);
    EXPECT_FALSE(co_await (*opened)->write(hex("01")));
  }());
}

}  // namespace
}  // namespace vexa::mux::smux

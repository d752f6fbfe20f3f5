// AnyTLS sessions against a scripted server over an in-memory pair: the
// first packet, data both ways, the ends a server can give a stream (Fin,
// a refusing SynAck) or the session (Alert, a v2 server that never
// answers), the frames it answers, and those it must not consume.
#include "outbound/anytls/session.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "anytls_server_end.hpp"
#include "io/duplex_conn.hpp"
#include "proto/anytls/packet_writer.hpp"
#include "stream/stream_io.hpp"
#include "support/hex.hpp"
#include "support/test_runtime.hpp"

namespace vexa::outbound::anytls {
namespace {

namespace wire = proto::anytls;
namespace asio = boost::asio;
using base::Bytes;
using vexa::testing::hex;
using wire::FrameCommand;
using testing::Server;

struct Ends {
  std::shared_ptr<AnyTlsSession> session;
  std::shared_ptr<wire::PaddingHolder> padding;
  Server server;
};

io::Task<Ends> start(vexa::testing::TestRuntime& t,
                     std::shared_ptr<wire::PaddingHolder> padding = wire::PaddingHolder::make_default()) {
  auto [ours, theirs] = io::DuplexConn::pair();
  auto ex = co_await asio::this_coro::executor;
  auto session = AnyTlsSession::start({std::move(ours), t.runtime_ptr(), std::make_shared<rt::SystemRand>(), padding,
                                       wire::client_settings_text(padding->get()->md5_hex)},
                                      ex);
  co_return Ends{std::move(session), padding, Server{std::move(theirs), {}}};
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The first stream, its first write sent and the server past Settings and Syn.
io::Task<io::StreamConnPtr> first_stream(Ends& e) {
  auto s = co_await e.session->open_stream();
  EXPECT_TRUE(s);
  if (!s) co_return nullptr;
  EXPECT_EQ(co_await (*s)->write(hex("03 03 612e62 01bb")), 7u);
  auto settings = co_await e.server.frame();
  auto syn = co_await e.server.frame();
  auto push = co_await e.server.frame();
  EXPECT_TRUE(settings && syn && push);
  if (!settings || !syn || !push) co_return nullptr;
  EXPECT_EQ(settings->header.command, 4);
  EXPECT_EQ(text_of(settings->payload), wire::client_settings_text(e.padding->get()->md5_hex));
  EXPECT_EQ(syn->header.command, 1);
  EXPECT_EQ(syn->header.stream_id, 1u);
  EXPECT_EQ(push->header.command, 2);
  EXPECT_EQ(push->payload, hex("03 03 612e62 01bb"));
  co_return std::move(*s);
}

TEST(AnyTlsSession, DataBothWaysThenFin) {
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    auto e = co_await start(t);
    auto s = co_await first_stream(e);
    if (!s) co_return;
    EXPECT_TRUE(co_await e.server.put(FrameCommand::SynAck, 1));
    EXPECT_TRUE(co_await e.server.put(FrameCommand::Push, 1, "hello"));
    EXPECT_TRUE(co_await e.server.put(FrameCommand::Fin, 1));
    EXPECT_TRUE(co_await s->wait_readable());
    std::array<std::uint8_t, 16> buf{};
    auto n = co_await s->read(buf);
    EXPECT_TRUE(n);
    if (!(n)) co_return;
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), "hello");
    EXPECT_EQ(co_await s->read(buf), 0u);
    const auto w = co_await s->write(hex("01"));
    EXPECT_FALSE(w);
    if ((w)) co_return;
    EXPECT_TRUE(w.error().is(base::BaseError::Kind::Eof));
    EXPECT_FALSE(e.session->is_closed());
    e.session->close();
  }());
}

TEST(AnyTlsSession, RefusingSynAckEndsTheStreamWithItsText) {
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    auto e = co_await start(t);
    auto s = co_await first_stream(e);
    if (!s) co_return;
    bool idle = false;
    e.session->set_idle_hook([&] { idle = true; });
    EXPECT_TRUE(co_await e.server.put(FrameCommand::SynAck, 1, "nope"));
    std::array<std::uint8_t, 4> buf{};
    const auto r = co_await s->read(buf);
    EXPECT_FALSE(r);
    if ((r)) co_return;
    EXPECT_EQ(r.error().message(), "remote: nope");
    const auto w = co_await s->write(hex("01"));
    EXPECT_FALSE(w);
    if ((w)) co_return;
    EXPECT_EQ(w.error().message(), "remote: nope");
    const auto fin = co_await e.server.frame();
    EXPECT_TRUE(fin);
    if (!(fin)) co_return;
    EXPECT_EQ(fin->header.command, 3);
    EXPECT_EQ(fin->header.stream_id, 1u);
    EXPECT_TRUE(idle);
    e.session->close();
  }());
}

TEST(AnyTlsSession, ServerFramesAnsweredOrSkipped) {
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    auto e = co_await start(t);
    auto s = co_await first_stream(e);
    if (!s) co_return;
    // Frames without a payload consume none, whatever their length says:
    // the bytes after them are the next header.
    EXPECT_TRUE(co_await stream::write_all(*e.server.conn, hex("c8 00000000 0005 08 00000009 0003")));
    const auto heart = co_await e.server.frame();
    EXPECT_TRUE(heart);
    if (!(heart)) co_return;
    EXPECT_EQ(heart->header.command, 9);
    EXPECT_EQ(heart->header.stream_id, 9u);
    EXPECT_TRUE(co_await e.server.put(FrameCommand::UpdatePaddingScheme, 0, "stop=1\n1=5-5"));
    EXPECT_TRUE(co_await e.server.put(FrameCommand::UpdatePaddingScheme, 0, "no stop"));
    EXPECT_TRUE(co_await e.server.put(FrameCommand::Waste, 0, "zzz"));
    EXPECT_TRUE(co_await e.server.put(FrameCommand::Alert, 0, ""));  // empty: ignored
    EXPECT_TRUE(co_await e.server.put(FrameCommand::Push, 1, "x"));
    std::array<std::uint8_t, 4> buf{};
    EXPECT_EQ(co_await s->read(buf), 1u);
    EXPECT_EQ(e.padding->get()->stop, 1u);
    EXPECT_TRUE(co_await e.server.put(FrameCommand::ServerSettings, 0, "v=258"));
    EXPECT_TRUE(co_await e.server.put(FrameCommand::Alert, 0, "bye"));
    const auto r = co_await s->read(buf);
    EXPECT_FALSE(r);
    if ((r)) co_return;
    EXPECT_TRUE(r.error().is(base::BaseError::Kind::Closed));
    EXPECT_TRUE(e.session->is_closed());
    EXPECT_EQ(e.session->peer_version(), 2);
    EXPECT_FALSE(co_await e.session->open_stream());
  }());
}

TEST(AnyTlsSession, VersionTwoServerSilentAfterASecondStream) {
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    auto e = co_await start(t);
    auto s = co_await first_stream(e);
    if (!s) co_return;
    bool closed = false;
    e.session->set_close_hook([&] { closed = true; });
    EXPECT_TRUE(co_await e.server.put(FrameCommand::ServerSettings, 0, "v=2"));
    EXPECT_TRUE(co_await e.server.put(FrameCommand::Push, 1, "x"));
    std::array<std::uint8_t, 4> buf{};
    EXPECT_EQ(co_await s->read(buf), 1u);
    auto second = co_await e.session->open_stream();
    EXPECT_TRUE(second);
    if (!(second)) co_return;
    const auto syn = co_await e.server.frame();
    EXPECT_TRUE(syn);
    if (!(syn)) co_return;
    EXPECT_EQ(syn->header.stream_id, 2u);
    // No SynAck: the session ends on its own, and the carrier with it.
    EXPECT_FALSE(co_await e.server.frame());
    EXPECT_TRUE(e.session->is_closed());
    EXPECT_TRUE(closed);
  }());
}

// After a read has taken the bytes an earlier readiness wait saw, the next
// wait finds the queue empty with a wake-up still pending: it must sleep
// until the server's next Push, not spin and starve the session's tasks.
TEST(AnyTlsSession, ReadinessWaitSleepsAgainAfterTheBytesAreRead) {
  using namespace boost::asio::experimental::awaitable_operators;
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    auto e = co_await start(t);
    auto s = co_await first_stream(e);
    if (!s) co_return;
    EXPECT_TRUE(co_await e.server.put(FrameCommand::SynAck, 1));
    EXPECT_TRUE(co_await e.server.put(FrameCommand::Push, 1, "a"));
    std::array<std::uint8_t, 16> buf{};
    for (const char* want : {"a", "b"}) {
      if (*want == 'a') {
        EXPECT_TRUE(co_await s->wait_readable());
      } else {
        // The Push is sent from beside the wait, on the same strand.
        auto later = [&]() -> io::Task<bool> {
          co_await vexa::testing::pause(std::chrono::milliseconds(50));
          co_return co_await e.server.put(FrameCommand::Push, 1, "b");
        };
        const auto [ready, sent] = co_await (s->wait_readable() && later());
        EXPECT_TRUE(ready);
        EXPECT_TRUE(sent);
      }
      auto n = co_await s->read(buf);
      EXPECT_TRUE(n);
      if (!n) co_return;
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), want);
    }
    e.session->close();
  }());
}

TEST(AnyTlsSession, ReleasedStreamSendsFin) {
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    auto e = co_await start(t);
    auto s = co_await first_stream(e);
    if (!s) co_return;
    s.reset();
    const auto fin = co_await e.server.frame();
    EXPECT_TRUE(fin);
    if (!(fin)) co_return;
    EXPECT_EQ(fin->header.command, 3);
    EXPECT_EQ(fin->header.stream_id, 1u);
    e.session->close();
  }());
}

// A carrier that notes the thread of every read and write made on it, and
// where its reads put their bytes.
class ThreadNotingConn final : public io::ForwardingStreamBase<io::StreamConnPtr> {
 public:
  using ForwardingStreamBase::ForwardingStreamBase;
  io::Task<base::Result<std::size_t>> read(base::ByteSpan out) override {
    note(reads_);
    std::lock_guard lock(mutex_);
    read_into_.push_back(out.data());
    return inner_->read(out.first(std::min(out.size(), read_cap_)));
  }
  // Reads take at most `n` bytes from here on, as a TLS stream hands out a
  // record at a time.
  void cap_reads(std::size_t n) {
    std::lock_guard lock(mutex_);
    read_cap_ = n;
  }
  // Whether a read of the carrier put its bytes into `buf`.
  bool read_into(base::ConstByteSpan buf) const {
    std::lock_guard lock(mutex_);
    return std::any_of(read_into_.begin(), read_into_.end(),
                       [&](const std::uint8_t* at) { return at >= buf.data() && at < buf.data() + buf.size(); });
  }
  io::Task<base::Result<std::size_t>> write(base::ConstByteSpan in) override {
    note(writes_);
    std::lock_guard lock(mutex_);
    return inner_->write(in.first(std::min(in.size(), write_cap_)));
  }
  // Writes take at most `n` bytes from here on, as a carrier that is not a
  // TLS stream may.
  void cap_writes(std::size_t n) {
    std::lock_guard lock(mutex_);
    write_cap_ = n;
  }
  std::pair<std::set<std::thread::id>, std::set<std::thread::id>> threads() const {
    std::lock_guard lock(mutex_);
    return {reads_, writes_};
  }
  std::size_t write_count() const {
    std::lock_guard lock(mutex_);
    return write_count_;
  }

 private:
  void note(std::set<std::thread::id>& where) {
    std::lock_guard lock(mutex_);
    where.insert(std::this_thread::get_id());
    if (&where == &writes_) ++write_count_;
  }
  mutable std::mutex mutex_;
  std::vector<const std::uint8_t*> read_into_;
  std::size_t read_cap_ = SIZE_MAX;
  std::size_t write_cap_ = SIZE_MAX;
  std::set<std::thread::id> reads_, writes_;
  std::size_t write_count_ = 0;
};

// A session on this coroutine's worker over a carrier that notes its
// threads (kept by the session; valid while it lives).
struct NotedEnds {
  std::shared_ptr<AnyTlsSession> session;
  ThreadNotingConn* carrier;
  Server server;
};

io::Task<NotedEnds> start_noted(vexa::testing::TestRuntime& t, std::shared_ptr<wire::PaddingHolder> padding) {
  auto [ours, theirs] = io::DuplexConn::pair();
  auto noted = std::make_unique<ThreadNotingConn>(std::move(ours));
  ThreadNotingConn* carrier = noted.get();
  const auto ex = co_await asio::this_coro::executor;
  auto session = AnyTlsSession::start({std::move(noted), t.runtime_ptr(), std::make_shared<rt::SystemRand>(), padding,
                                       wire::client_settings_text(padding->get()->md5_hex)},
                                      ex);
  co_return NotedEnds{std::move(session), carrier, Server{std::move(theirs), {}}};
}

// A pooled session serves streams opened on any worker; its carrier (a TLS
// stream, whose state one thread owns) is still only read and written on
// the worker its receive task runs on.
TEST(AnyTlsSession, CarrierWrittenOnlyWhereItIsRead) {
  vexa::testing::TestRuntime t(2);
  t.run([&]() -> io::Task<> {
    auto [session, noted, server] = co_await start_noted(t, wire::PaddingHolder::make_default());
    const ThreadNotingConn& carrier = *noted;
    // The stream's user, on the other worker.
    const auto elsewhere = t.strand();
    auto open_and_write = [&]() -> io::Task<io::StreamConnPtr> {
      auto opened = co_await session->open_stream();
      if (!opened) co_return nullptr;
      EXPECT_TRUE(co_await (*opened)->write(hex("03 03 612e62 01bb")));
      co_return std::move(*opened);
    };
    io::StreamConnPtr s = co_await asio::co_spawn(elsewhere, open_and_write(), asio::use_awaitable);
    EXPECT_TRUE(s);
    if (!s) co_return;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(co_await server.frame());  // Settings, Syn, Push
    EXPECT_TRUE(co_await server.put(FrameCommand::Push, 1, "hello"));
    auto read_and_write = [&]() -> io::Task<> {
      std::array<std::uint8_t, 16> buf{};
      EXPECT_EQ(co_await s->read(buf), 5u);
      EXPECT_TRUE(co_await s->write(hex("01 02 03")));
    };
    co_await asio::co_spawn(elsewhere, read_and_write(), asio::use_awaitable);
    const auto push = co_await server.frame();
    const base::Bytes pushed = hex("01 02 03");
    EXPECT_TRUE(push && push->payload == pushed);
    // Once waited on here, the stream's next payload is left on the
    // carrier for its reader; read then from the other worker, it is still
    // taken from the carrier where the carrier is read.
    {
      using namespace boost::asio::experimental::awaitable_operators;
      const auto [ready, put] = co_await (s->wait_readable() && server.put(FrameCommand::Push, 1, "world"));
      EXPECT_TRUE(ready && put);
      auto read_there = [&]() -> io::Task<std::string> {
        std::array<std::uint8_t, 16> buf{};
        auto n = co_await s->read(buf);
        co_return n ? std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)) : "";
      };
      EXPECT_EQ(co_await asio::co_spawn(elsewhere, read_there(), asio::use_awaitable), "world");
    }
    const auto seen = carrier.threads();  // reads, writes
    EXPECT_EQ(seen.first.size(), 1u);
    EXPECT_EQ(seen.second, seen.first);
    session->close();
  }());
}

// A stream opened with its first bytes (the destination) sends its Syn
// and them in one packet: on a pooled session used from another worker,
// one write, and so one trip to the session's worker, per open.
TEST(AnyTlsSession, OpeningWithTheFirstBytesIsOneWrite) {
  vexa::testing::TestRuntime t(2);
  t.run([&]() -> io::Task<> {
    // No padding: every packet is one record, one write of the carrier.
    auto scheme = wire::PaddingScheme::parse(base::text_bytes("stop=0"));
    EXPECT_TRUE(scheme);
    if (!scheme) co_return;
    auto [session, noted, server] = co_await start_noted(
        t, std::make_shared<wire::PaddingHolder>(std::make_shared<const wire::PaddingScheme>(*scheme)));
    const ThreadNotingConn& carrier = *noted;
    const auto elsewhere = t.strand();
    const Bytes destination = hex("03 03 612e62 01bb");
    auto open = [&]() -> io::Task<io::StreamConnPtr> {
      auto opened = co_await session->open_stream(destination);
      EXPECT_TRUE(opened.stream);
      co_return opened.stream ? std::move(*opened.stream) : nullptr;
    };
    for (std::uint32_t id = 1; id <= 2; ++id) {
      const std::size_t before = carrier.write_count();
      io::StreamConnPtr s = co_await asio::co_spawn(elsewhere, open(), asio::use_awaitable);
      if (!s) co_return;
      if (id == 1) {
        const auto settings = co_await server.frame();  // the settings lead the first packet
        EXPECT_TRUE(settings && settings->header.command == 4);
      }
      const auto syn = co_await server.frame();
      const auto push = co_await server.frame();
      EXPECT_TRUE(syn && syn->header.command == 1 && syn->header.stream_id == id);
      EXPECT_TRUE(push && push->header.command == 2 && push->payload == destination);
      EXPECT_EQ(carrier.write_count() - before, 1u) << "stream " << id;
      s.reset();
      const auto fin = co_await server.frame();  // the session is idle again
      EXPECT_TRUE(fin && fin->header.command == 3);
    }
    // All on the session's worker, this coroutine's.
    EXPECT_EQ(carrier.threads().second, std::set<std::thread::id>{std::this_thread::get_id()});
    session->close();
  }());
}

// The first stream of a noted session, opened with its destination here,
// the server past Settings, Syn and that Push.
io::Task<io::StreamConnPtr> open_noted(NotedEnds& e) {
  auto opened = co_await e.session->open_stream(hex("03 03 612e62 01bb"));
  EXPECT_TRUE(opened.stream);
  if (!opened.stream) co_return nullptr;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(co_await e.server.frame());
  co_return std::move(*opened.stream);
}

// A noted session with the default scheme and its first stream.
io::Task<std::pair<NotedEnds, io::StreamConnPtr>> noted_stream(vexa::testing::TestRuntime& t) {
  auto e = co_await start_noted(t, wire::PaddingHolder::make_default());
  auto s = co_await open_noted(e);
  co_return std::pair{std::move(e), std::move(s)};
}

Bytes pattern(std::size_t n, std::size_t seed = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i + seed) % 251);
  return b;
}

io::Task<bool> put_bytes(Server& server, FrameCommand c, std::uint32_t id, base::ConstByteSpan payload) {
  co_return static_cast<bool>(co_await stream::write_all(*server.conn, wire::encode_frame(c, id, payload)));
}

// A carrier whose writes take only part of what they are given gets the
// rest of each record, in order: the padded first packet, data from the
// session's worker and from another, and the closing Fin all arrive whole.
TEST(AnyTlsSession, ACarrierTakingPartOfAWriteIsGivenTheRest) {
  vexa::testing::TestRuntime t(2);
  t.run([&]() -> io::Task<> {
    auto e = co_await start_noted(t, wire::PaddingHolder::make_default());
    e.carrier->cap_writes(3);
    const Bytes destination = hex("03 03 612e62 01bb");
    auto opened = co_await e.session->open_stream(destination);
    EXPECT_TRUE(opened.stream);
    if (!opened.stream) co_return;
    io::StreamConnPtr s = std::move(*opened.stream);
    const Bytes here = pattern(1000), there = pattern(70000, 7);
    EXPECT_EQ(co_await s->write(here), here.size());
    auto write_there = [&]() -> io::Task<base::Result<std::size_t>> { co_return co_await s->write(there); };
    const auto wrote = co_await asio::co_spawn(t.strand(), write_there(), asio::use_awaitable);
    EXPECT_TRUE(wrote && *wrote == there.size());
    s.reset();
    const std::uint8_t settings = 4, syn = 1, push = 2, fin = 3;
    std::vector<std::pair<std::uint8_t, Bytes>> got;
    while (got.empty() || got.back().first != fin) {
      auto f = co_await e.server.frame();
      EXPECT_TRUE(f);
      if (!f) break;
      got.emplace_back(f->header.command, f->payload);
    }
    std::vector<std::pair<std::uint8_t, Bytes>> want = {{settings, {}}, {syn, {}}, {push, destination}, {push, here}};
    // A write above one frame's payload is cut into frames.
    for (std::size_t at = 0; at < there.size(); at += wire::kMaxFramePayload)
      want.emplace_back(
          push,
          Bytes(there.begin() + static_cast<std::ptrdiff_t>(at),
                there.begin() + static_cast<std::ptrdiff_t>(std::min(there.size(), at + wire::kMaxFramePayload))));
    want.emplace_back(fin, Bytes{});
    EXPECT_EQ(got.size(), want.size());
    if (got.size() != want.size()) co_return;
    EXPECT_EQ(got.front().first, settings);
    for (std::size_t i = 1; i < want.size(); ++i) {
      EXPECT_EQ(got[i].first, want[i].first) << "frame " << i;
      EXPECT_TRUE(got[i].second == want[i].second) << "frame " << i;
    }
    e.session->close();
  }());
}

// A stream read where its session reads the carrier takes each Push
// payload from the carrier into the reader's own buffer, at any payload and
// reader size, as much of the payload as the reader has room for in each
// read however the carrier's reads are cut, and the receive loop takes up
// the frames after it (a HeartRequest between two payloads is answered)
// once it has been read.
TEST(AnyTlsSession, PayloadsGoFromTheCarrierIntoAReaderAtHome) {
  using namespace boost::asio::experimental::awaitable_operators;
  struct Case {
    std::size_t payload;
    std::size_t reader;
  };
  for (const Case c : {Case{1, 1}, {5, 3}, {3000, 7}, {4096, 1000}, {65535, 4096}, {65535, 65536}}) {
    SCOPED_TRACE(::testing::Message() << c.payload << " bytes a Push, " << c.reader << " a read");
    vexa::testing::TestRuntime t(1);
    t.run([&]() -> io::Task<> {
      auto [e, s] = co_await noted_stream(t);
      if (!s) co_return;
      e.carrier->cap_reads(1000);
      const Bytes sent = pattern(3 * c.payload);
      Bytes buf(c.reader);
      Bytes got;
      std::vector<std::size_t> counts, whole;
      for (int i = 0; i < 3; ++i)
        for (std::size_t left = c.payload; left > 0; left -= whole.back()) whole.push_back(std::min(left, c.reader));
      auto reader = [&]() -> io::Task<> {
        for (;;) {
          auto n = co_await s->read(buf);
          EXPECT_TRUE(n);
          if (!n || *n == 0) co_return;
          counts.push_back(*n);
          got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
      };
      auto server = [&]() -> io::Task<bool> {
        const base::ConstByteSpan all(sent);
        bool ok = co_await put_bytes(e.server, FrameCommand::Push, 1, all.first(c.payload));
        ok = ok && co_await e.server.put(FrameCommand::HeartRequest, 0);
        ok = ok && co_await put_bytes(e.server, FrameCommand::Push, 1, all.subspan(c.payload, c.payload));
        ok = ok && co_await put_bytes(e.server, FrameCommand::Push, 1, all.subspan(2 * c.payload));
        co_return ok&& co_await e.server.put(FrameCommand::Fin, 1);
      };
      // The reader waits first: the payloads find it at home.
      const bool put = co_await (reader() && server());
      EXPECT_TRUE(put);
      EXPECT_EQ(got, sent);
      EXPECT_EQ(counts, whole);
      EXPECT_TRUE(e.carrier->read_into(buf));
      const auto heart = co_await e.server.frame();
      EXPECT_TRUE(heart && heart->header.command == 9);
      EXPECT_FALSE(e.session->is_closed());
      e.session->close();
    }());
  }
}

// A payload left on the carrier for a stream that ends before it is all
// read: what is left is skipped, exactly, and the session goes on (the
// stream closed here); or the read fails as the session's streams do (the
// session closed, the carrier ended half way through).
TEST(AnyTlsSession, AStreamEndingWithAPayloadOwedKeepsTheCarrierInStep) {
  using namespace boost::asio::experimental::awaitable_operators;
  enum class End { StreamClosed, SessionClosed, CarrierEnded };
  for (const End end : {End::StreamClosed, End::SessionClosed, End::CarrierEnded}) {
    SCOPED_TRACE(static_cast<int>(end));
    vexa::testing::TestRuntime t(1);
    t.run([&]() -> io::Task<> {
      auto [e, s] = co_await noted_stream(t);
      if (!s) co_return;
      const Bytes payload = pattern(1000);
      auto server = [&]() -> io::Task<bool> {
        if (end != End::CarrierEnded) co_return co_await put_bytes(e.server, FrameCommand::Push, 1, payload);
        // A head that promises 1000 bytes, 10 of them, and the end.
        Bytes cut = wire::encode_frame(FrameCommand::Push, 1, payload);
        cut.resize(wire::kFrameHeaderSize + 10);
        const bool ok = static_cast<bool>(co_await stream::write_all(*e.server.conn, cut));
        (void)e.server.conn->close();
        co_return ok;
      };
      const auto [ready, put] = co_await (s->wait_readable() && server());
      EXPECT_TRUE(ready && put);
      std::array<std::uint8_t, 10> buf{};
      EXPECT_EQ(co_await s->read(buf), 10u);
      EXPECT_TRUE(std::equal(buf.begin(), buf.end(), payload.begin()));
      if (end == End::StreamClosed) {
        (void)s->close();
        EXPECT_TRUE(co_await e.server.put(FrameCommand::HeartRequest, 0));
        // The stream's Fin and the answer, in either order.
        std::multiset<int> answers;
        for (int i = 0; i < 2; ++i)
          if (const auto f = co_await e.server.frame()) answers.insert(f->header.command);
        EXPECT_EQ(answers, (std::multiset<int>{3, 9}));
        // The next stream's bytes are read from where its frame starts.
        auto next = co_await e.session->open_stream(hex("01 02"));
        EXPECT_TRUE(next.stream);
        if (!next.stream) co_return;
        for (int i = 0; i < 2; ++i) EXPECT_TRUE(co_await e.server.frame());  // Syn, Push
        EXPECT_TRUE(co_await e.server.put(FrameCommand::Push, 2, "next"));
        EXPECT_EQ(co_await (*next.stream)->read(buf), 4u);
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + 4), "next");
        EXPECT_FALSE(e.session->is_closed());
      } else {
        if (end == End::SessionClosed) e.session->close();
        const auto r = co_await s->read(buf);
        EXPECT_FALSE(r);
        if (r) co_return;
        EXPECT_TRUE(r.error().is(base::BaseError::Kind::Closed));
        EXPECT_TRUE(e.session->is_closed());
      }
      e.session->close();
    }());
  }
}

// A read of an owed payload abandoned half way (a race with a timer that
// the timer won) loses none of what it had taken from the carrier: the
// next reads give the whole payload in order, and the session goes on.
TEST(AnyTlsSession, AnAbandonedReadOfAnOwedPayloadLosesNothing) {
  using namespace boost::asio::experimental::awaitable_operators;
  vexa::testing::TestRuntime t(1);
  t.run([&]() -> io::Task<> {
    auto [e, s] = co_await noted_stream(t);
    if (!s) co_return;
    const Bytes payload = pattern(1000);
    const Bytes frame = wire::encode_frame(FrameCommand::Push, 1, payload);
    const base::ConstByteSpan whole(frame);
    const auto [ready, put] =
        co_await (s->wait_readable() && stream::write_all(*e.server.conn, whole.first(wire::kFrameHeaderSize + 500)));
    EXPECT_TRUE(ready && put);
    Bytes buf(1000);
    const auto raced = co_await (s->read(buf) || vexa::testing::pause(std::chrono::milliseconds(100)));
    EXPECT_EQ(raced.index(), 1u) << "the read waits for the rest of the payload";
    EXPECT_TRUE(co_await stream::write_all(*e.server.conn, whole.subspan(wire::kFrameHeaderSize + 500)));
    EXPECT_TRUE(co_await e.server.put(FrameCommand::HeartRequest, 0));
    Bytes got;
    while (got.size() < payload.size()) {
      auto n = co_await s->read(buf);
      EXPECT_TRUE(n && *n > 0);
      if (!n || *n == 0) co_return;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    EXPECT_EQ(got, payload);
    const auto heart = co_await e.server.frame();
    EXPECT_TRUE(heart && heart->header.command == 9);
    EXPECT_FALSE(e.session->is_closed());
    e.session->close();
  }());
}

// A router keeps thousands of these: a session whose one stream has carried
// a request and its answer, then sits idle, holds little heap of its own
// beside its carrier (no queue blocks, no buffers kept from the exchange).
TEST(AnyTlsSession, IdleSessionHoldsLittleHeap) {
  constexpr int kSessions = 200;
  vexa::testing::TestRuntime t(1);
  const auto heap = [] { return static_cast<long>(::mallinfo2().uordblks); };
  struct Idle {
    Ends ends;
    io::StreamConnPtr stream;
  };
  // Sessions past one exchange, kept while the heap is read; the bytes
  // each added.
  // One scheme for all, as one outbound's sessions share theirs.
  const auto padding = wire::PaddingHolder::make_default();
  const auto idle_sessions = [&](int count) -> io::Task<long> {
    std::vector<Idle> kept;
    kept.reserve(static_cast<std::size_t>(count));
    const long before = heap();
    for (int i = 0; i < count; ++i) {
      auto ends = co_await start(t, padding);
      Idle idle{std::move(ends), nullptr};
      idle.stream = co_await first_stream(idle.ends);
      if (!idle.stream) co_return -1;
      EXPECT_TRUE(co_await idle.stream->write(base::text_bytes("HEAD / HTTP/1.1\r\nHost: a.b\r\n\r\n")));
      EXPECT_TRUE(co_await idle.ends.server.frame());
      EXPECT_TRUE(co_await idle.ends.server.put(FrameCommand::Push, 1, std::string(200, 'x')));
      std::array<std::uint8_t, 512> buf{};
      EXPECT_EQ(co_await idle.stream->read(buf), 200u);
      idle.ends.server.reader = {};  // the server's end is not the session's
      kept.push_back(std::move(idle));
    }
    co_await vexa::testing::pause(std::chrono::milliseconds(100));
    const long per = (heap() - before) / count;
    for (auto& k : kept) k.ends.session->close();
    co_await vexa::testing::pause(std::chrono::milliseconds(100));
    co_return per;
  };
  // The carriers alone, made and kept the same way.
  const auto carriers = [&](int count) {
    std::vector<std::pair<std::unique_ptr<io::DuplexConn>, std::unique_ptr<io::DuplexConn>>> kept;
    kept.reserve(static_cast<std::size_t>(count));
    const long before = heap();
    for (int i = 0; i < count; ++i) kept.push_back(io::DuplexConn::pair());
    return (heap() - before) / count;
  };
  t.run(
      [&]() -> io::Task<> {
        (void)co_await idle_sessions(20);  // what the first sessions set up for all
        const long carrier = carriers(kSessions);
        const long session = co_await idle_sessions(kSessions);
        EXPECT_GT(session, 0);
        EXPECT_LT(session - carrier, 5 * 1024) << "heap bytes per idle session beside its carrier";
      }(),
      std::chrono::seconds(120));
}

}  // namespace
}  // namespace vexa::outbound::anytls

// The protocol connection over scripted inner bytes, with a toy plugin that
// frames payloads behind a one-byte length: frames cut anywhere, small
// reads, the inner end inside a frame, a refused frame that stays refused,
// writes carried on through short inner writes, and origin's bare stream.
#include "outbound/ssr/protocol_conn.hpp"

#include <gtest/gtest.h>

#include "net/net_test_support.hpp"
#include "outbound/ssr/scripted_stream.hpp"
#include "proto/ssr/plugin_fixture.hpp"
#include "stream/stream_io.hpp"
#include "support/co_assert.hpp"
#include "support/counting_rand.hpp"
#include "support/manual_clock.hpp"
#include "support/test_runtime.hpp"

namespace vexa::outbound::ssr {
namespace {

using base::Bytes;
using proto::ssr::ProtocolResult;
using test::ScriptedStream;
using test::ScriptLog;
using vexa::testing::TestRuntime;

// Frames of a length byte and that many payload bytes; a length byte of
// 0xFF is refused.
class LengthFrames final : public proto::ssr::Protocol {
 public:
  std::string debug() const override { return "LengthFrames"; }
  std::string_view name() const override { return "length_frames"; }
  bool frames_stream() const override { return true; }
  ProtocolResult<> decode(Bytes&, base::ConstByteSpan) const override { return {}; }
  ProtocolResult<> encode(Bytes&, base::ConstByteSpan) const override { return {}; }
  ProtocolResult<Bytes> decode_packet(base::ConstByteSpan) const override { return Bytes{}; }
  ProtocolResult<> encode_packet(Bytes&, base::ConstByteSpan) const override { return {}; }
  void attach(proto::ssr::ConnectionIds) override {}
  Bytes encode_stream(base::ConstByteSpan data, rt::RuntimeRand&, const base::WallClock&) override {
    Bytes out;
    for (std::size_t at = 0; at < data.size(); at += 100) {
      const std::size_t n = std::min<std::size_t>(100, data.size() - at);
      out.push_back(static_cast<std::uint8_t>(n));
      out.insert(out.end(), data.begin() + at, data.begin() + at + n);
    }
    return out;
  }
  ProtocolResult<proto::ssr::StreamDecode> decode_stream_into(base::ByteSpan out, base::ConstByteSpan in,
                                                              std::size_t& placed) override {
    std::size_t p = 0;
    std::size_t at = 0;
    while (p < in.size()) {
      if (in[p] == 0xFF) return std::unexpected(proto::ssr::ProtocolError{"bad frame"});
      if (in.size() - p < 1u + in[p]) break;
      if (in[p] > out.size() - at) return proto::ssr::StreamDecode{p, true};
      std::copy_n(in.begin() + p + 1, in[p], out.begin() + at);
      at += in[p];
      placed += in[p];
      p += 1u + in[p];
    }
    return proto::ssr::StreamDecode{p, false};
  }
  ProtocolResult<Bytes> encode_datagram(base::ConstByteSpan, rt::RuntimeRand&) override { return Bytes{}; }
  ProtocolResult<Bytes> decode_datagram(base::ConstByteSpan) override { return Bytes{}; }
};

struct Fixture {
  std::shared_ptr<ScriptLog> log = std::make_shared<ScriptLog>();
  ProtocolSources sources{std::make_shared<vexa::testing::CountingRand>(),
                          std::make_shared<vexa::testing::ManualWallClock>()};

  io::StreamConnPtr conn(std::deque<Bytes> chunks, bool eof_as_error = false) {
    return wrap_protocol_stream(std::make_unique<LengthFrames>(),
                                std::make_unique<ScriptedStream>(std::move(chunks), log, eof_as_error), {}, sources);
  }
};

// Everything read, `step` bytes a read at most, until 0 or an error; after
// each read up to `at_hand` reads at hand of as many, as the relay makes.
io::Task<std::pair<Bytes, std::string>> drain(io::StreamConn& conn, std::size_t step, int at_hand = 0) {
  Bytes got;
  for (;;) {
    Bytes room(step);
    auto n = co_await conn.read(room);
    if (!n) co_return std::pair{got, n.error().message()};
    if (*n == 0) co_return std::pair{got, std::string()};
    got.insert(got.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(*n));
    for (int k = 0; k < at_hand; ++k) {
      base::Buffer more = base::Buffer::with_size(step);
      if (!conn.read_at_hand(more)) break;
      got.insert(got.end(), more.data().begin(), more.data().end());
    }
  }
}

const Bytes kTwoFrames = {3, 'a', 'b', 'c', 0, 2, 'd', 'e'};

TEST(ProtocolStreamConn, FramesCutAnywhereReadWholeInAnySliceSize) {
  TestRuntime t;
  for (std::size_t cut = 0; cut <= kTwoFrames.size(); ++cut) {
    for (const std::size_t step : {std::size_t{1}, std::size_t{64}}) {
      Fixture f;
      std::deque<Bytes> chunks;
      if (cut > 0) chunks.emplace_back(kTwoFrames.begin(), kTwoFrames.begin() + cut);
      if (cut < kTwoFrames.size()) chunks.emplace_back(kTwoFrames.begin() + cut, kTwoFrames.end());
      auto conn = f.conn(std::move(chunks));
      auto [got, error] = t.run(drain(*conn, step));
      EXPECT_EQ(std::string(got.begin(), got.end()), "abcde") << "cut " << cut << " step " << step;
      EXPECT_EQ(error, "") << cut;
    }
  }
}

// A part-frame held from one inner read is made whole from the next
// read's head, however many of its bytes that takes (frames of up to 254
// payload bytes cut into inner reads of every listed size), and the frames
// behind it are read where they lie; a refused frame met while the held
// one is made whole fails the read as anywhere else.
TEST(ProtocolStreamConn, PartFramesHeldAcrossInnerReadsOfAnySize) {
  TestRuntime t;
  Bytes wire, want;
  for (std::size_t n = 0; n < 40; ++n) {
    const std::size_t len = (n * 97) % 255;
    wire.push_back(static_cast<std::uint8_t>(len));
    for (std::size_t k = 0; k < len; ++k) {
      wire.push_back(static_cast<std::uint8_t>('a' + (n + k) % 26));
      want.push_back(wire.back());
    }
  }
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{100}, std::size_t{129},
                                  std::size_t{255}, std::size_t{256}, std::size_t{300}, std::size_t{1000}}) {
    for (const std::size_t step : {std::size_t{64}, std::size_t{8192}}) {
      Fixture f;
      std::deque<Bytes> chunks;
      for (std::size_t at = 0; at < wire.size(); at += chunk)
        chunks.emplace_back(wire.begin() + static_cast<std::ptrdiff_t>(at),
                            wire.begin() + static_cast<std::ptrdiff_t>(std::min(wire.size(), at + chunk)));
      auto conn = f.conn(std::move(chunks));
      auto [got, error] = t.run(drain(*conn, step));
      EXPECT_EQ(got, want) << "reads of " << chunk << ", slices of " << step;
      EXPECT_EQ(error, "") << chunk;
    }
  }
  Fixture f;
  Bytes held = {200};
  held.insert(held.end(), 150, 'h');
  Bytes rest(50, 'h');
  rest.insert(rest.end(), {1, 'z', 0xFF, 1, 'y'});
  auto conn = f.conn({held, rest});
  auto [got, error] = t.run(drain(*conn, 8192));
  EXPECT_EQ(got, Bytes{});
  EXPECT_EQ(error, "ssr auth protocol conn: bad frame");
}

// A busy server (inner reads that fill their room, first the usual room,
// then the larger one) has its whole frames wait undecoded in the read's
// buffer until rooms come for them: read in slices of any size, and with
// reads at hand between them as the relay makes, the payload comes whole
// and in order, the part-frame at a held run's end joined to the next
// read. A refused frame deep inside a held run fails the read that meets
// it, with no more than that read's payload dropped before it.
TEST(ProtocolStreamConn, ABusyServersFramesWaitUndecodedForRoom) {
  TestRuntime t;
  Bytes wire, want;
  std::size_t want_before_bad = 0;
  for (std::size_t n = 0; wire.size() < 3 * kProtocolBusyReadRoom; ++n) {
    const std::size_t len = (n * 97) % 255;
    wire.push_back(static_cast<std::uint8_t>(len));
    for (std::size_t k = 0; k < len; ++k) {
      wire.push_back(static_cast<std::uint8_t>('a' + (n + k) % 26));
      want.push_back(wire.back());
    }
  }
  auto script = [&](const Bytes& bytes) {
    // The first piece fills the usual room, the second the busy one, the
    // rest comes as it will.
    std::deque<Bytes> chunks;
    std::size_t at = 0;
    for (const std::size_t n : {kProtocolReadRoom, kProtocolBusyReadRoom, std::size_t{100000}, bytes.size()}) {
      const std::size_t end = std::min(bytes.size(), at + n);
      if (end > at) chunks.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                        bytes.begin() + static_cast<std::ptrdiff_t>(end));
      at = end;
    }
    return chunks;
  };
  for (const std::size_t step : {std::size_t{100}, std::size_t{4096}, std::size_t{65536}, std::size_t{300000}}) {
    for (const bool at_hand : {false, true}) {
      Fixture f;
      f.log->at_hand = at_hand ? 1000 : 0;
      auto conn = f.conn(script(wire));
      auto [got, error] = t.run(drain(*conn, step, at_hand ? 3 : 0));
      EXPECT_EQ(got, want) << "slices of " << step << (at_hand ? " with reads at hand" : "");
      EXPECT_EQ(error, "") << step;
    }
  }
  // A refused frame 200 KiB in, inside the run the busy read holds.
  Bytes spoilt = wire;
  std::size_t bad = 0;
  for (std::size_t p = 0; p < spoilt.size(); p += 1u + spoilt[p]) {
    if (p >= 200000) {
      bad = p;
      break;
    }
    want_before_bad += spoilt[p];
  }
  spoilt[bad] = 0xFF;
  for (const std::size_t step : {std::size_t{4096}, std::size_t{65536}}) {
    Fixture f;
    auto conn = f.conn(script(spoilt));
    auto [got, error] = t.run(drain(*conn, step));
    EXPECT_EQ(error, "ssr auth protocol conn: bad frame") << step;
    EXPECT_LE(got.size(), want_before_bad) << step;
    EXPECT_GE(got.size() + step, want_before_bad) << step;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << step;
  }
}

// A wait for readiness takes the inner bytes until a frame's payload is
// in, its scratch back in the pool between inner waits, so that a caller
// that takes a buffer only once the layer is ready (the relay) holds none
// while a frame is still coming.
TEST(ProtocolStreamConn, AWaitTakesFramesUntilAPayloadWithNoScratchHeld) {
  TestRuntime t;
  Fixture f;
  auto conn =
      f.conn({Bytes(kTwoFrames.begin(), kTwoFrames.begin() + 2), Bytes(kTwoFrames.begin() + 2, kTwoFrames.end())});
  const std::size_t room_class = base::buf::class_index(kProtocolReadRoom);
  auto free_rooms = [&] { return base::buf::class_depth(room_class) + base::buf::thread_cache_depth(); };
  std::vector<std::size_t> free_at_wait;
  f.log->at_wait = [&] { free_at_wait.push_back(free_rooms()); };
  std::size_t free_before = 0;
  std::size_t reads_in_wait = 0;
  const auto [got, error] = t.run([&]() -> io::Task<std::pair<Bytes, std::string>> {
    base::buf::release(base::buf::acquire(kProtocolReadRoom));
    free_before = free_rooms();
    EXPECT_TRUE((co_await conn->wait_readable()).has_value());
    reads_in_wait = f.log->reads;
    co_return co_await drain(*conn, 64);
  }());
  EXPECT_EQ(reads_in_wait, 2u);
  EXPECT_EQ(free_at_wait, (std::vector<std::size_t>{free_before, free_before}));
  EXPECT_EQ(std::string(got.begin(), got.end()), "abcde");
  EXPECT_EQ(error, "");
}

TEST(ProtocolStreamConn, InnerEndInsideAFrameIsTheEndInItsOwnForm) {
  TestRuntime t;
  Fixture f;
  auto zero = f.conn({{2, 'x', 'y', 5, 'p'}});
  auto [got, error] = t.run(drain(*zero, 64));
  EXPECT_EQ(std::string(got.begin(), got.end()), "xy");
  EXPECT_EQ(error, "");

  auto eof = f.conn({{5, 'p'}}, true);
  EXPECT_EQ(t.run(drain(*eof, 64)).second, "EOF");

  auto buffered = f.conn({{5, 'p'}});
  base::Buffer buf = base::Buffer::with_size(16);
  auto r = t.run([&]() -> io::Task<base::Result<>> { co_return co_await buffered->read_buffer(buf); }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "EOF");
}

TEST(ProtocolStreamConn, RefusedFrameFailsThisAndEveryLaterRead) {
  TestRuntime t;
  Fixture f;
  // A whole frame after the refused one must not surface.
  auto conn = f.conn({{1, 'a', 0xFF, 1, 'b'}, {1, 'c'}});
  auto [got, error] = t.run(drain(*conn, 64));
  EXPECT_EQ(got, Bytes{});
  EXPECT_EQ(error, "ssr auth protocol conn: bad frame");
  EXPECT_EQ(t.run(drain(*conn, 64)).second, "ssr auth protocol conn: bad frame");
  EXPECT_EQ(f.log->reads, 1u);
}

// Frames the inner stream has at hand behind a read's first round come in
// the same read, never past the caller's room; a frame refused among them
// fails the read after, once the payload before it is out. The layer
// answers reads at hand the same way.
TEST(ProtocolStreamConn, AReadTakesTheFramesAtHandBehindItsFirstRound) {
  TestRuntime t;
  vexa::testing::CountingRand rand;
  vexa::testing::ManualWallClock clock;
  LengthFrames framer;
  const std::string big(20000, 'q');
  const Bytes big_frames = framer.encode_stream(base::text_bytes(big), rand, clock);
  struct Row {
    const char* name;
    std::deque<Bytes> chunks;
    std::size_t at_hand;
    std::string first;  // what one read of 8 KiB brings
    std::string rest;   // the reads after it, then how they end
  };
  const Row rows[] = {
      {"two chunks at hand", {{3, 'a', 'b', 'c'}, {2, 'd', 'e'}, {2, 'f', 'g'}}, 2, "abcdefg", " / "},
      {"none at hand", {{3, 'a', 'b', 'c'}, {2, 'd', 'e'}}, 0, "abc", "de / "},
      {"a refusal at hand", {{1, 'a'}, {1, 'b', 0xFF}, {1, 'c'}}, 2, "a", " / ssr auth protocol conn: bad frame"},
      // At hand no more than the 8191 bytes still wanted: 81 frames of 100.
      {"more at hand than the room", {{1, 'p'}, big_frames}, 4, "p" + big.substr(0, 8100), big.substr(8100) + " / "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    f.log->at_hand = row.at_hand;
    auto conn = f.conn(row.chunks);
    const auto [first, rest] = t.run([&]() -> io::Task<std::pair<std::string, std::string>> {
      Bytes room(8192);
      auto n = co_await conn->read(room);
      const std::string one = n ? std::string(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(*n))
                                : n.error().message();
      auto [got, end] = co_await drain(*conn, 8192);
      co_return std::pair{one, std::string(got.begin(), got.end()) + " / " + end};
    }());
    EXPECT_EQ(first, row.first);
    EXPECT_EQ(rest, row.rest);
  }

  Fixture f;
  f.log->at_hand = 1;
  auto conn = f.conn({{3, 'a', 'b', 'c'}, {2, 'd', 'e'}, {1, 'f'}});
  Bytes one(1);
  ASSERT_EQ(t.run(conn->read(one)).value_or(0), 1u);
  base::Buffer at_hand = base::Buffer::with_size(8192);
  EXPECT_TRUE(conn->read_at_hand(at_hand));
  EXPECT_EQ(std::string(at_hand.data().begin(), at_hand.data().end()), "bcde");
  base::Buffer none = base::Buffer::with_size(8192);
  EXPECT_FALSE(conn->read_at_hand(none));
  EXPECT_EQ(f.log->reads, 1u);
  EXPECT_EQ(f.log->at_hand_reads, 1u);
}

TEST(ProtocolStreamConn, WriteSendsEveryEncodedByteAndAnswersTheCallersLength) {
  TestRuntime t;
  Fixture f;
  auto conn = f.conn({});
  const Bytes data(250, 'z');
  auto n = t.run(conn->write(data));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 250u);
  ASSERT_EQ(f.log->written.size(), 253u);
  EXPECT_EQ(f.log->written[0], 100);
  EXPECT_EQ(f.log->written[202], 50);
  EXPECT_EQ(conn->as_close_write(), nullptr);
}

TEST(ProtocolStreamConn, OriginLeavesTheStreamAsItIs) {
  Fixture f;
  auto inner = std::make_unique<ScriptedStream>(std::deque<Bytes>{}, f.log);
  io::StreamConn* bare = inner.get();
  auto conn = wrap_protocol_stream(std::make_unique<proto::ssr::Origin>(), std::move(inner), {}, f.sources);
  EXPECT_EQ(conn.get(), bare);
}

// auth_chain_a over a loopback connection: the server receives the first
// write's table, its packets come back as payload however the reads cut
// them, and a spoilt packet fails this read and the next.
TEST(ProtocolStreamConn, AuthChainOverLoopbackMeetsItsTables) {
  TestRuntime t;
  t.run([&]() -> io::Task<> {
    auto pair = co_await net::test::connect_pair();
    auto rand = std::make_shared<vexa::testing::CountingRand>();
    proto::ssr::ProtocolBase base{.key = proto::ssr::test::kKey, .param = "1234:x"};
    auto plugin = proto::ssr::new_protocol("auth_chain_a", base, *rand);
    CO_ASSERT_TRUE(plugin);
    auto conn = wrap_protocol_stream(std::move(*plugin), std::move(pair.dialled), proto::ssr::test::vector_ids(),
                                     {rand, std::make_shared<vexa::testing::ManualWallClock>(1'700'000'000)});
    auto wrote = co_await conn->write(proto::ssr::test::kFirstWrite);
    CO_ASSERT_TRUE(wrote && *wrote == proto::ssr::test::kFirstWrite.size());
    const Bytes table = proto::ssr::test::vector("chain_a");
    Bytes seen(table.size());
    CO_ASSERT_TRUE(co_await vexa::stream::read_full(*pair.accepted, seen));
    EXPECT_EQ(seen, table);

    const Bytes answer = proto::ssr::test::vector("chain_a_server");
    for (std::size_t at = 0; at < answer.size(); at += 333) {
      const std::size_t n = std::min<std::size_t>(333, answer.size() - at);
      CO_ASSERT_TRUE(co_await vexa::stream::write_all(*pair.accepted, base::ConstByteSpan(answer).subspan(at, n)));
    }
    Bytes got;
    while (got.size() < 505) {
      Bytes room(40);
      auto n = co_await conn->read(room);
      CO_ASSERT_TRUE(n && *n > 0);
      got.insert(got.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    EXPECT_EQ(std::string(got.begin(), got.begin() + 10), "helloworld");
    EXPECT_EQ(got.size(), 505u);

    // Bytes of the first packet again: under the chained mask they are
    // refused, and the refusal stays.
    CO_ASSERT_TRUE(co_await vexa::stream::write_all(*pair.accepted, base::ConstByteSpan(answer).first(64)));
    Bytes room(64);
    auto failed = co_await conn->read(room);
    CO_ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("ssr auth protocol conn: auth_chain decode data wrong "));
    auto again = co_await conn->read(room);
    CO_ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), failed.error().message());
  }());
}

}  // namespace
}  // namespace vexa::outbound::ssr

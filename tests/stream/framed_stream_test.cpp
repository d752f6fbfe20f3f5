#include "stream/framed_stream.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "io/duplex_conn.hpp"
#include "length_xor_codec.hpp"
#include "net/net_test_support.hpp"
#include "net/tcp_conn.hpp"
#include "relay/relay.hpp"
#include "relay/traffic.hpp"
#include "stream/stream_io.hpp"
#include "support/inert_stream_conn.hpp"
#include "support/test_runtime.hpp"

namespace vexa::stream {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using base::BaseError;
using base::Bytes;
using base::Result;
using io::Task;
using test::LengthXorCodec;

enum class EndAs { Zero, Eof };

// Serves fixed bytes in reads that end at the given offsets, then the end
// of the stream in the form a pair or a socket gives it; keeps what is
// written, and fails every write from the `fail_write`-th on.
class ScriptConn : public testing::InertStreamConn {
 public:
  ScriptConn(Bytes bytes, std::vector<std::size_t> cuts, EndAs end)
      : bytes_(std::move(bytes)), cuts_(std::move(cuts)), end_(end) {}

  Task<Result<std::size_t>> read(base::ByteSpan out) override {
    if (offset_ == bytes_.size()) {
      if (end_ == EndAs::Zero) co_return std::size_t{0};
      co_return base::fail(BaseError::eof());
    }
    std::size_t stop = bytes_.size();
    for (std::size_t cut : cuts_)
      if (cut > offset_) stop = std::min(stop, cut);
    const std::size_t n = std::min(out.size(), stop - offset_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset_), n, out.begin());
    offset_ += n;
    co_return n;
  }
  Task<Result<>> read_buffer(base::Buffer& buf) override {
    auto n = co_await read(buf.free_bytes());
    if (!n) co_return base::fail(n.error());
    if (*n == 0) co_return base::fail(BaseError::eof());
    buf.extend(*n);
    co_return Result<>{};
  }
  Task<Result<std::size_t>> write(base::ConstByteSpan in) override {
    if (++writes > fail_write) co_return base::fail(BaseError::message("write refused"));
    written.insert(written.end(), in.begin(), in.end());
    co_return in.size();
  }

  Bytes written;
  int writes = 0;
  int fail_write = 1 << 30;

 private:
  Bytes bytes_;
  std::vector<std::size_t> cuts_;
  EndAs end_;
  std::size_t offset_ = 0;
};

using ScriptedFramed = FramedStream<LengthXorCodec, std::unique_ptr<ScriptConn>>;

std::string text(base::ConstByteSpan b) { return std::string(b.begin(), b.end()); }
base::ConstByteSpan bytes(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Everything read through `conn` in reads of `chunk` bytes (read_buffer
// when `buffers`), then how the reading ended and what one more read says:
// "<payload> / <end> / <end again>", an end being "0" or an error's text.
Task<std::string> read_to_end(io::StreamConn& conn, std::size_t chunk, bool buffers = false) {
  std::string got;
  auto once = [&]() -> Task<std::optional<std::string>> {
    if (buffers) {
      base::Buffer buf = base::Buffer::with_size(chunk);
      if (auto r = co_await conn.read_buffer(buf); !r) co_return r.error().message();
      if (buf.empty()) co_return "empty read_buffer";
      got += text(buf.data());
      co_return std::nullopt;
    }
    std::string out(chunk, '\0');
    auto n = co_await conn.read(base::ByteSpan(reinterpret_cast<std::uint8_t*>(out.data()), chunk));
    if (!n) co_return n.error().message();
    if (*n == 0) co_return "0";
    got += out.substr(0, *n);
    co_return std::nullopt;
  };
  std::optional<std::string> end;
  while (!(end = co_await once())) {
  }
  auto again = co_await once();
  co_return got + " / " + *end + " / " + again.value_or("more");
}

std::string run_read(vexa::testing::TestRuntime& t, Bytes wire, std::vector<std::size_t> cuts, EndAs end,
                     std::size_t chunk, LengthXorCodec codec = LengthXorCodec{}, bool buffers = false) {
  return t.run([&]() -> Task<std::string> {
    ScriptedFramed framed(std::make_unique<ScriptConn>(std::move(wire), std::move(cuts), end), codec);
    co_return co_await read_to_end(framed, chunk, buffers);
  }());
}

class FramedStreamTest : public ::testing::Test {
 protected:
  vexa::testing::TestRuntime t_{1};
};

// A frame may arrive in any number of pieces and a payload may be taken in
// reads of any size; a frame without payload is skipped, never read as an
// end.
TEST_F(FramedStreamTest, PayloadsSurviveEverySplitPoint) {
  const std::string big(700, 'x');
  const Bytes wire = LengthXorCodec::frames({"hello", "", "framed", big, "!"});
  const std::string want = "hello" + std::string("framed") + big + "!";
  struct Reader {
    std::size_t chunk;
    bool buffers;
  };
  for (Reader r : {Reader{1, false}, Reader{5, false}, Reader{4096, false}, Reader{3, true}, Reader{4096, true}}) {
    for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
      SCOPED_TRACE("chunk " + std::to_string(r.chunk) + (r.buffers ? " buffers" : "") + ", cut at " +
                   std::to_string(cut));
      // read_buffer reports every end as Eof.
      ASSERT_EQ(run_read(t_, wire, {cut}, EndAs::Zero, r.chunk, LengthXorCodec{}, r.buffers),
                want + (r.buffers ? " / EOF / EOF" : " / 0 / 0"));
    }
  }
  std::vector<std::size_t> every_byte;
  for (std::size_t i = 1; i < wire.size(); ++i) every_byte.push_back(i);
  EXPECT_EQ(run_read(t_, wire, every_byte, EndAs::Eof, 4096), want + " / EOF / EOF");
}

// The end of the inner stream between frames is the end in the inner
// stream's form; anything else that stops the frames is an error that every
// later read repeats.
TEST_F(FramedStreamTest, EndsAndRefusals) {
  const Bytes ab = LengthXorCodec::frames({"ab"});
  auto cut = [](Bytes b, std::size_t drop) { return Bytes(b.begin(), b.end() - static_cast<std::ptrdiff_t>(drop)); };
  auto then = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    Bytes wire;
    EndAs end;
    LengthXorCodec codec;
    std::string want;
  };
  const Case cases[] = {
      {"end between frames, pair", ab, EndAs::Zero, LengthXorCodec{}, "ab / 0 / 0"},
      {"end between frames, socket", ab, EndAs::Eof, LengthXorCodec{}, "ab / EOF / EOF"},
      {"nothing at all", {}, EndAs::Eof, LengthXorCodec{}, " / EOF / EOF"},
      {"end inside a header", then(ab, {0}), EndAs::Zero, LengthXorCodec{},
       "ab / stream ended inside a frame / stream ended inside a frame"},
      {"end inside a payload", then(ab, cut(LengthXorCodec::frames({"cdef"}), 1)), EndAs::Eof, LengthXorCodec{},
       "ab / stream ended inside a frame / stream ended inside a frame"},
      {"frame over the largest payload", then(ab, {0x03, 0xe9, 1, 2, 3}), EndAs::Zero, LengthXorCodec{},
       "ab / frame of 1001 bytes over 1000 / frame of 1001 bytes over 1000"},
      {"frame beyond the read buffer", LengthXorCodec::frames({"0123456789"}), EndAs::Zero, LengthXorCodec{1000, 8},
       " / frame longer than the largest frame / frame longer than the largest frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_read(t_, c.wire, {}, c.end, 4096, c.codec), c.want);
  }
}

// A script that notes, at each readiness wait, how many read buffers the
// pool holds.
class WaitNotingConn final : public ScriptConn {
 public:
  using ScriptConn::ScriptConn;
  Task<Result<>> wait_readable() override {
    depths.push_back(base::buf::class_depth(base::buf::class_index(65536)));
    co_return Result<>{};
  }
  std::vector<std::size_t> depths;
};

// An empty frame, then "late" in a read of its own, under a script that
// notes the free read buffers at each wait: the text read (after a wait
// for readiness first, when asked), those counts, and the pool's free
// count before.
struct LateRead {
  std::string got;
  std::vector<std::size_t> depths;
  std::size_t idle = 0;
};

LateRead read_late_behind_an_empty_frame(vexa::testing::TestRuntime& t, bool wait_first) {
  base::buf::release(base::buf::acquire(65536));
  LateRead r;
  r.idle = base::buf::class_depth(base::buf::class_index(65536));
  const Bytes empty = LengthXorCodec::frames({""});
  Bytes wire = empty;
  const Bytes after = LengthXorCodec::frames({"late"});
  wire.insert(wire.end(), after.begin(), after.end());
  auto conn = std::make_unique<WaitNotingConn>(wire, std::vector<std::size_t>{empty.size()}, EndAs::Zero);
  WaitNotingConn* seen = conn.get();
  r.got = t.run([&]() -> Task<std::string> {
    FramedStream<LengthXorCodec, std::unique_ptr<WaitNotingConn>> framed(std::move(conn), LengthXorCodec{});
    if (wait_first) {
      if (auto ready = co_await framed.wait_readable(); !ready) co_return ready.error().message();
    }
    std::string out(16, '\0');
    auto n = co_await framed.read(base::ByteSpan(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
    r.depths = seen->depths;
    if (!n) co_return n.error().message();
    co_return out.substr(0, *n);
  }());
  return r;
}

// Bytes that open no payload (here an empty frame; an IV or a salt alike)
// leave nothing of a frame held: the read buffer is back in the pool while
// the read waits for more, and the payload behind still arrives.
TEST_F(FramedStreamTest, BytesThatOpenNoPayloadLetTheReadBufferGoWhileTheReadWaits) {
  const LateRead r = read_late_behind_an_empty_frame(t_, false);
  EXPECT_EQ(r.got, "late");
  EXPECT_EQ(r.depths, (std::vector<std::size_t>{r.idle}));
}

// A wait for readiness uses them up itself, so that a caller that takes
// its buffer only once the stream is ready (the relay) holds none
// meanwhile: it waits on with the read buffer in the pool and comes back
// once a payload is in, which the read then hands out without a wait.
TEST_F(FramedStreamTest, AWaitUsesUpBytesThatOpenNoPayloadWithNoBufferHeld) {
  const LateRead r = read_late_behind_an_empty_frame(t_, true);
  EXPECT_EQ(r.got, "late");
  EXPECT_EQ(r.depths, (std::vector<std::size_t>{r.idle, r.idle}));
}

// A buffer with room in front of its content, where the buffer type has
// headroom; a plain one otherwise.
template <class B>
B payload_buffer(const std::string& s) {
  B buf = [&] {
    if constexpr (requires { B::with_headroom(std::size_t{}, std::size_t{}); }) return B::with_headroom(8, s.size());
    else return B::with_size(s.size());
  }();
  (void)buf.write(bytes(s));
  return buf;
}

// One read hands out the payloads of every whole frame the inner stream
// gave at once, as far as its room goes, and leaves the rest for the next;
// a frame refused behind them fails the read after those payloads.
TEST_F(FramedStreamTest, AReadTakesEveryWholeFrameBufferedAsFarAsItsRoomGoes) {
  Bytes wire = LengthXorCodec::frames({"ab", "", "cde", "fg"});
  for (std::uint8_t b : {0x03, 0xe9, 1, 2, 3}) wire.push_back(b);  // over the largest payload
  struct Row {
    std::size_t room;
    std::vector<std::string> reads;
  };
  for (const Row& row : {Row{64, {"abcdefg"}}, Row{4, {"abcd", "efg"}}, Row{1, {"a", "b", "c", "d", "e", "f", "g"}}}) {
    SCOPED_TRACE(row.room);
    t_.run([&]() -> Task<> {
      ScriptedFramed framed(std::make_unique<ScriptConn>(wire, std::vector<std::size_t>{}, EndAs::Zero),
                            LengthXorCodec{});
      for (const std::string& want : row.reads) {
        base::Buffer buf = base::Buffer::with_size(row.room);
        auto r = co_await framed.read_buffer(buf);
        EXPECT_TRUE(r.has_value());
        EXPECT_EQ(text(buf.data()), want);
      }
      base::Buffer buf = base::Buffer::with_size(row.room);
      auto refused = co_await framed.read_buffer(buf);
      EXPECT_EQ(refused ? "ok" : refused.error().message(), "frame of 1001 bytes over 1000");
    }());
  }
}

// write takes one frame's payload at most; write_buffer writes all of it in
// frames of at most that size. A failed write leaves the framing unknown,
// so every later write fails with it and sends nothing.
TEST_F(FramedStreamTest, WritesAreFramedAndAFailureStays) {
  t_.run([&]() -> Task<> {
    auto inner = std::make_unique<ScriptConn>(Bytes{}, std::vector<std::size_t>{}, EndAs::Zero);
    ScriptConn& script = *inner;
    ScriptedFramed framed(std::move(inner), LengthXorCodec{4});
    auto n = co_await framed.write(bytes("abcdefghij"));
    EXPECT_EQ(n.value_or(0), 4u);
    EXPECT_TRUE(co_await framed.write_buffer(payload_buffer<base::Buffer>("abcdefghij")));
    EXPECT_TRUE(co_await framed.write_buffer(base::Buffer{}));
    EXPECT_EQ(script.written, LengthXorCodec::frames({"abcd", "abcd", "efgh", "ij"}));

    script.fail_write = script.writes + 1;
    auto failed = co_await framed.write_buffer(payload_buffer<base::Buffer>("klmnopq"));
    EXPECT_EQ(failed ? "ok" : failed.error().message(), "write refused");
    script.fail_write = 1 << 30;
    auto later = co_await framed.write(bytes("r"));
    EXPECT_EQ(later ? "ok" : later.error().message(), "write refused");
    EXPECT_EQ(script.written, LengthXorCodec::frames({"abcd", "abcd", "efgh", "ij", "klmn"}));
  }());
}

// LengthXorCodec, told that its frames may lie apart: its seal writes the
// header and ciphers the payload wherever each lies.
struct ApartXorCodec : LengthXorCodec {
  using LengthXorCodec::LengthXorCodec;
  bool seals_apart() const { return true; }
};
static_assert(SealsApart<ApartXorCodec>);

// Over a socket, a codec that seals apart has its frames sealed where the
// payload lies and written gathered, several at a time: the peer gets the
// very frames the copying path sends, across gathered calls and for a
// single frame with no room around it; one that fits in place goes so.
TEST_F(FramedStreamTest, FramesSealedApartReachTheSocketAsTheCopiedOnesWould) {
  std::string long_text;
  for (int i = 0; i < 30; ++i) long_text += "wxyz";
  long_text += "!?";
  t_.run([&]() -> Task<> {
    auto pair = co_await net::test::connect_pair();
    io::StreamConn& peer = *pair.accepted;
    FramedStream<ApartXorCodec> framed(std::move(pair.dialled), ApartXorCodec{4});
    EXPECT_TRUE(co_await framed.write_buffer(payload_buffer<base::Buffer>("abcdefghij")));
    EXPECT_TRUE(co_await framed.write_buffer(payload_buffer<base::Buffer>(long_text)));
    base::Buffer bare = base::Buffer::with_size(3);
    (void)bare.write(bytes("klm"));
    EXPECT_TRUE(co_await framed.write_buffer(std::move(bare)));
    EXPECT_TRUE(co_await framed.write_buffer(payload_buffer<base::Buffer>("no")));
    io::CloseWrite* cw = framed.as_close_write();
    EXPECT_NE(cw, nullptr);
    if (cw) {
      EXPECT_TRUE(co_await cw->close_write());
    }

    Bytes want = LengthXorCodec::frames({"abcd", "efgh", "ij"});
    for (std::size_t at = 0; at < long_text.size(); at += 4) {
      const Bytes frame = LengthXorCodec::frames({long_text.substr(at, 4)});
      want.insert(want.end(), frame.begin(), frame.end());
    }
    for (const char* tail : {"klm", "no"}) {
      const Bytes frame = LengthXorCodec::frames({tail});
      want.insert(want.end(), frame.begin(), frame.end());
    }
    Bytes got;
    std::array<std::uint8_t, 4096> buf{};
    for (;;) {
      auto r = co_await peer.read(buf);
      if (!r || *r == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
    }
    EXPECT_EQ(got, want);
  }());
}

// Over a socket, bytes at hand come without a wait: the whole frames
// already buffered, then those the socket holds; a frame in part stays for
// a later read, nothing at hand takes nothing, and an end met on the way
// (at a frame boundary, or inside a frame) is the next read's answer.
TEST_F(FramedStreamTest, BytesAtHandComeWithoutAWaitAndAnEndStaysForTheNextRead) {
  struct Row {
    const char* name;
    Bytes last;             // what the peer sends after the part frame's header
    const char* taken;      // what the at-hand read after it brings
    const char* next_read;  // then one read's payload or error
  };
  const Bytes part_head = {0x00, 0x04, 'k' ^ LengthXorCodec::kKey, 'l' ^ LengthXorCodec::kKey};
  Bytes rest = {'m' ^ LengthXorCodec::kKey, 'n' ^ LengthXorCodec::kKey};
  const Bytes op = LengthXorCodec::frames({"op"});
  rest.insert(rest.end(), op.begin(), op.end());
  const Bytes cut = {'m' ^ LengthXorCodec::kKey};
  for (const Row& row : {Row{"end at a boundary", rest, "klmnop", "EOF"},
                         Row{"end inside a frame", cut, "", "stream ended inside a frame"}}) {
    SCOPED_TRACE(row.name);
    t_.run([&]() -> Task<> {
      auto pair = co_await net::test::connect_pair();
      io::StreamConn& peer = *pair.accepted;
      FramedStream<LengthXorCodec> framed(std::move(pair.dialled), LengthXorCodec{4});
      Bytes first = LengthXorCodec::frames({"abcd", "efgh", "ij"});
      first.insert(first.end(), part_head.begin(), part_head.end());
      EXPECT_TRUE(co_await stream::write_all(peer, first));
      Bytes four(4);
      auto n = co_await framed.read(four);
      EXPECT_EQ(text(base::ConstByteSpan(four).first(n.value_or(0))), "abcd");

      base::Buffer at_hand = base::Buffer::with_size(64);
      EXPECT_TRUE(framed.read_at_hand(at_hand));
      EXPECT_EQ(text(at_hand.data()), "efghij");
      base::Buffer none = base::Buffer::with_size(64);
      EXPECT_FALSE(framed.read_at_hand(none));
      EXPECT_TRUE(none.empty());

      EXPECT_TRUE(co_await stream::write_all(peer, row.last));
      io::CloseWrite* cw = peer.as_close_write();
      EXPECT_NE(cw, nullptr);
      if (cw) {
        EXPECT_TRUE(co_await cw->close_write());
      }
      co_await net::test::pause(50ms);
      base::Buffer later = base::Buffer::with_size(64);
      EXPECT_EQ(framed.read_at_hand(later), *row.taken != '\0');
      EXPECT_EQ(text(later.data()), row.taken);
      base::Buffer after = base::Buffer::with_size(64);
      auto r = co_await framed.read_buffer(after);
      EXPECT_EQ(r ? text(after.data()) : r.error().message(), row.next_read);
    }());
  }
}

// `wire` sent by `peer`, a read of two payload bytes, then what a buffer
// of `room` bytes takes at hand ("none" when nothing).
template <class Codec>
Task<std::string> at_hand_behind_a_read(FramedStream<Codec>& framed, io::StreamConn& peer, const Bytes& wire,
                                        std::size_t room) {
  const Result<> sent = co_await stream::write_all(peer, wire);
  EXPECT_TRUE(sent);
  Bytes two(2);
  const Result<std::size_t> n = co_await framed.read(two);
  EXPECT_EQ(n.value_or(0), 2u);
  base::Buffer at_hand = base::Buffer::with_size(room);
  if (!framed.read_at_hand(at_hand)) co_return "none";
  co_return text(at_hand.data());
}

// Without a kernel socket beneath only the frames already buffered are at
// hand: the stream beneath is never read past a wait.
TEST_F(FramedStreamTest, WithoutASocketOnlyBufferedFramesAreAtHand) {
  t_.run([&]() -> Task<> {
    auto [a, b] = io::DuplexConn::pair();
    FramedStream<LengthXorCodec> framed(std::move(a), LengthXorCodec{4});
    const Bytes first = LengthXorCodec::frames({"abcd", "ef"});
    const Bytes second = LengthXorCodec::frames({"gh"});
    const std::string taken = co_await at_hand_behind_a_read<LengthXorCodec>(framed, *b, first, 64);
    EXPECT_EQ(taken, "cdef");
    EXPECT_TRUE(co_await stream::write_all(*b, second));
    base::Buffer none = base::Buffer::with_size(64);
    EXPECT_FALSE(framed.read_at_hand(none));
    Bytes rest(8);
    auto n = co_await framed.read(rest);
    EXPECT_EQ(text(base::ConstByteSpan(rest).first(n.value_or(0))), "gh");
  }());
}

// LengthXorCodec that can open a payload straight into the reader's span.
struct IntoXorCodec : LengthXorCodec {
  using LengthXorCodec::LengthXorCodec;
  std::size_t payload_ahead(base::ConstByteSpan in) const {
    if (in.size() < kHeader) return 0;
    const std::size_t len = std::size_t{in[0]} << 8 | in[1];
    return in.size() >= kHeader + len ? len : 0;
  }
  base::Result<Opened> open_into(base::ByteSpan in, base::ByteSpan out) {
    const std::size_t len = payload_ahead(in);
    if (len == 0 || len > out.size()) return open(in);
    for (std::size_t i = 0; i < len; ++i) out[i] = in[kHeader + i] ^ kKey;
    return Opened{.frame_len = kHeader + len, .payload_len = len, .into = true};
  }
};
static_assert(OpensInto<IntoXorCodec>);

// Bytes at hand are whole payloads only: a frame that does not fit the
// room left is kept whole for the next read, where a read proper hands out
// what fits.
TEST_F(FramedStreamTest, AFrameAtHandThatDoesNotFitWaitsWholeForTheNextRead) {
  t_.run([&]() -> Task<> {
    auto [a, b] = io::DuplexConn::pair();
    FramedStream<IntoXorCodec> framed(std::move(a), IntoXorCodec{4});
    const Bytes wire = LengthXorCodec::frames({"ab", "cdef", "ghij", "kl"});
    const std::string taken = co_await at_hand_behind_a_read<IntoXorCodec>(framed, *b, wire, 6);
    EXPECT_EQ(taken, "cdef");
    base::Buffer read = base::Buffer::with_size(5);
    EXPECT_TRUE(co_await framed.read_buffer(read));
    EXPECT_EQ(text(read.data()), "ghijk");
  }());
}

// A read whose socket read filled the whole read buffer, cutting a frame,
// takes what the socket holds behind it without waiting, so the frame's
// tail does not go on alone in the next read; with nothing behind, the read
// ends at once with the whole frames and the tail comes in the next.
TEST_F(FramedStreamTest, AReadThatFilledTheBufferTakesTheRestTheSocketHolds) {
  constexpr std::size_t kPayload = 16383;
  constexpr std::size_t kFrame = LengthXorCodec::kHeader + kPayload;
  constexpr std::size_t kReadBuffer = 65536;  // the framed stream's own
  std::string payloads;
  Bytes wire;
  for (char c : std::string("abcde")) {
    const std::string p(kPayload, c);
    payloads += p;
    const Bytes f = LengthXorCodec::frames({p});
    wire.insert(wire.end(), f.begin(), f.end());
  }
  struct Row {
    const char* name;
    std::size_t sent_first;  // the rest follows after the first read
    std::size_t first_read;
  };
  for (const Row& row : {Row{"the rest queued", wire.size(), kReadBuffer},
                         Row{"the peer quiet after the cut", kReadBuffer, 3 * kPayload}}) {
    for (const bool buffers : {true, false}) {
      SCOPED_TRACE(std::string(row.name) + (buffers ? ", read_buffer" : ", read"));
      t_.run([&]() -> Task<> {
        auto pair = co_await net::test::connect_pair();
        io::StreamConn& peer = *pair.accepted;
        // Room for all of it in the receive window, whatever the host's
        // defaults: the first read must find more than the read buffer holds.
        const int room = 1 << 20;
        EXPECT_EQ(
            ::setsockopt(pair.dialled->kernel_stream()->native_handle(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room), 0);
        FramedStream<IntoXorCodec> framed(std::move(pair.dialled), IntoXorCodec{kPayload});
        const base::ConstByteSpan all(wire);
        EXPECT_TRUE(co_await stream::write_all(peer, all.first(row.sent_first)));
        co_await net::test::pause(50ms);
        std::string got(kReadBuffer, '\0');
        if (buffers) {
          base::Buffer first = base::Buffer::with_size(kReadBuffer);
          EXPECT_TRUE(co_await framed.read_buffer(first));
          got = text(first.data());
        } else {
          auto n = co_await framed.read(base::ByteSpan(reinterpret_cast<std::uint8_t*>(got.data()), got.size()));
          got.resize(n.value_or(0));
        }
        EXPECT_EQ(got.size(), row.first_read);
        EXPECT_TRUE(co_await stream::write_all(peer, all.subspan(row.sent_first)));
        if (io::CloseWrite* cw = peer.as_close_write()) {
          EXPECT_TRUE(co_await cw->close_write());
        }
        got += co_await read_to_end(framed, kReadBuffer, buffers);
        EXPECT_EQ(got, payloads + " / EOF / EOF");
      }());
    }
  }
  static_assert(3 * kFrame < kReadBuffer && 4 * kFrame > kReadBuffer);
}

// A script that notes the room each read of it is given.
class RoomNotingConn final : public ScriptConn {
 public:
  using ScriptConn::ScriptConn;
  Task<Result<std::size_t>> read(base::ByteSpan out) override {
    rooms.push_back(out.size());
    return ScriptConn::read(out);
  }
  std::vector<std::size_t> rooms;
};

struct BusyXorCodec : IntoXorCodec {
  using IntoXorCodec::IntoXorCodec;
  std::size_t busy_read_room() const { return 262144; }
};
static_assert(ReadsAheadWhenBusy<BusyXorCodec>);

// A codec that names a busy room has reads take it once a read of the
// stream beneath filled all the room it had, and only then: a peer whose
// reads come short, or a codec that names none, stays in the usual pooled
// room, and once a busy peer's reads come short and the buffer drains, the
// next read is in the usual room again. Every payload comes through in
// order whatever room the frames were cut by.
TEST_F(FramedStreamTest, ABusyPeerIsReadInTheCodecsLargerRoom) {
  constexpr std::size_t kPayload = 16383;
  constexpr std::size_t kFrame = LengthXorCodec::kHeader + kPayload;
  constexpr std::size_t kUsual = 65536;
  constexpr std::size_t kFrames = 40;
  std::string payloads;
  Bytes wire;
  for (std::size_t i = 0; i < kFrames; ++i) {
    const std::string p(kPayload, static_cast<char>('a' + i % 26));
    payloads += p;
    const Bytes f = LengthXorCodec::frames({p});
    wire.insert(wire.end(), f.begin(), f.end());
  }
  std::vector<std::size_t> short_reads, quiet_after;  // cuts
  for (std::size_t at = 7000; at < wire.size(); at += 7000) short_reads.push_back(at);
  for (std::size_t i = kFrames / 2; i < kFrames; ++i) quiet_after.push_back(i * kFrame);
  enum class Want { UsualOnly, BusyAfterTheFirst, UsualAtTheEnd };
  struct Row {
    const char* name;
    bool opts_in;
    std::vector<std::size_t> cuts;
    Want want;
  };
  for (const Row& row : {Row{"busy", true, {}, Want::BusyAfterTheFirst},
                         Row{"short reads", true, short_reads, Want::UsualOnly},
                         Row{"no busy room", false, {}, Want::UsualOnly},
                         Row{"busy, then quiet", true, quiet_after, Want::UsualAtTheEnd}}) {
    SCOPED_TRACE(row.name);
    std::vector<std::size_t> rooms;
    const std::string got = t_.run([&]() -> Task<std::string> {
      auto conn = std::make_unique<RoomNotingConn>(wire, row.cuts, EndAs::Eof);
      RoomNotingConn* seen = conn.get();
      std::string read;
      if (row.opts_in) {
        FramedStream<BusyXorCodec, std::unique_ptr<RoomNotingConn>> framed(std::move(conn), BusyXorCodec{kPayload});
        read = co_await read_to_end(framed, kUsual, true);
        rooms = seen->rooms;
      } else {
        FramedStream<IntoXorCodec, std::unique_ptr<RoomNotingConn>> framed(std::move(conn), IntoXorCodec{kPayload});
        read = co_await read_to_end(framed, kUsual, true);
        rooms = seen->rooms;
      }
      co_return read;
    }());
    EXPECT_EQ(got, payloads + " / EOF / EOF");
    ASSERT_GE(rooms.size(), 3u);
    EXPECT_EQ(rooms.front(), kUsual);
    const std::size_t largest = *std::max_element(rooms.begin(), rooms.end());
    switch (row.want) {
      case Want::UsualOnly:
        EXPECT_LE(largest, kUsual);
        break;
      case Want::BusyAfterTheFirst:
        // Less what a cut frame kept at the front.
        for (std::size_t i = 1; i + 1 < rooms.size(); ++i) EXPECT_GE(rooms[i], 262144 - kFrame) << "read " << i;
        break;
      case Want::UsualAtTheEnd:
        EXPECT_GT(largest, kUsual);
        EXPECT_EQ(rooms[rooms.size() - 2], kUsual);
        break;
    }
  }
}

// close wakes a read waiting on the inner stream and fails what follows;
// the socket is never shown.
TEST_F(FramedStreamTest, CloseFailsTheWaitingReadAndWhatFollows) {
  t_.run([&]() -> Task<> {
    auto [a, b] = io::DuplexConn::pair();
    FramedStream<LengthXorCodec> framed(std::move(a), LengthXorCodec{});
    EXPECT_EQ(framed.kernel_stream(), nullptr);
    auto closer = [&]() -> Task<> {
      co_await net::test::pause(50ms);
      EXPECT_TRUE(framed.close());
    };
    auto reader = [&]() -> Task<std::string> { co_return co_await read_to_end(framed, 16); };
    std::string got = co_await (reader() && closer());
    // The waiting read ends with the inner stream's answer to the close,
    // the next one with Closed from the layer itself.
    EXPECT_EQ(got, " / DuplexConn closed / use of closed network connection");
    auto w = co_await framed.write(bytes("x"));
    EXPECT_TRUE(!w && w.error().is(BaseError::Kind::Closed));
  }());
}

// One reader at a time, over a socket: a read or a wait begun while another
// waits for the peer is refused at once, and the one waiting still gets the
// frame once it comes (a wait, then the read behind it).
TEST_F(FramedStreamTest, ASecondReaderIsRefusedAndTheFirstGoesOn) {
  enum class Op { Wait, Read, ReadBuffer };
  struct Case {
    Op first;
    Op second;
  };
  const std::string busy = "framed stream: a read or readiness wait is already running";
  for (const Case c :
       {Case{Op::Wait, Op::Read}, Case{Op::Wait, Op::Wait}, Case{Op::Read, Op::Wait}, Case{Op::ReadBuffer, Op::Read}}) {
    SCOPED_TRACE(std::to_string(int(c.first)) + " then " + std::to_string(int(c.second)));
    t_.run([&]() -> Task<> {
      auto pair = co_await net::test::connect_pair();
      io::StreamConn& peer = *pair.accepted;
      FramedStream<LengthXorCodec> framed(std::move(pair.dialled), LengthXorCodec{});
      // What `op` got: the payload ("" for a wait that found one ready), or
      // its error's text.
      auto run = [&](Op op) -> Task<std::string> {
        std::array<std::uint8_t, 16> out{};
        if (op == Op::Wait) {
          auto ready = co_await framed.wait_readable();
          co_return ready ? std::string() : ready.error().message();
        }
        if (op == Op::ReadBuffer) {
          base::Buffer buf = base::Buffer::with_size(16);
          auto r = co_await framed.read_buffer(buf);
          co_return r ? text(buf.data()) : r.error().message();
        }
        auto n = co_await framed.read(out);
        co_return n ? text(base::ConstByteSpan(out).first(*n)) : n.error().message();
      };
      auto second = [&]() -> Task<std::string> {
        co_await net::test::pause(50ms);
        std::string got = co_await run(c.second);
        const Bytes frame = LengthXorCodec::frames({"late"});
        EXPECT_TRUE(co_await peer.write(frame));
        co_return got;
      };
      auto [first_got, second_got] = co_await (run(c.first) && second());
      EXPECT_EQ(second_got, busy);
      if (c.first == Op::Wait) EXPECT_EQ(first_got + "|" + co_await run(Op::Read), "|late");
      else EXPECT_EQ(first_got, "late");
    }());
  }
}

// Over a socket: a read deadline that passes inside a frame keeps what came
// of it, the next read finishes the frame; half-close is the socket's.
TEST_F(FramedStreamTest, DeadlineInsideAFrameAndHalfClose) {
  t_.run([&]() -> Task<> {
    auto pair = co_await net::test::connect_pair();
    io::StreamConn& peer = *pair.accepted;
    FramedStream<LengthXorCodec> framed(std::move(pair.dialled), LengthXorCodec{});
    const Bytes frame = LengthXorCodec::frames({"payload"});
    EXPECT_TRUE(co_await peer.write(base::ConstByteSpan(frame).first(4)));
    EXPECT_TRUE(framed.set_read_deadline(100ms));
    std::array<std::uint8_t, 16> out{};
    auto timed_out = co_await framed.read(out);
    EXPECT_TRUE(!timed_out && timed_out.error().is(BaseError::Kind::Timeout));
    EXPECT_TRUE(framed.set_read_deadline(std::nullopt));
    EXPECT_TRUE(co_await peer.write(base::ConstByteSpan(frame).subspan(4)));
    auto n = co_await framed.read(out);
    EXPECT_EQ(n ? text(base::ConstByteSpan(out).first(*n)) : n.error().message(), "payload");

    EXPECT_TRUE(co_await framed.write(bytes("up")));
    io::CloseWrite* cw = framed.as_close_write();
    EXPECT_NE(cw, nullptr);
    if (cw) {
      EXPECT_TRUE(co_await cw->close_write());
    }
    std::string seen;
    std::array<std::uint8_t, 64> buf{};
    for (;;) {
      auto r = co_await peer.read(buf);
      if (!r || *r == 0) break;
      seen += text(base::ConstByteSpan(buf).first(*r));
    }
    EXPECT_EQ(Bytes(seen.begin(), seen.end()), LengthXorCodec::frames({"up"}));
  }());
}

// A stream-cipher-like codec: each direction opens with a one-byte key k,
// then byte i of the payload is XORed with k + i. Past `limit` payload bytes
// the keystream is spent and reading is refused.
class KeyedXorCodec {
 public:
  explicit KeyedXorCodec(std::size_t limit = SIZE_MAX) : limit_(limit) {}
  std::size_t max_payload() const { return 1000; }
  std::size_t max_frame() const { return 1001; }
  std::size_t header_len(std::size_t) const { return 0; }
  std::size_t trailer_len(std::size_t) const { return 0; }
  Result<> seal(base::ByteSpan, base::ByteSpan, base::ByteSpan) { return {}; }
  Result<Opened> open(base::ByteSpan in) {
    std::size_t key_len = 0;
    if (!key_) {
      if (in.empty()) return Opened{};
      key_ = in[0];
      key_len = 1;
    }
    if (auto ok = open_through(in.subspan(key_len)); !ok) return base::fail(std::move(ok.error()));
    return Opened{in.size(), key_len, in.size() - key_len};
  }
  bool passes_through() const { return key_.has_value(); }
  Result<> open_through(base::ByteSpan data) {
    if (data.size() > limit_ - at_) return base::fail(BaseError::message("keystream exhausted"));
    for (std::uint8_t& b : data) b ^= static_cast<std::uint8_t>(*key_ + at_++);
    return {};
  }

  // `payload` as the peer sends it under `key`.
  static Bytes wire(std::uint8_t key, const std::string& payload) {
    Bytes out{key};
    for (std::size_t i = 0; i < payload.size(); ++i)
      out.push_back(static_cast<std::uint8_t>(payload[i]) ^ static_cast<std::uint8_t>(key + i));
    return out;
  }

 private:
  std::size_t limit_;
  std::optional<std::uint8_t> key_;
  std::size_t at_ = 0;
};

static_assert(PassesThrough<KeyedXorCodec>);

using ScriptedXor = FramedStream<KeyedXorCodec, std::unique_ptr<ScriptConn>>;

std::string run_xor_read(vexa::testing::TestRuntime& t, Bytes wire, std::vector<std::size_t> cuts, EndAs end,
                         std::size_t chunk, bool buffers, std::size_t limit = SIZE_MAX) {
  return t.run([&]() -> Task<std::string> {
    ScriptedXor framed(std::make_unique<ScriptConn>(std::move(wire), std::move(cuts), end), KeyedXorCodec{limit});
    co_return co_await read_to_end(framed, chunk, buffers);
  }());
}

// Past its opening a pass-through codec's bytes are read straight into the
// caller's buffer: the keystream must carry on across every cut, whether
// the bytes came buffered with the opening or straight from the inner
// stream, and the ends and a refusal are those of the framed reads.
TEST_F(FramedStreamTest, PassThroughReadsKeepTheKeystreamAtEveryCut) {
  std::string payload;
  for (int i = 0; i < 300; ++i) payload += static_cast<char>('a' + i % 26);
  const Bytes wire = KeyedXorCodec::wire(0x37, payload);
  struct Reader {
    std::size_t chunk;
    bool buffers;
  };
  for (Reader r : {Reader{1, false}, Reader{7, false}, Reader{4096, false}, Reader{5, true}, Reader{4096, true}}) {
    for (std::size_t cut = 0; cut <= wire.size(); cut += 13) {
      SCOPED_TRACE("chunk " + std::to_string(r.chunk) + (r.buffers ? " buffers" : "") + ", cut at " +
                   std::to_string(cut));
      ASSERT_EQ(run_xor_read(t_, wire, {cut, cut + 1, cut + 100}, EndAs::Zero, r.chunk, r.buffers),
                payload + (r.buffers ? " / EOF / EOF" : " / 0 / 0"));
    }
  }
  struct Case {
    const char* name;
    Bytes wire;
    std::vector<std::size_t> cuts;
    EndAs end;
    std::size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"nothing at all", {}, {}, EndAs::Eof, SIZE_MAX, " / EOF / EOF"},
      {"the opening alone, then the end", {0x11}, {}, EndAs::Eof, SIZE_MAX, " / EOF / EOF"},
      {"socket end after bytes read through",
       KeyedXorCodec::wire(3, "abcdef"),
       {1},
       EndAs::Eof,
       SIZE_MAX,
       "abcdef / EOF / EOF"},
      {"spent in a read through, refused for good",
       KeyedXorCodec::wire(3, "abcdefgh"),
       {4},
       EndAs::Eof,
       5,
       "abc / keystream exhausted / keystream exhausted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_xor_read(t_, c.wire, c.cuts, EndAs::Eof, 4096, false, c.limit), c.want);
  }
}

// Past the opening, bytes at hand come from the socket straight into the
// caller's buffer, opened there with the keystream carried on; an end or a
// refusal met on the way is the next read's, and refused bytes are never
// handed out.
TEST_F(FramedStreamTest, PassThroughBytesAtHandComeStraightFromTheSocket) {
  struct Row {
    const char* name;
    std::size_t limit;  // of the keystream
    std::size_t room;   // of the at-hand buffer
    bool end;           // the peer half-closes behind its bytes
    const char* taken;  // what the at-hand read brings ("" for nothing)
    const char* next;   // then one read's payload or error
  };
  const std::string later = "abcdefgh";
  const Bytes wire = KeyedXorCodec::wire(9, "head" + later);
  const Row rows[] = {
      {"all at hand, the end left for the next read", SIZE_MAX, 64, true, "abcdefgh", "EOF"},
      {"as far as the room goes", SIZE_MAX, 3, false, "abc", "defgh"},
      {"a spent keystream refuses the next read", 4 + 5, 64, false, "", "keystream exhausted"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    t_.run([&]() -> Task<> {
      auto pair = co_await net::test::connect_pair();
      io::StreamConn& peer = *pair.accepted;
      FramedStream<KeyedXorCodec> framed(std::move(pair.dialled), KeyedXorCodec{row.limit});
      EXPECT_TRUE(co_await stream::write_all(peer, base::ConstByteSpan(wire).first(5)));
      Bytes four(4);
      auto n = co_await framed.read(four);
      EXPECT_EQ(text(base::ConstByteSpan(four).first(n.value_or(0))), "head");
      base::Buffer none = base::Buffer::with_size(64);
      EXPECT_FALSE(framed.read_at_hand(none));

      EXPECT_TRUE(co_await stream::write_all(peer, base::ConstByteSpan(wire).subspan(5)));
      if (row.end) {
        io::CloseWrite* cw = peer.as_close_write();
        EXPECT_NE(cw, nullptr);
        if (cw) {
          EXPECT_TRUE(co_await cw->close_write());
        }
      }
      co_await net::test::pause(50ms);
      base::Buffer at_hand = base::Buffer::with_size(row.room);
      EXPECT_EQ(framed.read_at_hand(at_hand), *row.taken != '\0');
      EXPECT_EQ(text(at_hand.data()), row.taken);
      base::Buffer after = base::Buffer::with_size(64);
      auto r = co_await framed.read_buffer(after);
      EXPECT_EQ(r ? text(after.data()) : r.error().message(), row.next);
    }());
  }
}

// A layer beneath that is no socket but has bytes at hand (an obfuscation
// layer's records already in): they hand out one cut's piece without a
// wait.
class AtHandScriptConn final : public ScriptConn {
 public:
  using ScriptConn::ScriptConn;
  bool read_at_hand(base::Buffer& buf) override {
    if (at_hand.empty()) return false;
    const std::size_t n = std::min(buf.free_len(), at_hand.size());
    std::copy_n(at_hand.begin(), n, buf.free_bytes().begin());
    at_hand.erase(at_hand.begin(), at_hand.begin() + static_cast<std::ptrdiff_t>(n));
    buf.extend(n);
    return true;
  }
  Bytes at_hand;
};

// Past the opening, what a layer beneath has at hand is opened with the
// keystream carried on, into an empty buffer or behind what a buffer
// holds; a refusal is the next read's and its bytes are never handed out.
TEST_F(FramedStreamTest, PassThroughBytesAtHandOfALayerBeneath) {
  struct Row {
    const char* name;
    std::size_t limit;       // of the keystream
    std::string held;        // already in the at-hand buffer
    const char* taken;       // the at-hand buffer afterwards ("" for nothing)
    const char* next;        // then one read's payload or error
  };
  const Row rows[] = {
      {"into an empty buffer", SIZE_MAX, "", "abcdefgh", "EOF"},
      {"behind bytes the buffer holds", SIZE_MAX, "xy", "xyabcdefgh", "EOF"},
      {"a spent keystream refuses the next read", 4 + 5, "", "", "keystream exhausted"},
  };
  const Bytes wire = KeyedXorCodec::wire(9, "headabcdefgh");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto conn = std::make_unique<AtHandScriptConn>(Bytes(wire.begin(), wire.begin() + 5), std::vector<std::size_t>{},
                                                   EndAs::Eof);
    conn->at_hand.assign(wire.begin() + 5, wire.end());
    ScriptedXor framed(std::move(conn), KeyedXorCodec{row.limit});
    t_.run([&]() -> Task<> {
      Bytes four(4);
      auto n = co_await framed.read(four);
      EXPECT_EQ(text(base::ConstByteSpan(four).first(n.value_or(0))), "head");
      base::Buffer at_hand = base::Buffer::with_size(64);
      if (!row.held.empty()) (void)at_hand.write(base::text_bytes(row.held));
      EXPECT_EQ(framed.read_at_hand(at_hand), std::string(row.taken).size() > row.held.size());
      EXPECT_EQ(text(at_hand.data()), std::string(*row.taken ? row.taken : row.held.c_str()));
      base::Buffer after = base::Buffer::with_size(64);
      auto r = co_await framed.read_buffer(after);
      EXPECT_EQ(r ? text(after.data()) : r.error().message(), row.next);
    }());
  }
}

// A script that notes where each read of it lands and how many read
// buffers the pool holds at each read and each wait.
class ReadNotingConn final : public ScriptConn {
 public:
  using ScriptConn::ScriptConn;
  Task<Result<std::size_t>> read(base::ByteSpan out) override {
    reads.push_back(out.data());
    depths.push_back(pool_depth());
    return ScriptConn::read(out);
  }
  Task<Result<>> wait_readable() override {
    ++waits;
    depths.push_back(pool_depth());
    co_return Result<>{};
  }
  static std::size_t pool_depth() { return base::buf::class_depth(base::buf::class_index(65536)); }
  std::vector<const std::uint8_t*> reads;
  std::vector<std::size_t> depths;
  int waits = 0;
};

// Once the opening is in and drained, a wait for readiness is the inner
// stream's own and takes nothing, and the read behind it hands the
// caller's own memory to the inner stream: no read buffer is taken, and no
// byte is copied on the way.
TEST_F(FramedStreamTest, PassThroughReadsLandInTheCallersBufferWithNoReadBuffer) {
  base::buf::release(base::buf::acquire(65536));
  const std::size_t idle = ReadNotingConn::pool_depth();
  const Bytes wire = KeyedXorCodec::wire(9, "headtail");
  auto conn = std::make_unique<ReadNotingConn>(wire, std::vector<std::size_t>{5}, EndAs::Zero);
  ReadNotingConn* seen = conn.get();
  t_.run([&]() -> Task<> {
    FramedStream<KeyedXorCodec, std::unique_ptr<ReadNotingConn>> framed(std::move(conn), KeyedXorCodec{});
    std::array<std::uint8_t, 16> first{};
    auto head = co_await framed.read(first);
    EXPECT_EQ(head ? text(base::ConstByteSpan(first).first(*head)) : head.error().message(), "head");
    EXPECT_TRUE(co_await framed.wait_readable());
    base::Buffer buf = base::Buffer::with_size(16);
    EXPECT_TRUE(co_await framed.read_buffer(buf));
    EXPECT_EQ(text(buf.data()), "tail");
    // The opening came through the read buffer, the rest straight.
    EXPECT_EQ(seen->reads, (std::vector<const std::uint8_t*>{seen->reads.front(), buf.data().data()}));
    EXPECT_NE(seen->reads.front(), first.data());
    EXPECT_EQ(seen->waits, 1);
    // Held by the first read; back in the pool at the wait and the read.
    EXPECT_EQ(seen->depths, (std::vector<std::size_t>{idle - 1, idle, idle}));
  }());
}

// A framed layer on the outbound side of a relay: the relay reads and
// writes through it, so the origin receives frames and its frames reach the
// client as payload. Were the socket beneath spliced past the layer, the
// origin would get the client's bytes bare.
TEST_F(FramedStreamTest, RelayedThroughTheLayerTheOriginSeesFrames) {
  using relay::testing::receive_pattern;
  using relay::testing::send_pattern;
  constexpr std::uint64_t kUp = 300 * 1024 + 11;
  // Large enough that the relay finds more at hand behind a read and writes
  // several chunks at once.
  constexpr std::uint64_t kDown = 4 * 1024 * 1024 + 3;
  t_.run(
      [&]() -> Task<> {
        auto front = co_await net::test::connect_pair();
        auto back = co_await net::test::connect_pair();
        io::StreamConn& client = *front.dialled;
        io::StreamConn& origin = *back.accepted;
        FramedStream<LengthXorCodec, io::StreamConn*> layer(back.dialled.get(), LengthXorCodec{16000});
        FramedStream<LengthXorCodec, io::StreamConn*> origin_layer(&origin, LengthXorCodec{16000});

        auto capture = [&]() -> Task<Bytes> {
          Bytes raw;
          std::array<std::uint8_t, 65536> buf{};
          for (;;) {
            auto r = co_await origin.read(buf);
            if (!r || *r == 0) co_return raw;
            raw.insert(raw.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
          }
        };
        auto [relayed, sent_up, raw] = co_await (relay::relay_streams(*front.accepted, layer) &&
                                                     send_pattern(client, kUp, 1) && [&]() -> Task<Bytes> {
          Bytes got = co_await capture();
          // The reply goes once the upload has been taken in.
          auto down = co_await (send_pattern(origin_layer, kDown, 2) && receive_pattern(client, 2));
          EXPECT_TRUE(std::get<0>(down).has_value());
          EXPECT_EQ(relay::testing::describe(std::get<1>(down)), std::to_string(kDown));
          co_return got;
        }());
        EXPECT_TRUE(relayed.a_to_b.has_value()) << relayed.a_to_b.error().message();
        EXPECT_TRUE(relayed.b_to_a.has_value()) << relayed.b_to_a.error().message();
        EXPECT_TRUE(sent_up.has_value());
        EXPECT_GT(raw.size(), kUp);  // headers in between
        ScriptedFramed decoded(std::make_unique<ScriptConn>(raw, std::vector<std::size_t>{}, EndAs::Eof),
                               LengthXorCodec{16000});
        EXPECT_EQ(relay::testing::describe(co_await receive_pattern(decoded, 1)), std::to_string(kUp));
      }(),
      60s);
}

}  // namespace
}  // namespace vexa::stream

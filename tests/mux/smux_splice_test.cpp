// An smux stream relayed to a loopback socket over a loopback carrier,
// where the session moves payloads between carrier and socket itself (with
// pipes it leases while bytes are in flight): what the far end gets and
// how everything ends when frames come in awkward shapes, when the far end
// goes away with bytes still on their way, and when the carrier ends in
// the middle of a frame. Whatever happens, only the stream concerned ends,
// no pipe stays leased and the session's receive budget comes back whole.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mux/smux/session.hpp"
#include "mux_test_util.hpp"
#include "proto/smux/frame.hpp"
#include "relay/pipe_pool.hpp"
#include "relay/relay.hpp"
#include "stream/stream_io.hpp"
#include "support/test_runtime.hpp"

namespace vexa::mux::smux::splice_test {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace frame = proto::smux;
namespace asio = boost::asio;

// Generous: the same tests run under an emulator.
constexpr seconds kLimit{30};
// The session's receive budget.
constexpr std::size_t kBudget = 4 * 1024 * 1024;

base::Bytes header(frame::Cmd cmd, std::size_t len, std::uint32_t id) {
  base::Bytes out(frame::kHeaderLen);
  frame::encode_header(out, {cmd, static_cast<std::uint16_t>(len), id});
  return out;
}

// Frames as the peer sends them, and the payload bytes each stream should
// get out of them.
struct Script {
  base::Bytes wire;
  std::map<std::uint32_t, base::Bytes> sent;
  std::vector<std::size_t> heads;  // where each frame starts in `wire`

  Script& psh(std::uint32_t id, std::size_t n) {
    put(header(frame::Cmd::Psh, n, id));
    mux::testing::append_payload(wire, sent[id], n, id);
    return *this;
  }
  Script& pshs(std::uint32_t id, std::size_t total, std::size_t each) {
    for (std::size_t at = 0; at < total; at += each) psh(id, std::min(each, total - at));
    return *this;
  }
  // A frame nobody is to see the payload of (or without one).
  Script& raw(frame::Cmd cmd, std::uint32_t id, std::size_t n = 0) {
    put(header(cmd, n, id));
    wire.insert(wire.end(), n, 0xEE);
    return *this;
  }
  Script& fin(std::uint32_t id) { return raw(frame::Cmd::Fin, id); }
  void put(const base::Bytes& head) {
    heads.push_back(wire.size());
    wire.insert(wire.end(), head.begin(), head.end());
  }
  // `ks` bytes past the start of every frame, where that is within `wire`.
  std::vector<std::size_t> past_heads(const std::vector<std::size_t>& ks) const {
    std::vector<std::size_t> out;
    for (const std::size_t h : heads)
      for (const std::size_t k : ks)
        if (h + k < wire.size()) out.push_back(h + k);
    return out;
  }
};

void set_int(io::StreamConn& c, int level, int name, int value) {
  EXPECT_EQ(::setsockopt(c.kernel_stream()->native_handle(), level, name, &value, sizeof value), 0);
}

// Drops `c` with a reset rather than an orderly end. The connection's own
// release shuts its write side first; `bare` keeps that FIN from going
// out, so that the peer meets the reset and nothing before it.
void reset(io::StreamConnPtr& c, bool bare = false) {
  const int fd = c->kernel_stream()->native_handle();
  const linger now{1, 0};
  EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now), 0);
  if (bare) {
    // The socket stays only under `own`; the connection releases a blank
    // one in its place.
    const int own = ::dup(fd);
    const int blank = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(own, 0);
    EXPECT_GE(blank, 0);
    EXPECT_EQ(::dup2(blank, fd), fd);
    ::close(blank);
    ::close(own);
  }
  c.reset();
}

// Waits (in steps, up to the limit) until `done` holds; whether it did.
io::Task<bool> eventually(std::function<bool()> done, milliseconds limit = kLimit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await vexa::testing::pause(milliseconds(10));
  }
  co_return true;
}

// `wire` into `c`, with a pause at each of `cuts` (offsets into it) so that
// the reader meets the pieces apart.
io::Task<bool> put_cut(io::StreamConn& c, base::ConstByteSpan wire, std::vector<std::size_t> cuts = {}) {
  cuts.push_back(wire.size());
  std::sort(cuts.begin(), cuts.end());
  std::size_t at = 0;
  for (const std::size_t cut : cuts) {
    if (cut > at && !co_await mux::testing::put_in_pieces(c, wire.subspan(at, cut - at))) co_return false;
    at = std::max(at, cut);
    if (at < wire.size()) co_await vexa::testing::pause(milliseconds(20));
  }
  co_return true;
}

struct ReadEnd {
  base::Bytes got;
  bool ended = false;  // an end or a failure came within the limit
};

// How a far end reads: nothing for `idle` at first, then pieces of up to
// `piece` bytes, `pace` apart.
struct Reading {
  milliseconds idle{0};
  std::size_t piece = 20000;
  milliseconds pace{0};
};

// What `c` gives until it ends, read as `how` says.
io::Task<ReadEnd> read_to_end(io::StreamConn& c, Reading how = {}) {
  auto loop = [](io::StreamConn& c, Reading how, base::Bytes& got) -> io::Task<void> {
    if (how.idle.count() > 0) co_await vexa::testing::pause(how.idle);
    for (;;) {
      if (how.pace.count() > 0) co_await vexa::testing::pause(how.pace);
      base::Bytes piece(how.piece);
      auto n = co_await c.read(piece);
      if (!n || *n == 0) co_return;
      got.insert(got.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  };
  ReadEnd out;
  out.ended = co_await io::with_timeout(loop(c, how, out.got), kLimit);
  co_return out;
}

// Exactly `n` bytes of `c`, or none within the limit.
io::Task<std::optional<base::Bytes>> take(io::StreamConn& c, std::size_t n) {
  base::Bytes out(n);
  auto ok = co_await io::with_timeout(stream::read_full(c, out), kLimit);
  if (!ok || !*ok) co_return std::nullopt;
  co_return out;
}

// The frames the session sends, read off the carrier's far end until the
// FIN of `id` (NOPs passed over): each stream's payloads, and whether that
// FIN came within the limit.
struct Carried {
  std::map<std::uint32_t, base::Bytes> got;
  bool fin = false;
};
io::Task<Carried> frames_until_fin(io::StreamConn& carrier, std::uint32_t id) {
  auto loop = [](io::StreamConn& carrier, std::uint32_t id, Carried& out) -> io::Task<void> {
    for (;;) {
      base::Bytes raw(frame::kHeaderLen);
      if (!co_await stream::read_full(carrier, raw)) co_return;
      const auto h = frame::decode_header(raw);
      EXPECT_TRUE(h.has_value());
      if (!h) co_return;
      if (h->cmd == frame::Cmd::Fin && h->stream_id == id) {
        out.fin = true;
        co_return;
      }
      if (h->cmd != frame::Cmd::Psh) continue;
      base::Bytes body(frame::payload_len(*h));
      if (!co_await stream::read_full(carrier, body)) co_return;
      auto& to = out.got[h->stream_id];
      to.insert(to.end(), body.begin(), body.end());
    }
  };
  Carried out;
  (void)co_await io::with_timeout(loop(carrier, id, out), kLimit);
  co_return out;
}

// A relay in a task of its own: its results once it has ended.
struct Relaying {
  struct State {
    std::optional<relay::RelayResults> results;
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  io::TaskHandle task;

  void start(const asio::any_io_executor& ex, io::StreamConn& a, io::StreamConn& b) {
    task = io::spawn_task(ex, run(a, b, state));
  }

 private:
  static io::Task<> run(io::StreamConn& a, io::StreamConn& b, std::shared_ptr<State> state) {
    state->results = co_await relay::relay_streams(a, b);
  }
};

// Whether the relay ended within the limit, `then` called once it has.
// One that did not is aborted, so that it does not outlive the test's
// connections.
//
// The wait's condition refers to the handle: a copy of it captured in a
// temporary of the co_await's operand was released once too often (g++ 12;
// valgrind saw the relay's task state freed here while the road still held
// it, and the heap corrupted in about one run in twenty).
io::Task<bool> relay_ended(Relaying& relay, std::function<void()> then = {}) {
  const io::TaskHandle task = relay.task;
  const std::function<bool()> finished = [&task] { return task.finished(); };
  if (co_await eventually(finished)) {
    if (then) then();
    co_return true;
  }
  task.abort();
  EXPECT_TRUE(co_await eventually(finished));
  co_return false;
}

// A server session over a loopback carrier whose peer (carrier.client) the
// test plays; the peer's streams 3 and 5 accepted, 3 relayed (on a worker
// of its own) to a loopback socket whose far end (far.client) the test
// holds, that socket as the relay's first side, the stream as its second,
// as a tunnel relays a client's socket to an outbound stream.
struct Road {
  mux::testing::TcpEnds carrier;
  mux::testing::TcpEnds far;
  std::shared_ptr<SmuxSession> session;
  io::StreamConnPtr s3;
  io::StreamConnPtr s5;
  Relaying relay;

  // A small send buffer on the far socket, so that a far end that does not
  // read soon leaves bytes in the session's pipe. (A small receive buffer
  // at the far end would leave the kernel probing a window too small for a
  // segment, a few KB a second.)
  static io::Task<std::optional<Road>> open(vexa::testing::TestRuntime& t, bool small_far_buffers) {
    Road r;
    r.carrier = co_await mux::testing::tcp_loopback();
    r.far = co_await mux::testing::tcp_loopback();
    if (small_far_buffers) set_int(*r.far.server, SOL_SOCKET, SO_SNDBUF, 4096);
    auto ex = co_await asio::this_coro::executor;
    r.session = SmuxSession::server(std::move(r.carrier.server), ex, t.runtime_ptr(), {});
    Script opens;
    opens.raw(frame::Cmd::Syn, 3).raw(frame::Cmd::Syn, 5);
    if (!co_await stream::write_all(*r.carrier.client, opens.wire)) co_return std::nullopt;
    auto s3 = co_await io::with_timeout(r.session->accept(), kLimit);
    auto s5 = co_await io::with_timeout(r.session->accept(), kLimit);
    if (!s3 || !*s3 || !s5 || !*s5) co_return std::nullopt;
    r.s3 = std::move(**s3);
    r.s5 = std::move(**s5);
    r.relay.start(t.strand(), *r.far.server, *r.s3);
    co_return r;
  }

  // Once the relay has ended, its two connections go, as their owner lets
  // them go: only then does the far end see a socket the relay closed go.
  void drop_relayed() {
    if (!relay.task.finished()) return;
    far.server.reset();
    s3.reset();
  }

  // The relay must be over before the connections go.
  ~Road() {
    if (relay.task && !relay.task.finished()) {
      ADD_FAILURE() << "the relay still runs: its connections are kept";
      (void)far.server.release();
      (void)s3.release();
    }
  }
  Road() = default;
  Road(Road&&) = default;
};

// For each case, on a fresh road (the far socket's send buffer small when
// asked): `body`, then no pipe may stay leased.
template <class Case, class Body>
void on_fresh_roads(const std::vector<Case>& cases, bool small_far_buffer, Body body) {
  vexa::testing::TestRuntime t(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t.run(
        [&]() -> io::Task<> {
          const std::size_t leased = relay::pipes_leased();
          auto road = co_await Road::open(t, small_far_buffer);
          EXPECT_TRUE(road.has_value());
          if (!road) co_return;
          co_await body(c, *road);
          EXPECT_TRUE(co_await eventually([&] { return relay::pipes_leased() == leased; }))
              << relay::pipes_leased() << " pipes leased, " << leased << " before";
          road->session->close();
        }(),
        std::chrono::seconds(120));
  }
}

// The session still carries its other streams, and its budget is whole: a
// peer may queue all but one byte of it on stream 5 (nobody reads there)
// and the session still reads the next frame (a SYN), but not once the
// last byte is queued too.
io::Task<> budget_whole(Road& r) {
  Script fill;
  fill.pshs(5, kBudget - 1, 32768).raw(frame::Cmd::Syn, 7);
  const base::Bytes last = header(frame::Cmd::Psh, 1, 5);
  auto put = [&]() -> io::Task<bool> { co_return co_await mux::testing::put_in_pieces(*r.carrier.client, fill.wire); };
  auto accept7 = [&]() -> io::Task<bool> {
    auto s7 = co_await io::with_timeout(r.session->accept(), kLimit);
    co_return s7&&* s7;
  };
  auto [put_all, accepted] = co_await (put() && accept7());
  EXPECT_TRUE(put_all);
  EXPECT_TRUE(accepted) << "the session stopped reading short of its whole budget";
  base::Bytes full = last;
  full.push_back(0x42);
  const auto syn9 = header(frame::Cmd::Syn, 0, 9);
  full.insert(full.end(), syn9.begin(), syn9.end());
  EXPECT_TRUE(co_await stream::write_all(*r.carrier.client, full));
  auto s9 = co_await io::with_timeout(r.session->accept(), milliseconds(300));
  EXPECT_FALSE(s9.has_value()) << "the session read past its budget";
  // Read out, stream 5 gives every byte, and its writes still go out.
  fill.sent[5].push_back(0x42);
  auto got5 = co_await take(*r.s5, fill.sent[5].size());
  EXPECT_TRUE(got5 && *got5 == fill.sent[5]);
  const base::Bytes up(70000, 0x35);
  EXPECT_TRUE(co_await stream::write_all(*r.s5, up));
  (void)r.s5->close();
  const Carried carried = co_await frames_until_fin(*r.carrier.client, 5);
  EXPECT_TRUE(carried.fin);
  EXPECT_EQ(carried.got.count(5) ? carried.got.at(5) : base::Bytes{}, up);
}

// Frames of unusual shapes around payloads that are spliced: each stream
// gets exactly its payloads, the FIN ends the relayed stream only once
// every byte before it has reached the far end, and the relay then ends
// cleanly both ways with no pipe leased.
TEST(SmuxSplice, FramesAroundSplicedPayloadsKeepTheStreamWholeAndInOrder) {
  struct Case {
    const char* name;
    std::function<void(Script&)> frames;  // before stream 3's FIN
    Reading far;                          // how the far end reads
    std::vector<std::size_t> cuts;        // where the peer pauses, past each frame's start
  };
  const std::vector<Case> cases = {
      {"an empty data frame between payloads",
       [](Script& s) { s.psh(3, 40000).raw(frame::Cmd::Psh, 3).psh(3, 40000).raw(frame::Cmd::Psh, 3); },
       {},
       {}},
      {"a NOP and an unknown stream's data between payloads",
       [](Script& s) { s.psh(3, 32768).raw(frame::Cmd::Nop, 0).raw(frame::Cmd::Psh, 9, 1000).psh(3, 32768); },
       {},
       {}},
      {"the FIN right behind a payload the far end has not taken",
       [](Script& s) { s.psh(3, 65535); },
       {milliseconds(300)},
       {}},
      {"the other stream's payloads between",
       [](Script& s) {
         for (int i = 0; i < 6; ++i) s.psh(3, 30000 + i).psh(5, 20000 - i);
       },
       {milliseconds(100)},
       {}},
      {"more than the session's budget while the far end waits",
       [](Script& s) { s.pshs(3, 6 * 1024 * 1024 + 5, 32768); },
       {milliseconds(500)},
       {}},
      // The stream's queue runs dry between frames while the relay still
      // writes a queued payload out: the next payload must not overtake it.
      {"a far end slower than the carrier",
       [](Script& s) { s.pshs(3, 64 * 65535, 65535); },
       {milliseconds(0), 4096, milliseconds(2)},
       {0}},
      // The relay and the session take turns at the far socket all along.
      {"a far end as fast as the carrier behind a small socket buffer",
       [](Script& s) { s.pshs(3, 16 << 20, 32768); },
       {},
       {}},
      // Heads and payloads apart, around the reader's 1 KiB read-ahead.
      {"frames cut in every way",
       [](Script& s) { s.psh(3, 1).psh(3, 1023).psh(3, 1024).psh(3, 1025).psh(3, 65535).psh(3, 2).psh(3, 32768); },
       {},
       {3, 8, 9, 8 + 1023, 8 + 1024, 8 + 1025}},
  };
  on_fresh_roads(cases, true, [&](const Case& c, Road& r) -> io::Task<> {
    Script s;
    c.frames(s);
    s.fin(3);
    auto read5 = [&]() -> io::Task<base::Bytes> {
      if (s.sent[5].empty()) co_return base::Bytes{};
      auto got = co_await take(*r.s5, s.sent[5].size());
      co_return got ? *got : base::Bytes{};
    };
    auto [put, far, got5] = co_await (put_cut(*r.carrier.client, s.wire, s.past_heads(c.cuts)) &&
                                      read_to_end(*r.far.client, c.far) && read5());
    EXPECT_TRUE(put);
    EXPECT_TRUE(far.ended);
    EXPECT_EQ(far.got.size(), s.sent[3].size());
    EXPECT_TRUE(far.got == s.sent[3]);
    EXPECT_TRUE(got5 == s.sent[5]);
    // The far end's own end closes the stream: a stream has no
    // half-close.
    EXPECT_TRUE(co_await r.far.client->as_close_write()->close_write());
    EXPECT_TRUE(co_await relay_ended(r.relay, [&] { r.drop_relayed(); }));
    if (r.relay.state->results) {
      EXPECT_TRUE(r.relay.state->results->a_to_b) << r.relay.state->results->a_to_b.error().message();
      EXPECT_TRUE(r.relay.state->results->b_to_a) << r.relay.state->results->b_to_a.error().message();
    }
    const Carried carried = co_await frames_until_fin(*r.carrier.client, 3);
    EXPECT_TRUE(carried.fin);
  });
}

// The relay's socket or its far end goes while payloads sit in the
// session's pipe and queue: the relay ends, the stream is closed (its FIN
// goes out), the pipe goes back, the bytes charged to the budget come
// back, and the session goes on carrying its other streams.
TEST(SmuxSplice, ASinkGoneWithBytesInThePipeEndsOnlyItsStream) {
  enum class Gone {
    kFarEndResets,    // the far end resets with bytes unread
    kFarEndEndsThenResets,  // the same after its FIN, which the relay may read first
    kRelayClosesIt,   // the relay's other direction fails, which closes both sides
    kRelayIsAborted,  // the relay's task is aborted, and its owner closes both sides
  };
  struct Case {
    const char* name;
    Gone how;
  };
  const std::vector<Case> cases = {{"far end resets", Gone::kFarEndResets},
                                   {"far end ends, then resets", Gone::kFarEndEndsThenResets},
                                   {"relay closes it", Gone::kRelayClosesIt},
                                   {"relay aborted", Gone::kRelayIsAborted}};
  on_fresh_roads(cases, true, [&](const Case& c, Road& r) -> io::Task<> {
    const std::size_t leased = relay::pipes_leased();
    // Once the relay waits for the stream's bytes (its socket lent to
    // the session), 1 MiB the far end does not read: its buffers fill,
    // then the pipe, then the stream's queue.
    Script first, down;
    first.psh(3, 1);
    EXPECT_TRUE(co_await stream::write_all(*r.carrier.client, first.wire));
    EXPECT_EQ(co_await take(*r.far.client, 1), first.sent[3]);
    co_await vexa::testing::pause(milliseconds(50));
    // Whether the last bytes wait in the pipe or in the queue behind
    // it depends on when the far socket filled: a few more frames,
    // one at a time, give the pipe its turn. It comes at once or not
    // at all.
    down.pshs(3, 1024 * 1024, 32768);
    EXPECT_TRUE(co_await mux::testing::put_in_pieces(*r.carrier.client, down.wire));
    for (int more = 0;
         more < 3 && !co_await eventually([&] { return relay::pipes_leased() > leased; }, milliseconds(200));
         ++more) {
      const std::size_t at = down.wire.size();
      down.psh(3, 1000);
      EXPECT_TRUE(co_await stream::write_all(*r.carrier.client, base::ConstByteSpan(down.wire).subspan(at)));
    }
    const bool piped = relay::pipes_leased() > leased;
    SCOPED_TRACE(piped ? "bytes in the pipe" : "bytes queued only");
    switch (c.how) {
      case Gone::kFarEndResets: reset(r.far.client, true); break;
      case Gone::kFarEndEndsThenResets: reset(r.far.client, false); break;
      case Gone::kRelayClosesIt: {
        // The peer's FIN refuses the far end's upload.
        EXPECT_TRUE(co_await stream::write_all(*r.carrier.client, header(frame::Cmd::Fin, 0, 3)));
        co_await vexa::testing::pause(milliseconds(50));
        const base::Bytes up(1000, 0x75);
        EXPECT_TRUE(co_await stream::write_all(*r.far.client, up));
        break;
      }
      case Gone::kRelayIsAborted: r.relay.task.abort(); break;
    }
    // A far end still there reads on: a relay writing to it ends only
    // once the write is done. What reached it is where it belongs.
    auto far_end = [&]() -> io::Task<ReadEnd> {
      if (!r.far.client) co_return ReadEnd{{}, true};
      co_return co_await read_to_end(*r.far.client);
    };
    auto [far, ended] = co_await (far_end() && relay_ended(r.relay, [&] { r.drop_relayed(); }));
    EXPECT_TRUE(ended);
    EXPECT_TRUE(far.ended);
    EXPECT_LE(far.got.size(), down.sent[3].size());
    EXPECT_TRUE(std::equal(far.got.begin(), far.got.end(), down.sent[3].begin()));
    // After a FIN the relay may end before the reset comes, with what it
    // held delivered: success is then all it could know.
    if (c.how != Gone::kRelayIsAborted && c.how != Gone::kFarEndEndsThenResets && r.relay.state->results) {
      const relay::RelayResults& res = *r.relay.state->results;
      EXPECT_TRUE(!res.a_to_b || !res.b_to_a) << "a relay that lost bytes reported success; the far end got "
                                              << far.got.size() << " of " << down.sent[3].size();
    }
    const Carried carried = co_await frames_until_fin(*r.carrier.client, 3);
    EXPECT_TRUE(carried.fin) << "stream 3 was not closed";
    co_await budget_whole(r);
  });
}

// The carrier ends (or is reset) behind whole frames or within one, while
// the far end has not taken what came before: the far end gets every
// payload byte that arrived before the end, in order, nothing beyond, then
// its end; the relay ends, the session ends, and no pipe stays leased.
TEST(SmuxSplice, ACarrierThatEndsGivesTheFarEndWhatArrivedThenItsEnd) {
  struct Case {
    const char* name;
    std::size_t cut_back;  // bytes of the script's end that never go out
    bool fin;              // stream 3's FIN before the cut
    bool reset;            // the carrier is reset, not ended
    Reading far;           // after a first pause
  };
  // The script ends with a 40,000-byte frame: 20,000 is within its payload,
  // 40,005 within its head.
  const std::vector<Case> cases = {
      {"ended behind whole frames", 0, false, false, {}},
      {"ended behind whole frames, the far end slow", 0, false, false, {milliseconds(0), 4096, milliseconds(2)}},
      {"ended behind whole frames and a FIN", 0, true, false, {}},
      {"ended within a payload", 20000, false, false, {}},
      {"ended within a head", 40005, false, false, {}},
      {"reset within a payload", 20000, false, true, {}},
  };
  on_fresh_roads(cases, true, [&](const Case& c, Road& r) -> io::Task<> {
    // A first byte, so that the relay waits with its socket lent when
    // the rest comes: the session then splices it.
    Script s;
    s.psh(3, 1).pshs(3, 300000, 32768).psh(3, 65535).psh(3, 40000);
    if (c.fin) s.fin(3);
    const std::size_t last = 40000;
    const std::size_t whole = s.sent[3].size() - (c.cut_back > 0 ? last : 0);
    const std::size_t arrived = s.sent[3].size() - std::min(c.cut_back, last);
    const base::ConstByteSpan wire = base::ConstByteSpan(s.wire).first(s.wire.size() - c.cut_back);
    auto put = [&]() -> io::Task<bool> {
      std::vector<std::size_t> after_first(1, frame::kHeaderLen + 1);
      if (!co_await put_cut(*r.carrier.client, wire, std::move(after_first))) co_return false;
      co_await vexa::testing::pause(milliseconds(50));
      if (c.reset) {
        reset(r.carrier.client);
      } else {
        EXPECT_TRUE(co_await r.carrier.client->as_close_write()->close_write());
      }
      co_return true;
    };
    // The far end, done, goes: the relay's other direction ends.
    auto far_end = [&]() -> io::Task<ReadEnd> {
      Reading how = c.far;
      how.idle = milliseconds(300);
      ReadEnd e = co_await read_to_end(*r.far.client, how);
      r.far.client.reset();
      co_return e;
    };
    auto [put_all, far, ended] = co_await (put() && far_end() && relay_ended(r.relay, [&] { r.drop_relayed(); }));
    EXPECT_TRUE(put_all);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(far.ended) << "the far end got no end";
    EXPECT_LE(far.got.size(), arrived);
    if (!c.reset) {
      EXPECT_GE(far.got.size(), whole) << "bytes that arrived whole were lost";
    }
    EXPECT_TRUE(std::equal(far.got.begin(), far.got.end(), s.sent[3].begin()));
    auto next = co_await io::with_timeout(r.session->accept(), kLimit);
    EXPECT_TRUE(next.has_value() && !next->has_value()) << "the session outlived its carrier";
  });
}

// The carrier is reset while the far end uploads through the stream: the
// relay ends with the upload's failure, the far end's writes end, and the
// pipe the upload had leased goes back.
TEST(SmuxSplice, ACarrierResetWhileTheFarEndUploadsEndsTheRelay) {
  vexa::testing::TestRuntime t(3);
  t.run(
      [&]() -> io::Task<> {
        const std::size_t leased = relay::pipes_leased();
        auto road = co_await Road::open(t, false);
        EXPECT_TRUE(road.has_value());
        if (!road) co_return;
        Road& r = *road;
        set_int(*r.carrier.client, SOL_SOCKET, SO_RCVBUF, 16384);
        base::Bytes up, unused;
        mux::testing::append_payload(unused, up, 8 * 1024 * 1024, 3);
        auto upload = [&]() -> io::Task<bool> {
          auto wrote = co_await io::with_timeout(stream::write_all(*r.far.client, up), kLimit);
          co_return wrote.has_value();  // ended, however
        };
        // Some frames, whole, then the reset.
        auto peer = [&]() -> io::Task<bool> {
          std::size_t seen = 0;
          while (seen < 200000) {
            base::Bytes raw(frame::kHeaderLen);
            if (!co_await stream::read_full(*r.carrier.client, raw)) co_return false;
            const auto h = frame::decode_header(raw);
            if (!h) co_return false;
            base::Bytes body(frame::payload_len(*h));
            if (!co_await stream::read_full(*r.carrier.client, body)) co_return false;
            if (h->stream_id == 3 && h->cmd == frame::Cmd::Psh) {
              EXPECT_TRUE(std::equal(body.begin(), body.end(), up.begin() + static_cast<std::ptrdiff_t>(seen)));
              seen += body.size();
            }
          }
          reset(r.carrier.client);
          co_return true;
        };
        auto [uploaded, peered, ended] =
            co_await (upload() && peer() && relay_ended(r.relay, [&] { r.drop_relayed(); }));
        EXPECT_TRUE(uploaded) << "the far end's writes never ended";
        EXPECT_TRUE(peered);
        EXPECT_TRUE(ended);
        if (r.relay.state->results) {
          EXPECT_FALSE(r.relay.state->results->a_to_b) << "the cut upload succeeded";
        }
        EXPECT_TRUE(co_await eventually([&] { return relay::pipes_leased() == leased; }))
            << relay::pipes_leased() << " pipes leased, " << leased << " before";
        auto next = co_await io::with_timeout(r.session->accept(), kLimit);
        EXPECT_TRUE(next.has_value() && !next->has_value()) << "the session outlived its carrier";
        r.session->close();
      }(),
      std::chrono::seconds(120));
}

}  // namespace
}  // namespace vexa::mux::smux::splice_test

// The HTTP/2 stream layer between two of its own ends over a real loopback
// TCP connection: flow control that only moves when a reader gives bytes
// back, senders held at the peer's windows, resets and GOAWAY that leave
// the other streams whole, and waits that may be abandoned anywhere.
#include "h2/connection.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <limits>
#include <numeric>

#include "io/child_task.hpp"
#include "io/with_timeout.hpp"
#include "net/tcp_conn.hpp"
#include "support/co_assert.hpp"
#include "support/inert_stream_conn.hpp"
#include "support/test_runtime.hpp"

namespace vexa::h2 {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using io::Task;
using Tcp = asio::ip::tcp;

constexpr std::size_t kWindow = 65535;  // the protocol's default windows

struct Ends {
  ConnectionPtr client;
  ConnectionPtr server;
};

Chunk pattern(std::size_t n, std::uint8_t seed = 1) {
  Chunk out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

std::vector<Field> post(std::string path = "/t") {
  return {{":method", "POST"}, {":scheme", "http"}, {":authority", "test"}, {":path", std::move(path)}};
}

// Sends all of `bytes`, a window grant at a time.
Task<Result<>> send_all(Stream& s, base::ConstByteSpan bytes, bool end = false) {
  while (!bytes.empty()) {
    auto c = co_await s.wait_capacity();
    if (!c) co_return base::fail(c.error());
    const auto n = std::min(*c, bytes.size());
    if (auto r = s.send_data(bytes.first(n), false); !r) co_return r;
    bytes = bytes.subspan(n);
  }
  if (end) co_return s.send_data({}, true);
  co_return Result<>{};
}

// Reads `n` bytes (or to the end), giving each chunk back when `release`.
Task<Result<Chunk>> read_n(Stream& s, std::size_t n, bool release = true) {
  Chunk out;
  while (out.size() < n) {
    auto c = co_await s.next_chunk();
    if (!c) co_return base::fail(c.error());
    if (!*c) break;
    out.insert(out.end(), (*c)->begin(), (*c)->end());
    if (release) s.release((*c)->size());
  }
  co_return out;
}

// The whole body and the size of each chunk it came in, each given back.
struct Chunks {
  Chunk bytes;
  std::vector<std::size_t> sizes;
};
Task<Result<Chunks>> read_chunks(Stream& s) {
  Chunks out;
  for (;;) {
    auto c = co_await s.next_chunk();
    if (!c) co_return base::fail(c.error());
    if (!*c) co_return out;
    out.sizes.push_back((*c)->size());
    out.bytes.insert(out.bytes.end(), (*c)->begin(), (*c)->end());
    s.release((*c)->size());
  }
}

// The heap in use, blocks that malloc maps apart (large ones) included.
std::int64_t heap_in_use() {
  const auto m = ::mallinfo2();
  return static_cast<std::int64_t>(m.uordblks + m.hblkhd);
}

class H2ConnectionTest : public ::testing::Test {
 protected:
  // Both ends over one loopback connection, handshakes done.
  Task<Ends> connect(Settings client = {}, Settings server = {}) {
    Tcp::socket dialled(t_.context());
    dialled.connect(acceptor_.local_endpoint());
    Tcp::socket accepted = acceptor_.accept();
    auto c =
        co_await Connection::handshake(Role::Client, net::RuntimeTcpConn::create(std::move(dialled), false), client);
    auto s =
        co_await Connection::handshake(Role::Server, net::RuntimeTcpConn::create(std::move(accepted), false), server);
    EXPECT_TRUE(c && s);
    co_return Ends{std::move(*c), std::move(*s)};
  }

  struct Opened {
    StreamPtr out;  // the client's
    StreamPtr in;   // the server's
  };
  // A request stream with its body open, as both ends see it.
  static Task<Opened> open(Ends& e, std::string path = "/t") {
    auto out = e.client->request(post(std::move(path)), false);
    auto in = co_await e.server->accept();
    EXPECT_TRUE(out && in);
    if (!out || !in) co_return Opened{};
    co_return Opened{std::move(*out), std::move(*in)};
  }

  testing::TestRuntime t_;
  Tcp::acceptor acceptor_{t_.context(), Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

TEST_F(H2ConnectionTest, RequestAndResponseStreamBothWaysAtOnce) {
  t_.run([this]() -> Task<> {
    auto e = co_await connect();
    auto [req, in] = co_await open(e, "/GunService/Tun");
    CO_ASSERT_TRUE(req && in);
    const Head& head = in->request_head();
    CO_ASSERT_TRUE(head.find(":path") != nullptr);
    EXPECT_EQ(*head.find(":path"), "/GunService/Tun");
    EXPECT_EQ(*head.find(":method"), "POST");
    CO_ASSERT_TRUE(in->respond({{":status", "200"}, {"content-type", "application/grpc"}}, false));
    auto resp = co_await req->response();
    CO_ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(*resp->find("content-type"), "application/grpc");
    EXPECT_FALSE(co_await req->response()) << "the head is handed out once";

    // More than any window each way, interleaved on one task: neither side
    // gets ahead of what the other gives back.
    const auto up = pattern(300'000, 3), down = pattern(200'000, 9);
    using namespace asio::experimental::awaitable_operators;
    auto [sent_up, got_up, sent_down, got_down] = co_await (send_all(*req, up, true) && read_n(*in, up.size() + 1) &&
                                                            send_all(*in, down, true) && read_n(*req, down.size() + 1));
    CO_ASSERT_TRUE(sent_up && sent_down && got_up && got_down);
    EXPECT_EQ(*got_up, up);
    EXPECT_EQ(*got_down, down);
    EXPECT_FALSE(*(co_await req->next_chunk())) << "the body ended";
  }());
}

TEST_F(H2ConnectionTest, ReceiveWindowMovesOnlyWhenTheReaderGivesBytesBack) {
  t_.run([this]() -> Task<> {
    auto e = co_await connect();
    auto [req, in] = co_await open(e);
    CO_ASSERT_TRUE(req && in);
    const auto body = pattern(3 * kWindow);
    io::ChildTask<Result<>> sender(co_await asio::this_coro::executor, send_all(*req, body));

    // Taken but not given back: the peer stops at one window.
    auto held = co_await read_n(*in, kWindow, false);
    CO_ASSERT_TRUE(held);
    EXPECT_EQ(held->size(), kWindow);
    EXPECT_FALSE(co_await io::with_timeout(in->next_chunk(), 300ms)) << "more than a window came unasked";
    EXPECT_EQ(req->capacity(), 0u);

    in->release(kWindow);
    auto rest = co_await read_n(*in, 2 * kWindow);
    CO_ASSERT_TRUE(rest);
    held->insert(held->end(), rest->begin(), rest->end());
    EXPECT_EQ(*held, body);
    co_await sender.join();
    EXPECT_TRUE(sender.take_result());
  }());
}

// Reads the whole body with read_body, `size` bytes at a time.
Task<Result<Chunk>> read_body_all(Stream& s, std::size_t size) {
  Chunk out;
  Chunk buf(size);
  for (;;) {
    auto n = co_await s.read_body(buf);
    if (!n) co_return base::fail(n.error());
    if (*n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

TEST_F(H2ConnectionTest, ReadBodyGivesBackWhatItTakesUntilTheBodyIsThrough) {
  // Reads give their bytes back in batches: whichever window binds, and
  // however small the reads, the sender is never left waiting for good.
  struct Case {
    const char* what;
    Settings reader;
    std::size_t read_size;
  };
  const Case cases[] = {
      {"small stream window, one byte a read", {.stream_window = 4096}, 1},
      {"default windows", {}, 1000},
      {"the connection's window binds", {.stream_window = 1 << 20}, 7000},
      {"reads larger than frames", {.max_frame_size = kCarrierFrameSize}, 70'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    t_.run([&]() -> Task<> {
      auto e = co_await connect({}, c.reader);
      auto [req, in] = co_await open(e);
      CO_ASSERT_TRUE(req && in);
      const auto body = pattern(c.read_size == 1 ? 20'000 : 300'000, 5);
      using namespace asio::experimental::awaitable_operators;
      auto [sent, got] = co_await (send_all(*req, body, true) && read_body_all(*in, c.read_size));
      CO_ASSERT_TRUE(sent && got);
      EXPECT_EQ(*got, body);
      Chunk more(4);
      auto after = co_await in->read_body(more);
      CO_ASSERT_TRUE(after);
      EXPECT_EQ(*after, 0u) << "the end stays the end";
    }());
  }
}

TEST_F(H2ConnectionTest, ReadBodyAndNextChunkTakeTheBodyInTurnsInOrder) {
  t_.run([this]() -> Task<> {
    auto e = co_await connect();
    auto [req, in] = co_await open(e);
    CO_ASSERT_TRUE(req && in);
    // Frames of the default size queued before anyone reads.
    const auto body = pattern(40'000, 2);
    CO_ASSERT_TRUE(co_await send_all(*req, body, true));
    co_await in->wait_readable();
    Chunk got(10);
    auto first = co_await in->read_body(got);
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(*first, 10u);
    auto rest_of_frame = co_await in->next_chunk();
    CO_ASSERT_TRUE(rest_of_frame && *rest_of_frame);
    EXPECT_EQ((*rest_of_frame)->size(), 16'384u - 10) << "the rest of the first frame, whole";
    in->release((*rest_of_frame)->size());
    got.insert(got.end(), (*rest_of_frame)->begin(), (*rest_of_frame)->end());
    auto tail = co_await read_body_all(*in, 5000);
    CO_ASSERT_TRUE(tail);
    got.insert(got.end(), tail->begin(), tail->end());
    EXPECT_EQ(got, body);
  }());
}

TEST_F(H2ConnectionTest, AnAbandonedReadBodyLeavesNoBufferBehind) {
  t_.run([this]() -> Task<> {
    auto e = co_await connect();
    auto [req, in] = co_await open(e);
    CO_ASSERT_TRUE(req && in);
    // Lent to the driver, then abandoned: what comes next must not go there.
    Chunk abandoned(4096, 0xEE);
    EXPECT_FALSE(co_await io::with_timeout(in->read_body(abandoned), 100ms));
    // Arriving while nobody reads, it waits in the stream for the next one.
    const auto body = pattern(50'000, 4);
    CO_ASSERT_TRUE(co_await send_all(*req, body, true));
    asio::steady_timer settle(co_await asio::this_coro::executor, 200ms);
    co_await settle.async_wait(asio::use_awaitable);
    auto got = co_await read_body_all(*in, 3000);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(*got, body);
    EXPECT_EQ(abandoned, Chunk(4096, 0xEE));
  }());
}

TEST_F(H2ConnectionTest, SenderWaitsForCapacityUpToTheWindowsGiven) {
  t_.run([this]() -> Task<> {
    // The server announces a small stream window.
    auto e = co_await connect({}, {.stream_window = 1000});
    auto [req, in] = co_await open(e);
    CO_ASSERT_TRUE(req && in);
    auto c = co_await req->wait_capacity();
    CO_ASSERT_TRUE(c);
    EXPECT_EQ(*c, 1000u);
    CO_ASSERT_TRUE(req->send_data(pattern(1000), false));
    EXPECT_EQ(req->capacity(), 0u) << "queued bytes count against the window";
    EXPECT_FALSE(co_await io::with_timeout(req->wait_capacity(), 300ms));

    auto got = co_await read_n(*in, 400);
    CO_ASSERT_TRUE(got);
    auto more = co_await req->wait_capacity();
    CO_ASSERT_TRUE(more);
    EXPECT_GE(*more, 400u);
    EXPECT_LE(*more, 1000u);
  }());
}

TEST_F(H2ConnectionTest, AFrameCutByTheTransportsReadsArrivesAsOneChunk) {
  t_.run([this]() -> Task<> {
    // Frames of the default size back to back: the reads of the transport
    // cut some of them, and each still arrives whole, as one chunk.
    constexpr std::size_t kFrame = 16384;
    const Settings large{.stream_window = 1 << 20, .connection_window = 1 << 20};
    auto e = co_await connect(large, large);
    auto [req, in] = co_await open(e);
    CO_ASSERT_TRUE(req && in);
    // The answer comes after the server's SETTINGS and window update: the
    // client sends within the large windows from the start.
    CO_ASSERT_TRUE(in->respond({{":status", "200"}}, false));
    CO_ASSERT_TRUE(co_await req->response());
    const auto body = pattern(12 * kFrame + 100);
    CO_ASSERT_TRUE(co_await send_all(*req, body, true));
    auto got = co_await read_chunks(*in);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, body);
    std::vector<std::size_t> frames(12, kFrame);
    frames.push_back(100);
    EXPECT_EQ(got->sizes, frames);
  }());
}

// DATA frames go out at the size asked for, never above what the peer
// takes, whose own default holds until it says otherwise.
TEST_F(H2ConnectionTest, DataFramesTakeTheSendSizeWithinWhatThePeerTakes) {
  struct Case {
    const char* name;
    std::uint32_t send, peer_takes, frame;
  };
  const std::vector<Case> cases = {
      {"both at 64 KiB", 65536, 65536, 65536},
      {"the peer takes the default", 65536, 0, 16384},
      {"the peer takes less than asked", 65536, 32768, 32768},
      {"the default asked", 0, 65536, 16384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t_.run([&]() -> Task<> {
      auto e =
          co_await connect({.stream_window = 1 << 20, .connection_window = 1 << 20, .send_frame_size = c.send},
                           {.stream_window = 1 << 20, .connection_window = 1 << 20, .max_frame_size = c.peer_takes});
      auto [req, in] = co_await open(e);
      CO_ASSERT_TRUE(req && in);
      // After the answer the client knows the server's SETTINGS.
      CO_ASSERT_TRUE(in->respond({{":status", "200"}}, false));
      CO_ASSERT_TRUE(co_await req->response());
      const auto body = pattern(3 * c.frame + 7);
      CO_ASSERT_TRUE(co_await send_all(*req, body, true));
      auto got = co_await read_chunks(*in);
      CO_ASSERT_TRUE(got);
      EXPECT_EQ(got->bytes, body);
      EXPECT_EQ(got->sizes, (std::vector<std::size_t>{c.frame, c.frame, c.frame, 7}));
    }());
  }
}

// A request opened with its body: what a new stream may send at once goes
// behind the head, the caller sends the rest, and the body ends only once
// all of it went.
TEST_F(H2ConnectionTest, ARequestOpenedWithItsBodyQueuesWhatTheWindowsTake) {
  struct Case {
    const char* name;
    std::size_t body;
    bool end;
    std::size_t queued;
  };
  const std::vector<Case> cases = {
      {"within the window, ended", 1000, true, 1000},
      {"past the window", 3 * kWindow, true, kWindow},
      {"empty and ended", 0, true, 0},
      {"left open", 10, false, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t_.run([&]() -> Task<> {
      auto e = co_await connect();
      const auto body = pattern(c.body, 5);
      auto opened = e.client->open_request(post(), body, c.end);
      CO_ASSERT_TRUE(opened);
      EXPECT_EQ(opened->queued, c.queued);
      auto in = co_await e.server->accept();
      CO_ASSERT_TRUE(in);
      using namespace asio::experimental::awaitable_operators;
      const auto rest = base::ConstByteSpan(body).subspan(opened->queued);
      auto [sent, got] = co_await (send_all(*opened->stream, rest, opened->queued < body.size() || !c.end) &&
                                   read_n(**in, body.size() + 1));
      CO_ASSERT_TRUE(sent && got);
      EXPECT_EQ(*got, body);
      EXPECT_FALSE(*(co_await (*in)->next_chunk())) << "the body ended";
    }());
  }
}

// A body that goes quiet between writes, both ways, and one written while
// its head is still held back by the peer's stream limit: each write gets
// through whole and in order, whether the body is idle, newly open or not
// yet on the wire, and the end follows the last.
TEST_F(H2ConnectionTest, BodiesWrittenAfterQuietSpellsAndBeforeTheirHeadGoesOut) {
  t_.run([this]() -> Task<> {
    auto e = co_await connect({}, {.max_concurrent_streams = 1});
    auto [first, in] = co_await open(e, "/first");
    CO_ASSERT_TRUE(first && in);
    CO_ASSERT_TRUE(in->respond({{":status", "200"}}, false));
    CO_ASSERT_TRUE(co_await first->response());
    for (std::uint8_t burst = 1; burst <= 3; ++burst) {
      SCOPED_TRACE(burst);
      const auto up = pattern(1000 * burst, burst), down = pattern(700 * burst, burst + 9);
      CO_ASSERT_TRUE(first->send_data(up, false));
      CO_ASSERT_TRUE(in->send_data(down, false));
      auto got_up = co_await io::with_timeout(read_n(*in, up.size()), 5s);
      auto got_down = co_await io::with_timeout(read_n(*first, down.size()), 5s);
      CO_ASSERT_TRUE(got_up && *got_up && got_down && *got_down);
      EXPECT_EQ(**got_up, up);
      EXPECT_EQ(**got_down, down);
      // Quiet: the driver has run dry on both bodies before the next write.
      auto none = co_await io::with_timeout(in->next_chunk(), 50ms);
      EXPECT_FALSE(none);
    }

    // The limit holds the second request's head back while the first lives.
    auto second = e.client->request(post("/second"), false);
    CO_ASSERT_TRUE(second);
    EXPECT_FALSE(co_await io::with_timeout(e.server->accept(), 100ms)) << "the peer's limit let it through";
    const auto early = pattern(5000, 77);
    CO_ASSERT_TRUE((*second)->send_data(early, false));

    CO_ASSERT_TRUE(first->send_data({}, true));
    CO_ASSERT_TRUE(in->send_data({}, true));
    auto ended = co_await io::with_timeout(read_n(*in, 1), 5s);
    CO_ASSERT_TRUE(ended && *ended);
    EXPECT_TRUE((*ended)->empty()) << "the first body ends after its last write";

    auto later = co_await io::with_timeout(e.server->accept(), 5s);
    CO_ASSERT_TRUE(later && *later);
    auto got = co_await io::with_timeout(read_n(***later, early.size()), 5s);
    // Written before its head went out.
    CO_ASSERT_TRUE(got);
    CO_ASSERT_TRUE(*got);
    EXPECT_EQ(**got, early);
  }());
}

TEST_F(H2ConnectionTest, ResetMidWriteEndsThatStreamAndSparesTheOthers) {
  t_.run([this]() -> Task<> {
    auto e = co_await connect();
    auto [doomed, in] = co_await open(e, "/doomed");
    CO_ASSERT_TRUE(doomed && in);
    // The writer is held at the window while the server reads none of it.
    io::ChildTask<Result<>> writer(co_await asio::this_coro::executor, send_all(*doomed, pattern(4 * kWindow)));
    co_await testing::pause(100ms);
    in->reset(NGHTTP2_CANCEL);
    co_await writer.join();
    auto w = writer.take_result();
    CO_ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "stream reset: CANCEL");
    auto r = co_await doomed->next_chunk();
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "stream reset: CANCEL");
    // The server dropped what it held unread: the connection window is
    // whole again for the next stream.
    in.reset();

    auto [next, in2] = co_await open(e, "/next");
    CO_ASSERT_TRUE(next && in2);
    EXPECT_EQ(*in2->request_head().find(":path"), "/next");
    const auto body = pattern(2 * kWindow, 5);
    using namespace asio::experimental::awaitable_operators;
    auto [sent, got] = co_await (send_all(*next, body, true) && read_n(*in2, body.size() + 1));
    CO_ASSERT_TRUE(sent && got);
    EXPECT_EQ(*got, body);
  }());
}

// Bodies queued in many small two-part pieces on several streams at once:
// a write round gathers frames whose payloads span many queued pieces, of
// every stream, and each stream's bytes arrive whole and in order.
TEST_F(H2ConnectionTest, SmallPiecesOnSeveralStreamsArriveWholeAndInOrder) {
  t_.run([this]() -> Task<> {
    const Settings wide{.stream_window = 1 << 20, .connection_window = 4 << 20};
    auto e = co_await connect(wide, wide);
    auto send_pieces = [](Stream& s, const Chunk& body) -> Task<Result<>> {
      for (std::size_t at = 0; at < body.size();) {
        auto c = co_await s.wait_capacity();
        if (!c) co_return base::fail(c.error());
        const std::size_t n = std::min({*c, body.size() - at, std::size_t{1000}});
        const base::ConstByteSpan piece = base::ConstByteSpan(body).subspan(at, n);
        const std::array<base::ConstByteSpan, 2> parts{piece.first(n / 3), piece.subspan(n / 3)};
        if (auto r = s.send_parts(parts, false); !r) co_return r;
        at += n;
      }
      co_return s.send_data({}, true);
    };
    auto a = co_await open(e, "/a");
    auto b = co_await open(e, "/b");
    auto c = co_await open(e, "/c");
    CO_ASSERT_TRUE(a.out && b.out && c.out && a.in && b.in && c.in);
    const auto body_a = pattern(300'000, 1), body_b = pattern(170'001, 2), body_c = pattern(65'537, 3);
    using namespace asio::experimental::awaitable_operators;
    auto [sa, sb, sc, ga, gb, gc] = co_await (send_pieces(*a.out, body_a) && send_pieces(*b.out, body_b) &&
                                              send_pieces(*c.out, body_c) && read_n(*a.in, body_a.size() + 1) &&
                                              read_n(*b.in, body_b.size() + 1) && read_n(*c.in, body_c.size() + 1));
    CO_ASSERT_TRUE(sa && sb && sc && ga && gb && gc);
    EXPECT_TRUE(*ga == body_a);
    EXPECT_TRUE(*gb == body_b);
    EXPECT_TRUE(*gc == body_c);
  }());
}

// Writers on several streams at once, each a buffer at a time: the
// connection takes about one buffer from its writers per round, and they
// take turns, so none runs far ahead of the others. A stream whose reader
// holds its window shut keeps none of them waiting.
TEST_F(H2ConnectionTest, WritersOfSeveralStreamsTakeTurns) {
  t_.run([this]() -> Task<> {
    const Settings wide{.stream_window = 256 << 10, .connection_window = 16 << 20};
    auto e = co_await connect({}, wide);
    constexpr int kStreams = 4;
    constexpr int kBuffers = 12;
    constexpr std::size_t kBuffer = 64 * 1024;
    const Chunk bytes = pattern(kBuffer, 9);
    std::vector<Opened> streams;
    for (int i = 0; i < kStreams; ++i) streams.push_back(co_await open(e, "/" + std::to_string(i)));
    auto stuck = co_await open(e, "/stuck");
    for (const Opened& o : streams) CO_ASSERT_TRUE(o.out && o.in);
    CO_ASSERT_TRUE(stuck.out && stuck.in);
    // Its reader takes nothing: a buffer past its window stays queued.
    auto blocked = base::Buffer::with_size(5 * kBuffer);
    blocked.extend(5 * kBuffer);
    std::array<base::Buffer, 1> held{std::move(blocked)};
    CO_ASSERT_TRUE(stuck.out->send_buffers(held, false));

    std::array<int, kStreams> done{};
    int least_at_first_end = -1;
    auto writer = [&](Stream& s, int index) -> Task<Result<>> {
      for (int n = 0; n < kBuffers; ++n) {
        if (auto r = co_await send_all(s, bytes); !r) co_return r;
        ++done[index];
      }
      if (least_at_first_end < 0) least_at_first_end = *std::min_element(done.begin(), done.end());
      co_return s.send_data({}, true);
    };
    const auto reader = [&](int index) { return read_n(*streams[index].in, kBuffers * kBuffer + 1); };
    using namespace asio::experimental::awaitable_operators;
    auto [w0, w1, w2, w3, r0, r1, r2, r3] =
        co_await (writer(*streams[0].out, 0) && writer(*streams[1].out, 1) && writer(*streams[2].out, 2) &&
                  writer(*streams[3].out, 3) && reader(0) && reader(1) && reader(2) && reader(3));
    CO_ASSERT_TRUE(w0 && w1 && w2 && w3);
    Chunk body;
    for (int n = 0; n < kBuffers; ++n) body.insert(body.end(), bytes.begin(), bytes.end());
    for (const auto* got : {&r0, &r1, &r2, &r3}) {
      CO_ASSERT_TRUE(*got);
      EXPECT_TRUE(**got == body);
    }
    // When the first writer is through, every other one is well on.
    EXPECT_GE(least_at_first_end, kBuffers / 2);
  }());
}

// The connection wakes only as many waiting writers as a round takes. A
// writer that gave up its wait is no longer counted on: when the windows of
// two streams open in one round, the stream of the abandoned wait (first in
// turn, its room enough for the round) leaves the round to the other's
// writer.
TEST_F(H2ConnectionTest, AnAbandonedWaitForRoomLeavesTheRoundToTheNextWriter) {
  t_.run([this]() -> Task<> {
    constexpr std::size_t kBuffer = 64 * 1024;
    auto e = co_await connect({}, {.stream_window = kBuffer, .connection_window = 16 << 20});
    auto first = co_await open(e, "/first");
    auto second = co_await open(e, "/second");
    CO_ASSERT_TRUE(first.out && first.in && second.out && second.in);
    const Chunk bytes = pattern(kBuffer, 4);
    CO_ASSERT_TRUE(first.out->send_data(bytes, false));
    CO_ASSERT_TRUE(second.out->send_data(bytes, false));
    // Both windows are spent once the bytes are out.
    EXPECT_FALSE(co_await io::with_timeout(first.out->wait_capacity(), 100ms));
    io::ChildTask<Result<std::size_t>> waiting(co_await asio::this_coro::executor, second.out->wait_capacity());
    // Both bodies taken at once: one round gives both windows back.
    auto got_first = co_await read_n(*first.in, kBuffer);
    auto got_second = co_await read_n(*second.in, kBuffer);
    CO_ASSERT_TRUE(got_first && got_second);
    EXPECT_EQ(*got_first, bytes);
    EXPECT_EQ(*got_second, bytes);
    EXPECT_TRUE(co_await io::with_timeout(waiting.join(), 2s)) << "the waiting writer was never woken";
    auto room = waiting.take_result();
    CO_ASSERT_TRUE(room);
    EXPECT_EQ(*room, kBuffer);
  }());
}

// A transport whose reads wait until the test opens them: its peer's
// socket fills once the kernel's buffers are full.
class GatedReads final : public testing::InertStreamConn {
 public:
  explicit GatedReads(io::StreamConnPtr inner) : inner_(std::move(inner)) {}
  bool open = false;
  Task<Result<std::size_t>> read(base::ByteSpan out) override {
    co_await until_open();
    co_return co_await inner_->read(out);
  }
  Task<Result<>> read_buffer(base::Buffer& buf) override {
    co_await until_open();
    co_return co_await inner_->read_buffer(buf);
  }
  Task<Result<>> wait_readable() override {
    co_await until_open();
    co_return co_await inner_->wait_readable();
  }
  Task<Result<std::size_t>> write(base::ConstByteSpan in) override { co_return co_await inner_->write(in); }
  Result<> close() override { return inner_->close(); }

 private:
  Task<> until_open() {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    while (!open) {
      tick.expires_after(5ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
  }
  io::StreamConnPtr inner_;
};

// A large write is framed from the writer's own memory, which the writer
// may reuse once the call is over: what the socket did not take by then
// must have been copied, and a write abandoned while the socket is full
// leaves a copy of what is not yet framed. The writer refills one buffer
// for every write while the server end reads nothing, until a write waits.
TEST_F(H2ConnectionTest, LentBytesGoOutAsTheyWereWhenTheWriterReusesItsBuffer) {
  t_.run([this]() -> Task<> {
    Tcp::socket dialled(t_.context(), Tcp::v4());
    dialled.set_option(asio::socket_base::send_buffer_size(4096));
    dialled.connect(acceptor_.local_endpoint());
    Tcp::socket accepted = acceptor_.accept();
    accepted.set_option(asio::socket_base::receive_buffer_size(4096));
    auto gated = std::make_unique<GatedReads>(net::RuntimeTcpConn::create(std::move(accepted), false));
    GatedReads& gate = *gated;
    constexpr std::uint32_t kLarge = 4 << 20;
    auto server = co_await Connection::handshake(Role::Server, std::move(gated),
                                                 {.stream_window = kLarge, .connection_window = kLarge});
    auto client = co_await Connection::handshake(Role::Client, net::RuntimeTcpConn::create(std::move(dialled), false));
    CO_ASSERT_TRUE(server && client);
    // The server's windows reach the client before the writes start.
    co_await asio::steady_timer(co_await asio::this_coro::executor, 50ms).async_wait(asio::use_awaitable);
    auto req = (*client)->request(post(), false);
    CO_ASSERT_TRUE(req);
    constexpr std::size_t kWrite = 60 * 1024;
    Chunk lent(kWrite);
    Chunk sent;
    for (std::uint8_t round = 1;; ++round) {
      CO_ASSERT_TRUE(round < 64);  // the socket fills long before
      auto room = co_await io::with_timeout((*req)->wait_capacity(), 300ms);
      if (!room) break;
      CO_ASSERT_TRUE(*room && **room >= kWrite);
      const Chunk bytes = pattern(kWrite, round);
      std::copy(bytes.begin(), bytes.end(), lent.begin());
      sent.insert(sent.end(), bytes.begin(), bytes.end());
      const std::array<base::ConstByteSpan, 1> parts{lent};
      if (!co_await io::with_timeout((*req)->lend_parts(parts, false), 300ms)) break;
    }
    std::fill(lent.begin(), lent.end(), 0xEE);

    gate.open = true;
    auto in = co_await io::with_timeout((*server)->accept(), 5s);
    CO_ASSERT_TRUE(in && *in);
    auto got = co_await io::with_timeout(read_n(***in, sent.size()), 5s);
    CO_ASSERT_TRUE(got && *got);
    EXPECT_TRUE(**got == sent) << "got " << (*got)->size() << " bytes of " << sent.size();
  }());
}

// A lending writer abandoned before its bytes were framed (the peer's
// stream limit holds the stream's head back) leaves a copy behind: the
// bytes go out as they were, not as the writer's memory holds them later.
TEST_F(H2ConnectionTest, AnAbandonedLendLeavesItsBytesBehindAsTheyWere) {
  t_.run([this]() -> Task<> {
    auto e = co_await connect({}, {.max_concurrent_streams = 1});
    auto [first, in] = co_await open(e, "/first");
    CO_ASSERT_TRUE(first && in);
    auto second = e.client->request(post("/second"), false);
    CO_ASSERT_TRUE(second);
    const Chunk sent = pattern(32 * 1024, 5);
    auto lent = std::make_unique<Chunk>(sent);
    const std::array<base::ConstByteSpan, 1> parts{*lent};
    EXPECT_FALSE(co_await io::with_timeout((*second)->lend_parts(parts, false), 100ms)) << "written past the limit";
    std::fill(lent->begin(), lent->end(), 0xEE);
    lent.reset();

    first.reset();
    in.reset();
    auto later = co_await io::with_timeout(e.server->accept(), 5s);
    CO_ASSERT_TRUE(later && *later);
    auto got = co_await io::with_timeout(read_n(***later, sent.size()), 5s);
    CO_ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, sent);
  }());
}

TEST_F(H2ConnectionTest, GoawayRefusesNewStreamsAndLetsOpenOnesFinish) {
  t_.run([this]() -> Task<> {
    auto e = co_await connect();
    auto [held, in] = co_await open(e);
    CO_ASSERT_TRUE(held && in);
    e.server->goaway();
    EXPECT_FALSE(e.server->usable());
    auto refused = co_await e.server->accept();
    CO_ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), base::BaseError::Kind::Eof);
    // The client learns of it with the next frame it reads.
    auto pong = co_await e.client->ping();
    CO_ASSERT_TRUE(pong);
    EXPECT_FALSE(e.client->usable());
    auto late = e.client->request(post(), true);
    CO_ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "connection is going away");

    CO_ASSERT_TRUE(in->respond({{":status", "200"}}, false));
    using namespace asio::experimental::awaitable_operators;
    const auto body = pattern(1000);
    auto [a, b, c, d] =
        co_await (send_all(*held, body, true) && read_n(*in, 2000) && send_all(*in, body, true) && read_n(*held, 2000));
    CO_ASSERT_TRUE(a && b && c && d);
    EXPECT_EQ(*b, body);
    EXPECT_EQ(*d, body);
    // With its last stream done, the connection ends on both sides.
    in.reset();
    held.reset();
    EXPECT_FALSE((co_await e.client->finished()).empty());
    EXPECT_FALSE((co_await e.server->finished()).empty());
  }());
}

// Every wait of the layer, abandoned while it waits, then asked again: the
// books stay as they were and the second wait gets its answer.
TEST_F(H2ConnectionTest, EveryWaitMayBeAbandonedAndAskedAgain) {
  t_.run([this]() -> Task<> {
    auto e = co_await connect({}, {.stream_window = 100});
    EXPECT_FALSE(co_await io::with_timeout(e.server->accept(), 100ms)) << "accept before any request";
    auto [req, in] = co_await open(e);
    CO_ASSERT_TRUE(req && in);

    EXPECT_FALSE(co_await io::with_timeout(req->response(), 100ms));
    CO_ASSERT_TRUE(in->respond({{":status", "200"}}, false));
    auto head = co_await req->response();
    CO_ASSERT_TRUE(head);

    EXPECT_FALSE(co_await io::with_timeout(req->next_chunk(), 100ms));
    CO_ASSERT_TRUE(in->send_data(pattern(10), false));
    auto chunk = co_await read_n(*req, 10);
    CO_ASSERT_TRUE(chunk);
    EXPECT_EQ(*chunk, pattern(10));

    CO_ASSERT_TRUE(req->send_data(pattern(100), false));
    EXPECT_FALSE(co_await io::with_timeout(req->wait_capacity(), 100ms));
    CO_ASSERT_TRUE(co_await read_n(*in, 100));
    EXPECT_TRUE(co_await req->wait_capacity());

    // A PING whose wait is abandoned still leaves the next one answered.
    (void)co_await io::with_timeout(e.client->ping(), 0ms);
    EXPECT_TRUE(co_await e.client->ping());
    EXPECT_TRUE(e.client->usable());
  }());
}

// Limited waits for a response share one timer per connection: a shorter
// limit that comes after a longer one still passes first, an abandoned wait
// leaves the others' timing alone, and a head that comes in time is taken.
TEST_F(H2ConnectionTest, ResponseLimitsPassInTheirOwnOrder) {
  t_.run([this]() -> Task<> {
    auto e = co_await connect();
    auto [slow, slow_in] = co_await open(e, "/slow");
    auto [quick, quick_in] = co_await open(e, "/quick");
    auto [dropped, dropped_in] = co_await open(e, "/dropped");
    CO_ASSERT_TRUE(slow && quick && dropped);

    // Abandoned at once: off the connection's books, its head still its own.
    EXPECT_FALSE(co_await io::with_timeout(dropped->response_within(10ms), 0ms));
    io::ChildTask<Result<std::optional<Head>>> long_wait(co_await asio::this_coro::executor,
                                                         slow->response_within(60s));
    // The long wait goes in first and the timer is armed for it.
    co_await testing::pause(50ms);
    auto timed_out = co_await quick->response_within(200ms);
    CO_ASSERT_TRUE(timed_out);
    EXPECT_FALSE(*timed_out) << "the shorter limit passed first";
    EXPECT_FALSE(long_wait.done());

    CO_ASSERT_TRUE(slow_in->respond({{":status", "200"}}, false));
    co_await long_wait.join();
    auto head = long_wait.take_result();
    CO_ASSERT_TRUE(head && *head);
    EXPECT_EQ((*head)->status, 200);
    CO_ASSERT_TRUE(dropped_in->respond({{":status", "204"}}, false));
    auto late_head = co_await dropped->response_within(60s);
    CO_ASSERT_TRUE(late_head && *late_head);
    EXPECT_EQ((*late_head)->status, 204);

    // The connection ending fails a limited wait with its reason.
    auto [last, last_in] = co_await open(e, "/last");
    CO_ASSERT_TRUE(last);
    e.server.reset();
    auto failed = co_await last->response_within(60s);
    CO_ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "connection closed");
  }());
}

// Reads end a while after a close, on the same timer; what follows runs
// then, or with the connection when it ends first, or at once after it.
TEST_F(H2ConnectionTest, ReadsEndAfterALingerOrWithTheConnection) {
  t_.run([this]() -> Task<> {
    auto e = co_await connect();
    auto [req, in] = co_await open(e);
    CO_ASSERT_TRUE(req && in);
    CO_ASSERT_TRUE(in->respond({{":status", "200"}}, false));
    CO_ASSERT_TRUE(co_await req->response());
    io::ChildTask<Result<std::optional<Chunk>>> reader(co_await asio::this_coro::executor, req->next_chunk());
    std::atomic<bool> followed{false};
    req->end_reads_after(50ms, [&followed] { followed = true; });
    co_await reader.join();
    auto read = reader.take_result();
    CO_ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().is(base::BaseError::Kind::Closed));
    EXPECT_TRUE(followed);

    auto [held, held_in] = co_await open(e);
    CO_ASSERT_TRUE(held);
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = token;
    held->end_reads_after(60s, [token = std::move(token)] {});
    e.client.reset();
    for (int i = 0; i < 1000 && !watch.expired(); ++i) co_await testing::pause(10ms);
    EXPECT_TRUE(watch.expired()) << "let go with the connection";
    bool at_once = false;
    held->end_reads_after(60s, [&at_once] { at_once = true; });
    EXPECT_TRUE(at_once);
  }());
}

// A stream nobody reads any more has nothing left to linger for once it is
// closed both ways or reset, whichever of that and the readers' leave comes
// first; one still read lingers on and reads it as it stands.
TEST_F(H2ConnectionTest, ALingerEndsOnceNobodyReadsAndTheStreamIsClosed) {
  enum class Step { Linger, Leave, Close };
  const struct Case {
    const char* name;
    std::vector<Step> steps;
    bool reset = false;  // the peer resets rather than ending its side
    bool lets_go = true;
  } cases[] = {
      {"closed both ways after the readers left", {Step::Linger, Step::Leave, Step::Close}},
      {"reset after the readers left", {Step::Linger, Step::Leave, Step::Close}, true},
      {"closed before the linger", {Step::Close, Step::Linger, Step::Leave}},
      {"left and closed before the linger", {Step::Leave, Step::Close, Step::Linger}},
      {"still read", {Step::Linger, Step::Close}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t_.run([&]() -> Task<> {
      auto e = co_await connect();
      auto [req, in] = co_await open(e);
      CO_ASSERT_TRUE(req && in);
      std::atomic<bool> followed{false};
      bool closed = false;
      for (const Step step : c.steps) {
        if (step == Step::Linger) req->end_reads_after(60s, [&followed] { followed = true; });
        if (step == Step::Leave) req->no_more_readers();
        if (step != Step::Close) continue;
        co_await testing::pause(100ms);
        EXPECT_FALSE(followed) << "an open stream lingers";
        if (c.reset) {
          in->reset();
        } else {
          EXPECT_TRUE(req->send_data({}, true));
          EXPECT_TRUE(in->respond({{":status", "200"}}, true));
        }
        for (int i = 0; i < 1000 && e.client->open_streams() != 0; ++i) co_await testing::pause(10ms);
        EXPECT_EQ(e.client->open_streams(), 0u);
        closed = true;
      }
      CO_ASSERT_TRUE(closed);
      if (c.lets_go) {
        for (int i = 0; i < 1000 && !followed; ++i) co_await testing::pause(10ms);
        EXPECT_TRUE(followed) << "let go well before its 60 s";
      } else {
        co_await testing::pause(200ms);
        EXPECT_FALSE(followed);
        EXPECT_TRUE(co_await req->response()) << "the stream read as it stands";
        auto end = co_await req->next_chunk();
        EXPECT_TRUE(end && !*end);
      }
    }());
  }
}

// A body nothing takes any more is let go, kept bytes and those still to
// come, while its share of the windows stays held until the handle goes, as
// it did while the bytes were kept: then all of it goes back at once.
TEST_F(H2ConnectionTest, ADroppedBodyHoldsItsWindowsUntilTheHandleGoes) {
  t_.run([this]() -> Task<> {
    auto e = co_await connect();
    auto [req, in] = co_await open(e);
    CO_ASSERT_TRUE(req && in);
    CO_ASSERT_TRUE(in->respond({{":status", "200"}}, false));
    const auto body = pattern(kWindow);
    const std::size_t before = kWindow / 2;
    CO_ASSERT_TRUE(co_await send_all(*in, base::ConstByteSpan(body).first(before)));
    for (int i = 0; i < 500 && !req->readable_now(); ++i) co_await testing::pause(10ms);
    CO_ASSERT_TRUE(co_await req->response());
    for (int i = 0; i < 500 && !req->readable_now(); ++i) co_await testing::pause(10ms);
    EXPECT_TRUE(req->readable_now()) << "the first half arrived and is kept";

    req->drop_received();
    CO_ASSERT_TRUE(co_await send_all(*in, base::ConstByteSpan(body).subspan(before)));
    co_await testing::pause(300ms);
    EXPECT_FALSE(req->readable_now()) << "what came after the drop is not kept";
    EXPECT_EQ(in->capacity(), 0u) << "nothing went back to the windows before the handle went";

    // The handle goes: the stream is reset, and the connection's window
    // has room for a whole window on the next stream.
    req.reset();
    auto [next, next_in] = co_await open(e, "/next");
    CO_ASSERT_TRUE(next && next_in);
    CO_ASSERT_TRUE(next_in->respond({{":status", "200"}}, false));
    io::ChildTask<Result<>> sender(co_await asio::this_coro::executor, send_all(*next_in, body, true));
    CO_ASSERT_TRUE(co_await next->response());
    auto got = co_await io::with_timeout(read_n(*next, kWindow + 1), 10s);
    // Stalls short of a window if the connection's window did not come back whole.
    CO_ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, body);
    co_await sender.join();
    EXPECT_TRUE(sender.take_result());
  }());
}

TEST_F(H2ConnectionTest, ClosingOneEndFailsEveryWaitOnTheOther) {
  t_.run([this]() -> Task<> {
    auto e = co_await connect();
    auto [req, in] = co_await open(e);
    CO_ASSERT_TRUE(req && in);
    e.server.reset();
    auto head = co_await req->response();
    CO_ASSERT_FALSE(head);
    EXPECT_EQ(head.error().message(), "connection closed");
    EXPECT_FALSE(co_await req->wait_capacity());
    EXPECT_FALSE(co_await e.client->ping());
    EXPECT_FALSE(e.client->usable());
    EXPECT_FALSE(e.client->request(post(), true));
    // The server side's own stream handle outlives its connection.
    EXPECT_FALSE(co_await in->next_chunk());
  }());
}

TEST_F(H2ConnectionTest, ABurstOfStreamsLeavesNothingBehindOnceTheyAreGone) {
  t_.run([this]() -> Task<> {
    auto e = co_await connect();
    constexpr int kBurst = 2000;
    // As many streams open at once as the burst below, each opened and
    // ended in round trips of its own: what a connection keeps for its open
    // streams has grown to the burst's size, and no driver round has worked
    // through more than a stream or two. (Ended, not reset: a peer may take
    // a run of resets for an attack and end the connection.)
    {
      std::vector<Opened> held;
      for (int i = 0; i < kBurst; ++i) {
        held.push_back(co_await open(e));
        CO_ASSERT_TRUE(held.back().out && held.back().in);
      }
      while (!held.empty()) {
        auto& [req, in] = held.back();
        CO_ASSERT_TRUE(req->send_data({}, true));
        CO_ASSERT_TRUE(in->respond({{":status", "200"}}, true));
        CO_ASSERT_TRUE(co_await req->response());
        CO_ASSERT_TRUE(co_await e.client->ping());
        held.pop_back();
      }
    }
    const std::int64_t before = heap_in_use();
    // The burst: every request in one round of the client's driver, every
    // answer in about one of the server's, both sides ended.
    {
      std::vector<StreamPtr> out, in;
      out.reserve(kBurst);
      in.reserve(kBurst);
      for (int i = 0; i < kBurst; ++i) {
        auto s = e.client->request(post(), true);
        CO_ASSERT_TRUE(s);
        out.push_back(std::move(*s));
      }
      for (int i = 0; i < kBurst; ++i) {
        auto s = co_await e.server->accept();
        CO_ASSERT_TRUE(s);
        CO_ASSERT_TRUE((*s)->respond({{":status", "200"}}, true));
        in.push_back(std::move(*s));
      }
      for (auto& s : out) CO_ASSERT_TRUE(co_await s->response());
    }
    for (int i = 0; i < 1000 && (e.client->open_streams() != 0 || e.server->open_streams() != 0); ++i)
      co_await testing::pause(10ms);
    CO_ASSERT_TRUE(e.client->open_streams() == 0 && e.server->open_streams() == 0);
    CO_ASSERT_TRUE(co_await e.client->ping());
    EXPECT_LT(heap_in_use() - before, 32 * 1024) << "the burst's lists or its closed streams kept";
    // The connection goes on as before.
    auto [req, rin] = co_await open(e);
    EXPECT_TRUE(req && rin);
  }());
}

}  // namespace
}  // namespace vexa::h2

// The relay between real TCP connections on 127.0.0.1:
//
//   client <-tcp-> relay_a  [relay_streams]  relay_b <-tcp-> server
//
// Every socket is a RuntimeTcpConn. The relay splices when both of its
// connections are bare kernel sockets; wrapping one of them in a Probe that
// hides the socket forces the pooled-buffer path over the same sockets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "io/prefixed_conn.hpp"
#include "net/socket_util.hpp"
#include "net/tcp_conn.hpp"
#include "relay/copy.hpp"
#include "relay/pipe_pool.hpp"
#include "relay/relay.hpp"
#include "relay/traffic.hpp"
#include "support/test_runtime.hpp"

namespace vexa::relay {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using base::BaseError;
using base::Result;
using io::Task;
using Tcp = asio::ip::tcp;
using testing::describe;
using testing::receive_pattern;
using testing::send_pattern;

// Forwards everything to a connection and counts the chunk reads and writes
// that go through it; with `hide_kernel` it shows no kernel socket.
class Probe final : public io::StreamConn {
 public:
  Probe(io::StreamConn& inner, bool hide_kernel) : inner_(inner), hide_kernel_(hide_kernel) {}

  Task<Result<std::size_t>> read(base::ByteSpan out) override { return inner_.read(out); }
  Task<Result<>> read_buffer(base::Buffer& buf) override {
    chunk_calls.fetch_add(1);
    reads_pending.fetch_add(1);
    Result<> r = co_await inner_.read_buffer(buf);
    reads_pending.fetch_sub(1);
    co_return r;
  }
  Task<Result<std::size_t>> write(base::ConstByteSpan in) override { return inner_.write(in); }
  Task<Result<>> write_buffer(base::Buffer buf) override {
    chunk_calls.fetch_add(1);
    return inner_.write_buffer(std::move(buf));
  }
  Result<> close() override { return inner_.close(); }
  std::optional<base::SocketAddr> local_addr() const override { return inner_.local_addr(); }
  std::optional<base::SocketAddr> remote_addr() const override { return inner_.remote_addr(); }
  Result<> set_deadline(io::OptDuration d) override { return inner_.set_deadline(d); }
  Result<> set_read_deadline(io::OptDuration d) override { return inner_.set_read_deadline(d); }
  Result<> set_write_deadline(io::OptDuration d) override { return inner_.set_write_deadline(d); }
  io::CloseWrite* as_close_write() override { return inner_.as_close_write(); }
  Task<Result<>> wait_readable() override {
    waits.fetch_add(1);
    return inner_.wait_readable();
  }
  io::KernelStream* kernel_stream() override { return hide_kernel_ ? nullptr : inner_.kernel_stream(); }

  std::atomic<int> chunk_calls{0};
  // Readiness waits through this wrapper rather than on the socket beneath.
  std::atomic<int> waits{0};
  // Chunk reads started and not yet ended: each holds the relay's buffer.
  std::atomic<int> reads_pending{0};

 private:
  io::StreamConn& inner_;
  bool hide_kernel_;
};

// While it lives the process can open no descriptor, so the relay can have
// no pipe: the soft descriptor limit is lowered to the lowest free number.
class NoNewDescriptors {
 public:
  NoNewDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~NoNewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  NoNewDescriptors(const NoNewDescriptors&) = delete;
  NoNewDescriptors& operator=(const NoNewDescriptors&) = delete;

 private:
  rlimit saved_{};
};

// The four connections of one relayed path.
struct Path {
  std::unique_ptr<net::RuntimeTcpConn> client, relay_a, relay_b, server;
};

// A connected pair of kernel TCP sockets on loopback: (dialled, accepted).
std::pair<std::unique_ptr<net::RuntimeTcpConn>, std::unique_ptr<net::RuntimeTcpConn>> tcp_pair(
    asio::io_context& ioc, Tcp::acceptor& acceptor) {
  Tcp::socket dialled(ioc);
  dialled.connect(acceptor.local_endpoint());
  Tcp::socket accepted = acceptor.accept();
  return {net::RuntimeTcpConn::create(std::move(dialled), false),
          net::RuntimeTcpConn::create(std::move(accepted), false)};
}

class RelayTcp : public ::testing::Test {
 protected:
  Path open_path() {
    Path p;
    std::tie(p.client, p.relay_a) = tcp_pair(t_.context(), acceptor_);
    std::tie(p.relay_b, p.server) = tcp_pair(t_.context(), acceptor_);
    return p;
  }

  // Runs `body` over a fresh path twice: spliced, and copying through buffers.
  template <class Body>
  void on_both_paths(Body body) {
    for (bool buffers : {false, true}) {
      SCOPED_TRACE(buffers ? "buffers" : "splice");
      Path p = open_path();
      Probe a(*p.relay_a, buffers);
      body(p, a);
    }
  }

  // Half-closes `ender` and waits until the far end of the relay has seen it.
  void half_close(io::StreamConn& ender, io::StreamConn& sees_end) {
    Result<std::size_t> at_end = t_.run([&]() -> Task<Result<std::size_t>> {
      (void)co_await ender.as_close_write()->close_write();
      std::uint8_t in[1];
      co_return co_await sees_end.read(in);
    }());
    ASSERT_FALSE(at_end.has_value());
    EXPECT_TRUE(at_end.error().is(BaseError::Kind::Eof));
  }

  // Waits (bounded) until every pipe has gone back: the directions return
  // theirs once the bytes in flight are out, on the relay's strand.
  static bool pipes_all_back() {
    for (int i = 0; i < 500 && pipes_leased() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pipes_leased() == 0;
  }

  vexa::testing::TestRuntime t_{4};
  Tcp::acceptor acceptor_{t_.context(), Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

using vexa::testing::pause;

struct BulkCase {
  const char* name;
  bool buffers;           // hide a kernel socket, so the relay copies in chunks
  bool reply_after_eof;   // the server answers only once the client's half-close arrived
  bool no_pipes = false;  // no descriptor to be had: kernel sockets copied without splice
};

void PrintTo(const BulkCase& c, std::ostream* os) { *os << c.name; }

class RelayTcpBulk : public RelayTcp, public ::testing::WithParamInterface<BulkCase> {};

// Several MiB each way; the client's half-close reaches the server while the
// other direction keeps flowing, and every byte arrives in order.
TEST_P(RelayTcpBulk, MovesEveryByteBothWaysAndPassesHalfCloseOn) {
  constexpr std::uint64_t kSize = 6 * 1024 * 1024 + 4321;
  const BulkCase c = GetParam();
  Path p = open_path();
  Probe a(*p.relay_a, c.buffers);
  std::optional<NoNewDescriptors> no_pipes;
  if (c.no_pipes) no_pipes.emplace();
  auto server_side = [&]() -> Task<std::tuple<Result<std::uint64_t>, Result<>>> {
    if (c.reply_after_eof) {
      Result<std::uint64_t> got = co_await receive_pattern(*p.server, 1);
      co_return std::tuple{std::move(got), co_await send_pattern(*p.server, kSize, 2)};
    }
    co_return co_await (receive_pattern(*p.server, 1) && send_pattern(*p.server, kSize, 2));
  };
  auto [relayed, sent_up, server_did, to_client] = t_.run(
      [&]() -> Task<std::tuple<RelayResults, Result<>, std::tuple<Result<std::uint64_t>, Result<>>,
                               Result<std::uint64_t>>> {
        co_return co_await (relay_streams(a, *p.relay_b) && send_pattern(*p.client, kSize, 1) && server_side() &&
                            receive_pattern(*p.client, 2));
      }(),
      std::chrono::seconds(120));
  EXPECT_TRUE(relayed.a_to_b.has_value()) << relayed.a_to_b.error().message();
  EXPECT_TRUE(relayed.b_to_a.has_value()) << relayed.b_to_a.error().message();
  EXPECT_TRUE(sent_up.has_value());
  EXPECT_EQ(describe(std::get<0>(server_did)), std::to_string(kSize));
  EXPECT_TRUE(std::get<1>(server_did).has_value());
  EXPECT_EQ(describe(to_client), std::to_string(kSize));
  if (c.buffers) {
    EXPECT_GT(a.chunk_calls.load(), 0);
  } else {
    // Without pipes too: the sockets are read and written by the relay's own
    // calls, a spell at a time, not chunk by chunk through the connection.
    EXPECT_EQ(a.chunk_calls.load(), 0) << "bytes went through the connection's reads and writes";
  }
  EXPECT_TRUE(pipes_all_back());
}

INSTANTIATE_TEST_SUITE_P(Paths, RelayTcpBulk,
                         ::testing::Values(BulkCase{"splice_at_once", false, false},
                                           BulkCase{"splice_reply_after_eof", false, true},
                                           BulkCase{"buffers_at_once", true, false},
                                           BulkCase{"buffers_reply_after_eof", true, true},
                                           BulkCase{"no_pipes_at_once", false, false, true},
                                           BulkCase{"no_pipes_reply_after_eof", false, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stand-in for a cipher: every byte XORed with a key both ways, over a
// connection it does not own. It declares nothing about transparency, so
// the relay must move its bytes through its reads and writes.
class XorConn final : public io::ForwardingStreamConn<io::StreamConn*> {
 public:
  static constexpr std::uint8_t kKey = 0x5a;
  explicit XorConn(io::StreamConn& inner) : ForwardingStreamConn(&inner) {}
  Task<Result<std::size_t>> read(base::ByteSpan out) override {
    auto r = co_await inner_->read(out);
    if (r) flip(out.first(*r));
    co_return r;
  }
  Task<Result<>> read_buffer(base::Buffer& buf) override {
    const std::size_t before = buf.len();
    auto r = co_await inner_->read_buffer(buf);
    if (r) flip(buf.data().subspan(before));
    co_return r;
  }
  Task<Result<std::size_t>> write(base::ConstByteSpan in) override {
    base::Buffer copy = base::Buffer::with_size(in.size());
    (void)copy.write(in);
    flip(copy.data());
    co_return co_await inner_->write(copy.data());
  }
  Task<Result<>> write_buffer(base::Buffer buf) override {
    flip(buf.data());
    return inner_->write_buffer(std::move(buf));
  }

 private:
  static void flip(base::ByteSpan bytes) {
    for (std::uint8_t& b : bytes) b ^= kKey;
  }
};

class CountingObserver final : public TrafficObserver {
 public:
  void uploaded(std::uint64_t n) override { up += n; }
  void downloaded(std::uint64_t n) override { down += n; }
  std::atomic<std::uint64_t> up{0};
  std::atomic<std::uint64_t> down{0};
};

struct LayerCase {
  const char* name;
  bool transforming;  // relay_b and the server each wrapped in an XorConn
};

void PrintTo(const LayerCase& c, std::ostream* os) { *os << c.name; }

class RelayTcpLayers : public RelayTcp, public ::testing::WithParamInterface<LayerCase> {};

// Through a byte-transforming layer on the outbound side the relay copies
// through the layer (the server, decoding with the same layer, gets the
// client's bytes and the client gets the server's): a splice past it would
// hand the server undecoded bytes. Over bare sockets the relay splices.
// Either way the observer hears every byte the relay moved through `b`, as
// the layer sees them, and the direction from the socket waits on the
// socket itself (the frameless wait), not through what wraps it.
TEST_P(RelayTcpLayers, TransformingLayerIsCopiedThroughAndTheObserverCountsBothWays) {
  constexpr std::uint64_t kUp = 3 * 1024 * 1024 + 17;
  constexpr std::uint64_t kDown = 2 * 1024 * 1024 + 5;
  const LayerCase c = GetParam();
  Path p = open_path();
  Probe a(*p.relay_a, false);
  XorConn relay_layer(*p.relay_b);
  XorConn server_layer(*p.server);
  io::StreamConn& b = c.transforming ? static_cast<io::StreamConn&>(relay_layer) : *p.relay_b;
  io::StreamConn& server = c.transforming ? static_cast<io::StreamConn&>(server_layer) : *p.server;
  EXPECT_EQ(relay_layer.kernel_stream(), nullptr);
  CountingObserver observer;
  auto [relayed, sent_up, got_up, sent_down, got_down] = t_.run(
      [&]() -> Task<std::tuple<RelayResults, Result<>, Result<std::uint64_t>, Result<>, Result<std::uint64_t>>> {
        co_return co_await (relay_streams(a, b, &observer) && send_pattern(*p.client, kUp, 1) &&
                            receive_pattern(server, 1) && send_pattern(server, kDown, 2) &&
                            receive_pattern(*p.client, 2));
      }(),
      std::chrono::seconds(120));
  EXPECT_TRUE(relayed.a_to_b.has_value()) << relayed.a_to_b.error().message();
  EXPECT_TRUE(relayed.b_to_a.has_value()) << relayed.b_to_a.error().message();
  EXPECT_TRUE(sent_up.has_value());
  EXPECT_TRUE(sent_down.has_value());
  EXPECT_EQ(describe(got_up), std::to_string(kUp));
  EXPECT_EQ(describe(got_down), std::to_string(kDown));
  EXPECT_EQ(observer.up.load(), kUp);
  EXPECT_EQ(observer.down.load(), kDown);
  EXPECT_EQ(a.waits.load(), 0);
  if (c.transforming) {
    EXPECT_GT(a.chunk_calls.load(), 0);
  } else {
    EXPECT_EQ(a.chunk_calls.load(), 0) << "bytes went through buffers instead of splice";
  }
}

INSTANTIATE_TEST_SUITE_P(Layers, RelayTcpLayers,
                         ::testing::Values(LayerCase{"bare_sockets", false}, LayerCase{"transforming", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The far ends of a relayed path as plain blocking sockets, for a sender
// and a reader on threads of their own that shape the segments themselves.
struct RawPath {
  net::UniqueFd client, server;
  std::unique_ptr<net::RuntimeTcpConn> relay_a, relay_b;
};

// One connected pair: the far end, which dials, as a blocking descriptor;
// the relay's end as a connection. A `receive_buffer` set on the far end
// before it connects keeps its window small.
std::pair<net::UniqueFd, std::unique_ptr<net::RuntimeTcpConn>> raw_pair(asio::io_context& ioc, Tcp::acceptor& acceptor,
                                                                        int receive_buffer = 0) {
  Tcp::socket dialled(ioc);
  dialled.open(Tcp::v4());
  if (receive_buffer > 0) dialled.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
  dialled.connect(acceptor.local_endpoint());
  Tcp::socket accepted = acceptor.accept();
  net::UniqueFd fd(dialled.release());
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {std::move(fd), net::RuntimeTcpConn::create(std::move(accepted), false)};
}

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Sends `count` pattern segments of `size` bytes, then ends the stream.
// With `own_pages` each segment is written to a pipe and spliced from there
// into the socket, so that each sits in a page of its own, as segments
// received from a network card or sent by a splicing peer do; otherwise
// plain writes, which the kernel packs together.
// `warm_up` bytes of the pattern in one write first, then `count`
// segments of `size` bytes, then the end of the stream.
void send_segments(int fd, std::size_t size, std::size_t count, bool own_pages, std::size_t warm_up = 0) {
  int pipe_fds[2] = {-1, -1};
  if (own_pages && ::pipe(pipe_fds) != 0) return;
  std::uint64_t position = 0;
  std::vector<std::uint8_t> first(warm_up);
  for (std::uint8_t& b : first) b = testing::pattern_byte(position++, 3);
  if (!write_all(fd, first.data(), first.size())) return;
  std::vector<std::uint8_t> segment(size);
  for (std::size_t i = 0; i < count; ++i) {
    for (std::uint8_t& b : segment) b = testing::pattern_byte(position++, 3);
    if (!own_pages) {
      if (!write_all(fd, segment.data(), size)) break;
      continue;
    }
    if (!write_all(pipe_fds[1], segment.data(), size)) break;
    std::size_t left = size;
    while (left > 0) {
      const ssize_t n = ::splice(pipe_fds[0], nullptr, fd, nullptr, left, SPLICE_F_MOVE);
      if (n <= 0) break;
      left -= static_cast<std::size_t>(n);
    }
    if (left > 0) break;
  }
  if (own_pages) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
  }
  ::shutdown(fd, SHUT_WR);
}

struct Received {
  std::uint64_t bytes = 0;  // in order and matching the pattern
  bool ended = false;       // the end of the stream came after them
  bool intact = true;       // no byte differed
};

// Reads `first` bytes, sleeps for `pause`, then reads until the end of the
// stream or until `limit` has passed since the pause.
Received receive_after_pause(int fd, std::chrono::milliseconds pause, std::chrono::milliseconds limit,
                             std::size_t first = 0) {
  Received got;
  std::vector<std::uint8_t> buf(65536);
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (got.bytes == first) {
      std::this_thread::sleep_for(pause);
      until = std::chrono::steady_clock::now() + limit;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return got;
    const std::size_t most = got.bytes < first ? std::min<std::size_t>(buf.size(), first - got.bytes) : buf.size();
    const ssize_t n = ::read(fd, buf.data(), most);
    if (n == 0) {
      got.ended = true;
      return got;
    }
    if (n < 0) return got;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[static_cast<std::size_t>(i)] != testing::pattern_byte(got.bytes, 3)) got.intact = false;
      ++got.bytes;
    }
  }
}

// A relay between a raw path's two relay connections (`a` may wrap the
// first), running on the test's runtime.
class RunningRelay {
 public:
  RunningRelay(rt::NativeRuntime& runtime, io::StreamConn& a, io::StreamConn& b)
      : handle_(runtime.spawn(run(&a, &b, &results_))) {}
  // Ends the reply direction from the server, so that the relay completes,
  // and waits for it: aborted when it does not end by itself in 10 s.
  // Whether it did. The relay's first connection is closed afterwards:
  // unread bytes make that a reset, which frees a sender still blocked.
  bool finish(RawPath& p) {
    ::shutdown(p.server.get(), SHUT_WR);
    const bool ended = wait();
    if (!ended) {
      handle_.abort();
      wait();
    }
    p.relay_a.reset();
    return ended;
  }
  const std::optional<RelayResults>& results() const { return results_; }

 private:
  static Task<> run(io::StreamConn* a, io::StreamConn* b, std::optional<RelayResults>* out) {
    *out = co_await relay_streams(*a, *b);
  }
  bool wait() {
    for (int i = 0; i < 1000 && !handle_.finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return handle_.finished();
  }

  std::optional<RelayResults> results_;
  io::TaskHandle handle_;
};

// Bytes the socket holds that TCP has not sent yet; nullopt where the
// system cannot tell.
std::optional<int> unsent_bytes(int fd) {
  int unsent = 0;
  if (::ioctl(fd, SIOCOUTQNSD, &unsent) != 0) return std::nullopt;
  return unsent;
}

enum class Mover { Splice, Buffers, NoPipes };

struct SegmentCase {
  std::size_t size;
  bool own_pages;  // needs a pipe of the sender's own, so never with NoPipes
  Mover mover;
};

void PrintTo(const SegmentCase& c, std::ostream* os) {
  static constexpr const char* kMovers[] = {"_splice", "_buffers", "_no_pipes"};
  *os << c.size << (c.own_pages ? "_own_pages" : "_writes") << kMovers[static_cast<int>(c.mover)];
}

class RelayTcpSegments : public RelayTcp, public ::testing::WithParamInterface<SegmentCase> {};

// Small segments, each in a page of its own, fill a splice pipe by its
// slots long before its bytes: a reader that lags then leaves the relay
// with a pipe that takes nothing more while the source still holds bytes.
// Whatever the segments and the reader's pace, every byte and then the end
// of the stream arrive. The reader's window is small and the relay's send
// buffer towards it is sized to the segments (two sizes), so that the pipe
// is full by its slots when the reader comes back. What a direction copies
// before it splices goes first, read before the pause.
TEST_P(RelayTcpSegments, EveryByteAndTheEndArriveAfterTheReaderPauses) {
  constexpr std::size_t kSegments = 3000;
  constexpr int kReaderWindow = 16384;
  const SegmentCase c = GetParam();
  for (int per_segment : {640, 1024}) {
    SCOPED_TRACE("send buffer of " + std::to_string(per_segment) + " bytes per segment byte");
    RawPath p;
    std::tie(p.client, p.relay_a) = raw_pair(t_.context(), acceptor_);
    std::tie(p.server, p.relay_b) = raw_pair(t_.context(), acceptor_, kReaderWindow);
    const int send_buffer = static_cast<int>(c.size) * per_segment;
    ::setsockopt(p.relay_b->native_handle(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    Probe a(*p.relay_a, c.mover == Mover::Buffers);
    std::optional<NoNewDescriptors> no_pipes;
    if (c.mover == Mover::NoPipes) no_pipes.emplace();
    RunningRelay relay(t_.runtime(), a, *p.relay_b);
    constexpr std::size_t kWarmUp = detail::kCopiedBeforeSplice;
    std::thread sender([&] { send_segments(p.client.get(), c.size, kSegments, c.own_pages, kWarmUp); });
    const Received got =
        receive_after_pause(p.server.get(), std::chrono::seconds(1), std::chrono::seconds(30), kWarmUp);
    const bool finished = relay.finish(p);
    sender.join();
    EXPECT_EQ(got.bytes, kWarmUp + kSegments * c.size);
    EXPECT_TRUE(got.intact);
    EXPECT_TRUE(got.ended);
    ASSERT_TRUE(finished);
    ASSERT_TRUE(relay.results().has_value());
    EXPECT_TRUE(relay.results()->a_to_b.has_value()) << relay.results()->a_to_b.error().message();
    EXPECT_TRUE(pipes_all_back());
  }
}

std::vector<SegmentCase> segment_cases() {
  std::vector<SegmentCase> cases;
  for (std::size_t size : {16, 100, 1448}) {
    for (bool own_pages : {true, false}) {
      for (Mover mover : {Mover::Splice, Mover::Buffers}) cases.push_back({size, own_pages, mover});
    }
    cases.push_back({size, false, Mover::NoPipes});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Shapes, RelayTcpSegments, ::testing::ValuesIn(segment_cases()), [](const auto& info) {
  std::ostringstream name;
  PrintTo(info.param, &name);
  return name.str();
});

// A reader that lags leaves the relay's socket towards it holding little
// beyond what TCP has sent, however large that socket's send buffer (as
// autotuning grows it): the backlog waits in the source, under TCP's
// window. Every byte and the end still arrive once the reader is back.
TEST_F(RelayTcp, ADestinationWhoseReaderLagsHoldsLittleUnsent) {
  constexpr int kSendBuffer = 4 << 20;
  constexpr std::size_t kSegment = 65536;
  constexpr std::size_t kSegments = 160;
  // The reserve plus the one segment a write may add past it, with room.
  constexpr int kMostUnsent = 256 * 1024;
  for (bool no_pipes : {false, true}) {
    SCOPED_TRACE(no_pipes ? "no pipes" : "splice");
    RawPath p;
    std::tie(p.client, p.relay_a) = raw_pair(t_.context(), acceptor_);
    std::tie(p.server, p.relay_b) = raw_pair(t_.context(), acceptor_);
    ::setsockopt(p.relay_b->native_handle(), SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
    if (!unsent_bytes(p.relay_b->native_handle())) GTEST_SKIP() << "no count of unsent bytes here";
    std::optional<NoNewDescriptors> no_new;
    if (no_pipes) no_new.emplace();
    RunningRelay relay(t_.runtime(), *p.relay_a, *p.relay_b);
    std::thread sender([&] { send_segments(p.client.get(), kSegment, kSegments, false); });
    int most = 0;
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      most = std::max(most, unsent_bytes(p.relay_b->native_handle()).value_or(0));
    }
    const Received got = receive_after_pause(p.server.get(), std::chrono::milliseconds(0), std::chrono::seconds(30));
    const bool finished = relay.finish(p);
    sender.join();
    EXPECT_LE(most, kMostUnsent);
    EXPECT_EQ(got.bytes, kSegments * kSegment);
    EXPECT_TRUE(got.intact);
    EXPECT_TRUE(got.ended);
    EXPECT_TRUE(finished);
  }
}

// The unsent reserve of a destination socket, as the kernel reports it.
int unsent_reserve(int fd) {
  int value = -1;
  socklen_t len = sizeof value;
  ::getsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, &len);
  return value;
}

// A direction turns busy, and its destination gets the unsent reserve, only
// once it has copied its first bytes: a short exchange leaves the socket as
// it was, and every byte arrives either way.
TEST_F(RelayTcp, ADirectionSplicesOnlyPastWhatItCopiesFirst) {
  constexpr std::size_t kFirst = detail::kCopiedBeforeSplice;
  const int untouched = [&] {
    RawPath p;
    std::tie(p.server, p.relay_b) = raw_pair(t_.context(), acceptor_);
    return unsent_reserve(p.relay_b->native_handle());
  }();
  struct Case {
    std::size_t bytes;
    bool busy;
  };
  for (const Case c : {Case{1000, false}, Case{kFirst - 1, false}, Case{kFirst, true}, Case{3 * kFirst + 7, true}}) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes");
    RawPath p;
    std::tie(p.client, p.relay_a) = raw_pair(t_.context(), acceptor_);
    std::tie(p.server, p.relay_b) = raw_pair(t_.context(), acceptor_);
    RunningRelay relay(t_.runtime(), *p.relay_a, *p.relay_b);
    std::vector<std::uint8_t> bytes(c.bytes);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = testing::pattern_byte(i, 3);
    ASSERT_TRUE(write_all(p.client.get(), bytes.data(), bytes.size()));
    std::vector<std::uint8_t> got(c.bytes);
    std::size_t have = 0;
    while (have < got.size()) {
      const ssize_t n = ::read(p.server.get(), got.data() + have, got.size() - have);
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(got, bytes);
    // The reserve follows the last write: a moment for it to come, and for a
    // wrong one to show.
    const int fd = p.relay_b->native_handle();
    for (int i = 0; i < 200 && unsent_reserve(fd) == untouched; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(c.busy ? 10 : 1));
    }
    EXPECT_EQ(unsent_reserve(fd) != untouched, c.busy);
    ::shutdown(p.client.get(), SHUT_WR);
    EXPECT_TRUE(relay.finish(p));
  }
}

// Quiet relayed connections hold no pipe and no buffer (half of them copy
// through buffers: no chunk read starts while they are quiet); after a burst
// of traffic every pipe goes back as soon as the bytes are out, and no
// chunk read waits with its buffer for bytes that are not there.
TEST_F(RelayTcp, IdleRelaysHoldNoPipeAndNoBuffer) {
  constexpr int kPaths = 32;
  std::vector<Path> paths;
  std::vector<std::unique_ptr<Probe>> probes;
  for (int i = 0; i < kPaths; ++i) {
    paths.push_back(open_path());
    probes.push_back(std::make_unique<Probe>(*paths.back().relay_a, i % 2 == 1));
  }
  std::vector<io::TaskHandle> relays;
  for (int i = 0; i < kPaths; ++i) {
    // Both connections travel as parameters: a capture would die with the lambda.
    relays.push_back(t_.runtime().spawn([](io::StreamConn* a, io::StreamConn* b) -> Task<> {
      (void)co_await relay_streams(*a, *b);
    }(probes[i].get(), paths[i].relay_b.get())));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(pipes_leased(), 0u);
  for (const auto& probe : probes) EXPECT_EQ(probe->chunk_calls.load(), 0);
  // One exchange per path, then quiet again.
  for (Path& p : paths) {
    Result<std::uint64_t> got = t_.run([&]() -> Task<Result<std::uint64_t>> {
      static constexpr std::uint8_t kByte[] = {42};
      (void)co_await p.client->write(kByte);
      std::uint8_t in[1];
      co_return co_await p.server->read(in);
    }());
    ASSERT_EQ(describe(got), "1");
  }
  EXPECT_TRUE(pipes_all_back());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (const auto& probe : probes) EXPECT_EQ(probe->reads_pending.load(), 0);
  for (auto& r : relays) r.abort();
  for (auto& r : relays) {
    for (int i = 0; i < 500 && !r.finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(r.finished());
  }
}

// A source that first replays bytes read ahead of the relay (as after
// sniffing) is copied through a buffer while it has them and spliced once
// they are gone, in both directions, with no byte lost or repeated.
TEST_F(RelayTcp, ReplayedBytesFirstThenSplice) {
  constexpr std::uint64_t kSize = 2 * 1024 * 1024 + 77;
  Path p = open_path();
  auto probe = std::make_shared<Probe>(*p.relay_a, false);
  auto [relayed, sent_up, server_did, to_client] =
      t_.run([&]() -> Task<std::tuple<RelayResults, Result<>, std::tuple<Result<std::uint64_t>, Result<>>,
                                      Result<std::uint64_t>>> {
        auto read_ahead_then_relay = [&]() -> Task<RelayResults> {
          base::Buffer ahead = base::Buffer::with_size(1000);
          (void)co_await p.relay_a->read_buffer(ahead);
          io::PrefixedConn cached(std::make_unique<io::SharedConn>(probe),
                                  base::Bytes(ahead.data().begin(), ahead.data().end()));
          co_return co_await relay_streams(cached, *p.relay_b);
        };
        auto server_side = [&]() -> Task<std::tuple<Result<std::uint64_t>, Result<>>> {
          Result<std::uint64_t> got = co_await receive_pattern(*p.server, 1);
          co_return std::tuple{std::move(got), co_await send_pattern(*p.server, kSize, 2)};
        };
        co_return co_await (read_ahead_then_relay() && send_pattern(*p.client, kSize, 1) && server_side() &&
                            receive_pattern(*p.client, 2));
      }());
  EXPECT_TRUE(relayed.a_to_b.has_value());
  EXPECT_TRUE(relayed.b_to_a.has_value());
  EXPECT_EQ(describe(std::get<0>(server_did)), std::to_string(kSize));
  EXPECT_EQ(describe(to_client), std::to_string(kSize));
  EXPECT_EQ(probe->chunk_calls.load(), 0) << "the socket beneath was read or written through buffers";
}

// A connection whose first owner waited on it from another worker (a
// handshake served there) wakes the relay's worker once the relay has it:
// the bytes keep moving while the first owner's worker is stuck.
TEST_F(RelayTcp, RelayTakesTheWakeUpsOverFromAnEarlierOwnersWorker) {
  constexpr std::uint64_t kSize = 1024 * 1024 + 5;
  Path p = open_path();
  auto on = [&](std::size_t worker, auto task) {
    return asio::co_spawn(t_.runtime().context(worker), std::move(task), asio::use_future);
  };
  // The handshake: a wait on worker 0 that only the client's byte ends.
  auto handshake = on(0, [](Path& p) -> Task<std::string> {
    auto greet_later = [&p]() -> Task<> {
      co_await pause(std::chrono::milliseconds(20));
      static constexpr std::uint8_t kGreeting[] = {5};
      (void)co_await p.client->write(kGreeting);
    };
    co_await (p.relay_a->wait_readable() && greet_later());
    std::uint8_t in[8];
    Result<std::size_t> n = co_await p.relay_a->read(in);
    co_return describe(n);
  }(p));
  ASSERT_EQ(handshake.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(handshake.get(), "1");
  std::promise<void> unblock;
  auto stuck = on(0, [](std::shared_future<void> until) -> Task<> {
    until.wait();
    co_return;
  }(unblock.get_future().share()));
  auto relayed = on(1, [](Path& p) -> Task<std::tuple<Result<std::uint64_t>, Result<>>> {
    auto relay = [&p]() -> Task<> { (void)co_await relay_streams(*p.relay_a, *p.relay_b); };
    auto served = [&p]() -> Task<Result<std::uint64_t>> {
      Result<std::uint64_t> got = co_await receive_pattern(*p.server, 3);
      (void)co_await p.server->as_close_write()->close_write();
      co_return got;
    };
    co_return co_await (relay() && served() && send_pattern(*p.client, kSize, 3));
  }(p));
  const bool done = relayed.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  unblock.set_value();
  stuck.get();
  relayed.wait_for(std::chrono::seconds(10));  // the path must outlive the task
  ASSERT_TRUE(done) << "the relay waited on the stuck worker's wake-ups";
  auto [got, ok] = relayed.get();
  EXPECT_TRUE(ok.has_value());
  EXPECT_EQ(describe(got), std::to_string(kSize));
}

// close() from outside while the relay waits ends both directions with
// Closed; closing one side closes the other.
TEST_F(RelayTcp, CloseFromOutsideEndsTheRelay) {
  on_both_paths([&](Path& p, Probe& a) {
    auto closer = [&]() -> Task<> {
      co_await pause(std::chrono::milliseconds(50));
      (void)p.relay_b->close();
    };
    RelayResults relayed =
        t_.run([&]() -> Task<RelayResults> { co_return co_await (relay_streams(a, *p.relay_b) && closer()); }());
    ASSERT_FALSE(relayed.b_to_a.has_value());
    EXPECT_TRUE(relayed.b_to_a.error().is(BaseError::Kind::Closed));
    ASSERT_FALSE(relayed.a_to_b.has_value());
    EXPECT_TRUE(relayed.a_to_b.error().is(BaseError::Kind::Closed));
  });
}

// A close from outside (as the tracker closes a connection) while bytes
// keep coming: a direction that finds data whenever it looks, and so never
// waits on the closed connection, still sees the close and ends, whether
// the other direction is busy too or has ended already.
TEST_F(RelayTcp, CloseFromOutsideEndsDirectionsThatKeepFindingData) {
  for (bool reply_ended : {false, true}) {
    SCOPED_TRACE(reply_ended ? "reply direction ended" : "both directions busy");
    on_both_paths([&](Path& p, Probe& a) {
      // A trickle: the reader never fills up, so nothing waits to write.
      auto endless_writer = [](io::StreamConn& conn) -> Task<> {
        for (;;) {
          base::Buffer chunk = base::Buffer::with_size(1000);
          chunk.extend(chunk.free_len());
          if (!co_await conn.write_buffer(std::move(chunk))) co_return;
          co_await pause(std::chrono::milliseconds(5));
        }
      };
      auto endless_reader = [](io::StreamConn& conn) -> Task<> {
        for (;;) {
          base::Buffer chunk = base::Buffer::with_size(65536);
          if (!co_await conn.read_buffer(chunk)) co_return;
        }
      };
      auto server_side = [&]() -> Task<> {
        if (reply_ended) {
          (void)co_await p.server->as_close_write()->close_write();
          co_await endless_reader(*p.server);
        } else {
          co_await (endless_reader(*p.server) && endless_writer(*p.server));
        }
      };
      auto client_side = [&]() -> Task<> {
        if (reply_ended) {
          co_await endless_writer(*p.client);
        } else {
          co_await (endless_writer(*p.client) && endless_reader(*p.client));
        }
      };
      auto closer = [&]() -> Task<> {
        co_await pause(std::chrono::milliseconds(300));
        (void)p.relay_b->close();
      };
      // The far ends stop once the relay is over.
      auto relay_then_stop = [&]() -> Task<RelayResults> {
        RelayResults r = co_await (relay_streams(a, *p.relay_b) && closer());
        (void)p.client->close();
        (void)p.server->close();
        co_return r;
      };
      RelayResults relayed = t_.run(
          [&]() -> Task<RelayResults> { co_return co_await (relay_then_stop() && client_side() && server_side()); }(),
          std::chrono::seconds(60));
      ASSERT_FALSE(relayed.a_to_b.has_value());
      EXPECT_TRUE(relayed.a_to_b.error().is(BaseError::Kind::Closed)) << relayed.a_to_b.error().message();
      EXPECT_EQ(relayed.b_to_a.has_value(), reply_ended);
      EXPECT_TRUE(pipes_all_back());
    });
  }
}

// Aborting a relay whose one direction has already ended (the client's
// half-close went on to the server) while the other still waits: the abort
// reaches the direction still running and the relay ends, on both paths.
TEST_F(RelayTcp, AbortAfterOneDirectionEndedEndsTheOther) {
  for (bool client_side_ends : {true, false}) {
    SCOPED_TRACE(client_side_ends ? "a_to_b ended" : "b_to_a ended");
    Path p = open_path();
    io::TaskHandle relay = t_.runtime().spawn([](io::StreamConn* a, io::StreamConn* b) -> Task<> {
      (void)co_await relay_streams(*a, *b);
    }(p.relay_a.get(), p.relay_b.get()));
    half_close(client_side_ends ? *p.client : *p.server, client_side_ends ? *p.server : *p.client);
    if (HasFatalFailure()) return;
    EXPECT_FALSE(relay.finished());
    relay.abort();
    for (int i = 0; i < 500 && !relay.finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(relay.finished());
  }
}

// One side half-closes and the other direction goes quiet: the relay closes
// both sides once that direction has waited for the idle limit, counted
// from its last byte, and not while a trickle keeps it moving.
TEST_F(RelayTcp, HalfClosedRelayEndsAfterItsIdleLimitUnlessBytesMove) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kLimit = std::chrono::milliseconds(800);
  struct Case {
    const char* name;
    bool client_ends;  // else the server half-closes first
    int trickle;       // bytes sent one each 100 ms before the quiet
  };
  const Case cases[] = {
      {"client ends, server silent", true, 0},
      {"server ends, client silent", false, 0},
      {"client ends, server trickles", true, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    on_both_paths([&](Path& p, Probe& a) {
      io::StreamConn& ender = c.client_ends ? *p.client : *p.server;
      io::StreamConn& talker = c.client_ends ? *p.server : *p.client;
      io::StreamConn& listener = c.client_ends ? *p.client : *p.server;
      Clock::time_point last_sent;
      Clock::time_point relay_ended;
      std::size_t heard = 0;
      auto relay = [&]() -> Task<RelayResults> {
        RelayResults r = co_await relay_streams(a, *p.relay_b, nullptr, kLimit);
        relay_ended = Clock::now();
        // The relay's own connections keep their descriptors until dropped:
        // the far ends stop here.
        (void)p.client->close();
        (void)p.server->close();
        co_return r;
      };
      auto talk = [&]() -> Task<> {
        (void)co_await ender.as_close_write()->close_write();
        last_sent = Clock::now();
        for (int i = 0; i < c.trickle; ++i) {
          co_await pause(std::chrono::milliseconds(100));
          const std::uint8_t byte[1] = {'x'};
          if (!co_await talker.write(byte)) co_return;
          last_sent = Clock::now();
        }
      };
      auto listen = [&]() -> Task<> {
        for (;;) {
          std::uint8_t in[64];
          auto n = co_await listener.read(in);
          if (!n || *n == 0) co_return;
          heard += *n;
        }
      };
      RelayResults relayed =
          t_.run([&]() -> Task<RelayResults> { co_return co_await (relay() && talk() && listen()); }(),
                 std::chrono::seconds(60));
      EXPECT_EQ(heard, static_cast<std::size_t>(c.trickle));
      EXPECT_GE(relay_ended - last_sent, kLimit);
      const Result<>& ended = c.client_ends ? relayed.a_to_b : relayed.b_to_a;
      const Result<>& quiet = c.client_ends ? relayed.b_to_a : relayed.a_to_b;
      EXPECT_TRUE(ended.has_value());
      ASSERT_FALSE(quiet.has_value());
      EXPECT_TRUE(quiet.error().is(BaseError::Kind::Timeout)) << quiet.error().message();
    });
  }
}

// Where a relay started on its own ends up.
struct RelayEnd {
  std::atomic<bool> done{false};
  RelayResults results;
  std::chrono::steady_clock::time_point at;
};

Task<> relay_into(io::StreamConn* a, io::StreamConn* b, io::Duration limit, RelayEnd* end) {
  end->results = co_await relay_streams(*a, *b, nullptr, limit);
  end->at = std::chrono::steady_clock::now();
  end->done = true;
}

bool wait_until(const std::atomic<bool>& flag, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!flag.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return flag.load();
}

bool wait_until_finished(const io::TaskHandle& task) {
  for (int i = 0; i < 1000 && !task.finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return task.finished();
}

// Half-closed relays on one worker, in every state a relay leaves its
// worker's sweep in: cut at its limit, aborted, ended by its other
// direction, or still running with the default limit (so that the sweep
// first runs with that limit's long period). Each goes its own way and the
// rest go on: a relay gone from the sweep leaves nothing in it.
TEST_F(RelayTcp, HalfClosedRelaysOnOneWorkerEachGoTheirOwnWay) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kLimit = std::chrono::milliseconds(800);
  enum class Then { Outlives, Aborted, OtherEnds, Cut };
  struct Case {
    const char* name;
    Then then;
    io::Duration limit;
  };
  const Case cases[] = {
      {"default limit, outlives the cut", Then::Outlives, kHalfClosedIdle},
      {"aborted while half-closed", Then::Aborted, kLimit},
      {"other direction ends", Then::OtherEnds, kLimit},
      {"cut at its limit", Then::Cut, kLimit},
  };
  constexpr std::size_t kCases = std::size(cases);
  const asio::any_io_executor worker = t_.runtime().context(1).get_executor();
  std::array<Path, kCases> paths;
  std::array<RelayEnd, kCases> ends;
  std::array<io::TaskHandle, kCases> relays;
  // A failed check leaves no relay behind on the paths it refers to.
  struct AbortLeftovers {
    std::array<io::TaskHandle, kCases>& relays;
    ~AbortLeftovers() {
      for (auto& r : relays) r.abort();
      for (auto& r : relays) wait_until_finished(r);
    }
  } abort_leftovers{relays};
  std::array<Clock::time_point, kCases> half_closed;
  for (std::size_t i = 0; i < kCases; ++i) {
    paths[i] = open_path();
    relays[i] = t_.runtime().spawn_on(
        worker, relay_into(paths[i].relay_a.get(), paths[i].relay_b.get(), cases[i].limit, &ends[i]));
    half_closed[i] = Clock::now();
    half_close(*paths[i].client, *paths[i].server);
  }
  // The relay lists itself right after passing the half-close on.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (std::size_t i = 0; i < kCases; ++i) {
    if (cases[i].then == Then::Aborted) relays[i].abort();
    if (cases[i].then == Then::OtherEnds) half_close(*paths[i].server, *paths[i].client);
  }
  const std::size_t cut = 3;
  ASSERT_TRUE(wait_until(ends[cut].done, std::chrono::seconds(10)));
  for (std::size_t i = 0; i < kCases; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    switch (c.then) {
      case Then::Cut: {
        EXPECT_TRUE(ends[i].results.a_to_b.has_value());
        ASSERT_FALSE(ends[i].results.b_to_a.has_value());
        EXPECT_TRUE(ends[i].results.b_to_a.error().is(BaseError::Kind::Timeout));
        const auto quiet = ends[i].at - half_closed[i];
        EXPECT_GE(quiet, kLimit);
        // Within a quarter more, and some slack: not the default limit's period.
        EXPECT_LT(quiet, kLimit + kLimit / 4 + std::chrono::seconds(1));
        break;
      }
      case Then::Aborted:
        EXPECT_TRUE(wait_until_finished(relays[i]));
        EXPECT_FALSE(ends[i].done.load());
        break;
      case Then::OtherEnds:
        ASSERT_TRUE(wait_until(ends[i].done, std::chrono::seconds(10)));
        EXPECT_TRUE(ends[i].results.a_to_b.has_value());
        EXPECT_TRUE(ends[i].results.b_to_a.has_value());
        break;
      case Then::Outlives:
        EXPECT_FALSE(ends[i].done.load());
        half_close(*paths[i].server, *paths[i].client);
        ASSERT_TRUE(wait_until(ends[i].done, std::chrono::seconds(10)));
        EXPECT_TRUE(ends[i].results.a_to_b.has_value());
        EXPECT_TRUE(ends[i].results.b_to_a.has_value());
        break;
    }
  }
}

// A relay on a strand over a context that several threads run (not a
// worker's own executor) is watched on that strand, and cut the same way.
TEST(RelayTcpOnAStrand, AHalfClosedRelayIsCutAtItsLimit) {
  constexpr auto kLimit = std::chrono::milliseconds(500);
  asio::io_context ioc;
  Tcp::acceptor acceptor(ioc, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Path p;
  std::tie(p.client, p.relay_a) = tcp_pair(ioc, acceptor);
  std::tie(p.relay_b, p.server) = tcp_pair(ioc, acceptor);
  RelayEnd end;
  // Stopped first, however the test ends: the relay then runs no more.
  struct Threads {
    explicit Threads(asio::io_context& context) : ioc(context) {}
    asio::io_context& ioc;
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    std::vector<std::thread> threads;
    ~Threads() {
      work.reset();
      ioc.stop();
      for (auto& t : threads) t.join();
    }
  } run{ioc};
  for (int i = 0; i < 3; ++i) run.threads.emplace_back([&ioc] { ioc.run(); });
  asio::co_spawn(asio::make_strand(ioc), relay_into(p.relay_a.get(), p.relay_b.get(), kLimit, &end), asio::detached);
  const auto half_closed = std::chrono::steady_clock::now();
  auto seen = asio::co_spawn(
      asio::make_strand(ioc),
      // The path travels as a parameter: a capture would die with the lambda.
      [](Path* p) -> Task<Result<std::size_t>> {
        (void)co_await p->server->as_close_write()->close_write();
        std::uint8_t in[1];
        co_return co_await p->client->read(in);
      }(&p),
      asio::use_future);
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(seen.get().has_value());
  ASSERT_TRUE(wait_until(end.done, std::chrono::seconds(10)));
  EXPECT_GE(end.at - half_closed, kLimit);
  EXPECT_TRUE(end.results.b_to_a.has_value());
  ASSERT_FALSE(end.results.a_to_b.has_value());
  EXPECT_TRUE(end.results.a_to_b.error().is(BaseError::Kind::Timeout));
}

// Relays still half-closed when their runtime goes (listed on the sweeps
// of its workers): they are dropped with it, and so are their connections.
TEST(RelayTcpShutdown, RelaysHalfClosedWhenTheRuntimeGoesDropTheirConnections) {
  struct Ends final : RelayEnds {
    std::unique_ptr<net::RuntimeTcpConn> a_, b_;
    io::StreamConn& a() override { return *a_; }
    io::StreamConn& b() override { return *b_; }
  };
  constexpr int kRelays = 4;
  // The far ends are plain blocking sockets of a context nobody runs: they
  // outlive the runtime.
  asio::io_context plain;
  Tcp::acceptor acceptor(plain, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::vector<Tcp::socket> clients, servers;
  {
    vexa::testing::TestRuntime t(2);
    for (int i = 0; i < kRelays; ++i) {
      auto ends = std::make_unique<Ends>();
      for (auto [far, near] : {std::pair{&clients, &ends->a_}, std::pair{&servers, &ends->b_}}) {
        far->emplace_back(plain);
        far->back().connect(acceptor.local_endpoint());
        Tcp::socket accepted(t.context());
        acceptor.accept(accepted);
        *near = net::RuntimeTcpConn::create(std::move(accepted), false);
      }
      t.runtime().spawn_detached(
          relay_opened([](RelayEndsPtr e) -> Task<RelayEndsPtr> { co_return e; }(std::move(ends))));
      clients.back().shutdown(Tcp::socket::shutdown_send);
      char byte;
      boost::system::error_code ec;
      servers.back().read_some(asio::buffer(&byte, 1), ec);
      ASSERT_EQ(ec, asio::error::eof);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (auto* far : {&clients, &servers}) {
    for (Tcp::socket& s : *far) {
      char byte;
      boost::system::error_code ec;
      s.read_some(asio::buffer(&byte, 1), ec);
      EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    }
  }
}

// A short request and a short answer, as most connections are: the answer
// and the server's end reach the client whether they come together (one
// read of the relay finds both) or apart (the end comes after the relay
// forwarded the answer and went back to waiting).
TEST_F(RelayTcp, AShortAnswerAndTheEndArriveTogetherOrApart) {
  auto text = [](std::string_view s) {
    return base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  auto read_some = [](io::StreamConn& c) -> Task<std::string> {
    std::string out(64, '\0');
    auto n = co_await (c.read({reinterpret_cast<std::uint8_t*>(out.data()), out.size()}) || pause(std::chrono::seconds(10)));
    if (n.index() != 0) co_return "(nothing in 10 s)";
    if (!std::get<0>(n)) co_return "(" + std::get<0>(n).error().message() + ")";
    out.resize(*std::get<0>(n));
    co_return out;
  };
  for (const bool together : {true, false}) {
    SCOPED_TRACE(together ? "together" : "apart");
    on_both_paths([&](Path& p, Probe& a) {
      auto exchange = [&]() -> Task<> {
        EXPECT_TRUE(co_await p.client->write(text("HEAD")));
        EXPECT_EQ(co_await read_some(*p.server), "HEAD");
        EXPECT_TRUE(co_await p.server->write(text("answer")));
        if (together) EXPECT_TRUE(co_await p.server->as_close_write()->close_write());
        EXPECT_EQ(co_await read_some(*p.client), "answer");
        if (!together) {
          co_await pause(std::chrono::milliseconds(100));
          EXPECT_TRUE(co_await p.server->as_close_write()->close_write());
        }
        EXPECT_EQ(co_await read_some(*p.client), "(EOF)");
        EXPECT_TRUE(co_await p.client->as_close_write()->close_write());
        EXPECT_EQ(co_await read_some(*p.server), "(EOF)");
      };
      RelayResults relayed = t_.run(
          [&]() -> Task<RelayResults> { co_return co_await (relay_streams(a, *p.relay_b) && exchange()); }(),
          std::chrono::seconds(60));
      EXPECT_TRUE(relayed.a_to_b.has_value());
      EXPECT_TRUE(relayed.b_to_a.has_value());
    });
  }
}

// A server that resets its connection mid-transfer: the client-to-server
// direction fails, the client's connection is closed, and the relay ends
// without waiting for the client to finish.
TEST_F(RelayTcp, PeerResetEndsTheRelayWithAnError) {
  on_both_paths([&](Path& p, Probe& a) {
    auto reset_server = [&]() -> Task<> {
      std::uint8_t some[1024];
      (void)co_await p.server->read(some);
      const linger abort_on_close{1, 0};
      ::setsockopt(p.server->native_handle(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
      p.server.reset();
    };
    auto endless_client = [&]() -> Task<> {
      for (;;) {
        base::Buffer chunk = base::Buffer::with_size(16384);
        chunk.extend(chunk.free_len());
        if (!co_await p.client->write_buffer(std::move(chunk))) co_return;
      }
    };
    // The client writes until its connection is closed once the relay is over.
    auto relay_then_close_client = [&]() -> Task<RelayResults> {
      RelayResults r = co_await (relay_streams(a, *p.relay_b) && reset_server());
      (void)p.client->close();
      co_return r;
    };
    RelayResults relayed =
        t_.run([&]() -> Task<RelayResults> { co_return co_await (relay_then_close_client() && endless_client()); }(),
               std::chrono::seconds(60));
    ASSERT_FALSE(relayed.a_to_b.has_value());
    EXPECT_TRUE(relayed.a_to_b.error().is(BaseError::Kind::Closed)) << relayed.a_to_b.error().message();
    EXPECT_TRUE(pipes_all_back());
  });
}

}  // namespace
}  // namespace vexa::relay

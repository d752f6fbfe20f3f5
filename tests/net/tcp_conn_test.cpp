#include "net/tcp_conn.hpp"

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <array>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "io/parked_readable.hpp"
#include "net/net_test_support.hpp"
#include "support/test_runtime.hpp"

namespace vexa::net {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using base::Buffer;
using Kind = BaseError::Kind;
using test::byte_view;
using test::connect_pair;
using test::error_kind;
using test::must;
using test::settle;
using test::TcpPair;
using test::text_of;
using vexa::testing::TestRuntime;

io::Task<std::string> read_text(io::StreamConn& conn, std::size_t n) {
  std::string out(n, '\0');
  const std::size_t got = must(co_await conn.read({reinterpret_cast<std::uint8_t*>(out.data()), n}));
  out.resize(got);
  co_return out;
}

// Small kernel buffers on the way from the dialled side to the accepted one,
// so that writes fill them quickly.
void shrink_buffers(TcpPair& pair) {
  test::set_int_option(test::fd_of(*pair.dialled), SOL_SOCKET, SO_SNDBUF, 4096);
  test::set_int_option(test::fd_of(*pair.accepted), SOL_SOCKET, SO_RCVBUF, 4096);
}

// Writes until the kernel refuses more, so that the next write has to wait.
io::Task<> fill_send_buffer(TcpPair& pair) {
  shrink_buffers(pair);
  std::vector<std::uint8_t> chunk(1 << 16);
  must(pair.dialled->set_write_deadline(50ms));
  while (co_await pair.dialled->write(chunk)) {
  }
  must(pair.dialled->set_write_deadline(std::nullopt));
}

TEST(RuntimeTcpConn, MovesBytesAndReportsItsSocket) {
  TestRuntime t;
  t.run([]() -> io::Task<> {
    TcpPair p = co_await connect_pair();
    EXPECT_EQ(must(co_await p.dialled->write(byte_view("hello"))), 5u);
    EXPECT_EQ(co_await read_text(*p.accepted, 16), "hello");

    Buffer out = Buffer::with_size(64);
    must(out.write(byte_view("buffered")));
    must(co_await p.accepted->write_buffer(std::move(out)));
    must(co_await p.dialled->wait_readable());
    Buffer in = Buffer::with_size(64);
    must(in.write(byte_view(">")));
    must(co_await p.dialled->read_buffer(in));
    EXPECT_EQ(text_of(in.data()), ">buffered");

    EXPECT_EQ(p.dialled->local_addr(), p.accepted->remote_addr());
    EXPECT_EQ(p.dialled->remote_addr(), p.accepted->local_addr());
    EXPECT_EQ(p.dialled->local_addr()->ip.to_string(), "127.0.0.1");
    EXPECT_EQ(p.dialled->as_close_write(), p.dialled.get());
    must(co_await p.dialled->wait_writable());
    for (io::StreamConn* conn : {static_cast<io::StreamConn*>(p.dialled.get()), p.accepted.get()}) {
      const int fd = test::fd_of(*conn);
      EXPECT_EQ(test::int_option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
      EXPECT_TRUE(test::fd_cloexec(fd));
    }
  }());
}

// A connection accepted on `listen_on` whose client has reset it, and the
// address the client reached.
struct ResetByClient {
  io::StreamConnPtr accepted;
  SocketAddr reached;
};

io::Task<ResetByClient> accept_then_reset(std::string listen_on) {
  auto ex = co_await asio::this_coro::executor;
  auto listener = must(DefaultTcpListenFactory(ex).listen_tcp(test::addr(listen_on)));
  test::Tcp::socket client(ex);
  co_await client.async_connect(to_tcp(test::addr("127.0.0.1:" + std::to_string(listener->local_addr()->port))),
                                asio::use_awaitable);
  // Named: co_await temporaries.
  auto accepted = must(co_await listener->accept());
  ResetByClient out{std::move(accepted.first), from_endpoint(client.remote_endpoint())};
  client.set_option(asio::socket_base::linger(true, 0));
  client.close();
  co_return out;
}

// The local address is asked for on first use (here: accepted on a wildcard
// listener); asked only after the peer has reset the connection, it is still
// the connection's own.
TEST(RuntimeTcpConn, LocalAddressAskedAfterAResetIsStillTheConnections) {
  TestRuntime t;
  t.run([]() -> io::Task<> {
    const ResetByClient c = co_await accept_then_reset("0.0.0.0:0");
    std::uint8_t b[8];
    EXPECT_EQ(error_kind(co_await c.accepted->read(b)), Kind::Closed);
    EXPECT_EQ(c.accepted->local_addr(), c.reached);
  }());
}

// Once a read has learnt of the peer's reset, a half-close fails as the
// kernel's would (ENOTCONN) without a system call: here the descriptor's
// number is made to name another live socket, which must not be shut.
TEST(RuntimeTcpConn, CloseWriteAfterALearntResetFailsWithoutTheSystemCall) {
  TestRuntime t;
  t.run([]() -> io::Task<> {
    ResetByClient c = co_await accept_then_reset("127.0.0.1:0");
    io::StreamConnPtr accepted = std::move(c.accepted);
    std::uint8_t b[8];
    EXPECT_EQ(error_kind(co_await accepted->read(b)), Kind::Closed);

    int other[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other), 0);
    EXPECT_GE(::dup2(other[0], test::fd_of(*accepted)), 0);
    // ENOTCONN reads as a closed connection.
    EXPECT_EQ(error_kind(co_await accepted->as_close_write()->close_write()), Kind::Closed);
    // Still open for writing: no shutdown reached it.
    EXPECT_EQ(::recv(other[1], b, sizeof b, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
    ::close(other[0]);
    ::close(other[1]);
  }());
}

TEST(RuntimeTcpConn, EmptyReadsSucceedWithoutTheSocketUntilClosed) {
  TestRuntime t;
  t.run([]() -> io::Task<> {
    TcpPair p = co_await connect_pair();
    EXPECT_EQ(must(co_await p.dialled->read({})), 0u);
    Buffer full = Buffer::from_bytes({1, 2, 3});
    must(co_await p.dialled->read_buffer(full));
    EXPECT_EQ(full.len(), 3u);

    must(p.dialled->close());
    must(p.dialled->close());
    EXPECT_EQ(error_kind(co_await p.dialled->read({})), Kind::Closed);
    EXPECT_EQ(error_kind(co_await p.dialled->write(byte_view("x"))), Kind::Closed);
    EXPECT_EQ(error_kind(co_await p.dialled->as_close_write()->close_write()), Kind::Closed);
    EXPECT_EQ(error_kind(co_await p.dialled->wait_readable()), Kind::Closed);
  }());
}

TEST(RuntimeTcpConn, PeerFinishingIsEofNeverZero) {
  TestRuntime t;
  t.run([]() -> io::Task<> {
    TcpPair p = co_await connect_pair();
    must(co_await p.accepted->as_close_write()->close_write());
    std::uint8_t b[8];
    EXPECT_EQ(error_kind(co_await p.dialled->read(b)), Kind::Eof);
    Buffer buf = Buffer::with_size(8);
    EXPECT_EQ(error_kind(co_await p.dialled->read_buffer(buf)), Kind::Eof);
    EXPECT_EQ(buf.len(), 0u);
    // Only the write direction was shut: the other way still works.
    must(co_await p.dialled->write(byte_view("still")));
    EXPECT_EQ(co_await read_text(*p.accepted, 8), "still");
  }());
}

TEST(RuntimeTcpConn, CloseFromAnotherThreadEndsWaitingOperations) {
  TestRuntime t;
  t.run([]() -> io::Task<> {
    TcpPair p = co_await connect_pair();
    co_await fill_send_buffer(p);
    std::uint8_t b[8];
    Buffer out = Buffer::with_size(4096);
    out.extend(4096);
    auto [read, readable, written, closed] =
        co_await (p.dialled->read(b) && p.dialled->wait_readable() && p.dialled->write_buffer(std::move(out)) &&
                  test::close_from_another_thread(*p.dialled));
    EXPECT_EQ(error_kind(read), Kind::Closed);
    EXPECT_EQ(error_kind(readable), Kind::Closed);
    EXPECT_EQ(error_kind(written), Kind::Closed);
    // close() marks the connection only; the socket stays open until release.
    EXPECT_TRUE(test::fd_open(test::fd_of(*p.dialled)));
  }());
}

TEST(RuntimeTcpConn, PastReadDeadlineReturnsWaitingDataThenTimesOutAtOnce) {
  TestRuntime t;
  t.run([]() -> io::Task<> {
    TcpPair p = co_await connect_pair();
    must(co_await p.accepted->write(byte_view("ab")));
    must(co_await p.dialled->wait_readable());
    must(p.dialled->set_read_deadline(0ns));
    EXPECT_EQ(co_await read_text(*p.dialled, 8), "ab");
    std::uint8_t b[8];
    EXPECT_EQ(error_kind(co_await p.dialled->read(b)), Kind::Timeout);
    EXPECT_EQ(error_kind(co_await p.dialled->wait_readable()), Kind::Timeout);
    // A failed read does not close: clearing the deadline makes reads work.
    must(p.dialled->set_deadline(std::nullopt));
    must(co_await p.accepted->write(byte_view("c")));
    EXPECT_EQ(co_await read_text(*p.dialled, 8), "c");
  }());
}

TEST(RuntimeTcpConn, ReadDeadlineEndsAWaitForData) {
  TestRuntime t;
  t.run([]() -> io::Task<> {
    TcpPair p = co_await connect_pair();
    const auto start = std::chrono::steady_clock::now();
    must(p.dialled->set_deadline(100ms));
    std::uint8_t b[8];
    EXPECT_EQ(error_kind(co_await p.dialled->read(b)), Kind::Timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  }());
}

TEST(RuntimeTcpConn, DeadlineSetDuringAWaitAppliesToTheNextOperation) {
  TestRuntime t;
  t.run([]() -> io::Task<> {
    TcpPair p = co_await connect_pair();
    auto meddle = [&]() -> io::Task<> {
      co_await settle();
      must(p.dialled->set_read_deadline(0ns));
      co_await test::pause(50ms);
      must(co_await p.accepted->write(byte_view("x")));
    };
    const std::string got = co_await (read_text(*p.dialled, 8) && meddle());
    EXPECT_EQ(got, "x");
    std::uint8_t b[8];
    EXPECT_EQ(error_kind(co_await p.dialled->read(b)), Kind::Timeout);
  }());
}

TEST(RuntimeTcpConn, WriteReturnsWhatTheKernelTookAndWaitsUnderItsDeadline) {
  TestRuntime t;
  t.run([]() -> io::Task<> {
    TcpPair p = co_await connect_pair();
    shrink_buffers(p);
    std::vector<std::uint8_t> big(8 << 20);
    const std::size_t n = must(co_await p.dialled->write(big));
    EXPECT_GT(n, 0u);
    EXPECT_LT(n, big.size());
    co_await fill_send_buffer(p);
    must(p.dialled->set_write_deadline(50ms));
    EXPECT_EQ(error_kind(co_await p.dialled->write(big)), Kind::Timeout);
  }());
}

// A gathered write is one sendmsg over the parts: they arrive in order,
// empty ones skipped and a list longer than one call takes carried on by
// write_all_gathered; a call counts what the kernel took and waits under
// the write deadline like a write.
TEST(RuntimeTcpConn, GatheredWriteSendsThePartsInOrderAndWaitsLikeAWrite) {
  TestRuntime t;
  t.run([]() -> io::Task<> {
    TcpPair p = co_await connect_pair();
    std::vector<std::string> texts;
    for (int i = 0; i < 150; ++i) texts.push_back(std::to_string(i) + ",");
    std::vector<io::ConstByteSpan> parts;
    std::string whole;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      parts.push_back(byte_view(texts[i]));
      if (i % 7 == 0) parts.emplace_back();
      whole += texts[i];
    }
    must(co_await io::write_all_gathered(*p.dialled, parts));
    std::string got;
    while (got.size() < whole.size()) got += co_await read_text(*p.accepted, whole.size() - got.size());
    EXPECT_EQ(got, whole);

    shrink_buffers(p);
    const std::vector<std::uint8_t> big(8 << 20, 0x5a);
    const std::array<io::ConstByteSpan, 2> framed{byte_view("head"), big};
    const std::size_t n = must(co_await p.dialled->write_gathered(framed));
    EXPECT_GT(n, 4u);
    EXPECT_LT(n, 4 + big.size());
    co_await fill_send_buffer(p);
    must(p.dialled->set_write_deadline(50ms));
    EXPECT_EQ(error_kind(co_await p.dialled->write_gathered(framed)), Kind::Timeout);
    must(p.dialled->close());
    EXPECT_EQ(error_kind(co_await p.dialled->write_gathered(framed)), Kind::Closed);
  }());
}

TEST(RuntimeTcpConn, WriteAfterCloseWriteIsClosed) {
  TestRuntime t;
  t.run([]() -> io::Task<> {
    TcpPair p = co_await connect_pair();
    must(co_await p.dialled->write(byte_view("last")));
    must(co_await p.dialled->as_close_write()->close_write());
    EXPECT_EQ(co_await read_text(*p.accepted, 8), "last");
    std::uint8_t b[8];
    EXPECT_EQ(error_kind(co_await p.accepted->read(b)), Kind::Eof);
    EXPECT_EQ(error_kind(co_await p.dialled->write(byte_view("more"))), Kind::Closed);
  }());
}

// Every way out of write_buffer gives the buffer back to its pool class.
TEST(RuntimeTcpConn, WriteBufferReturnsItsBufferOnEveryPath) {
  TestRuntime t;
  t.run([]() -> io::Task<> {
    constexpr std::size_t kSize = 4096;
    const std::size_t cls = base::buf::class_index(kSize);
    TcpPair p = co_await connect_pair();
    TcpPair spare = co_await connect_pair();
    std::size_t depth = 0;
    auto take = [&] {
      Buffer b = Buffer::with_size(kSize);
      b.extend(kSize);
      depth = base::buf::class_depth(cls);
      return b;
    };
    auto returned = [&] { return base::buf::class_depth(cls) == depth + 1; };

    must(co_await p.dialled->write_buffer(take()));
    EXPECT_TRUE(returned()) << "success";

    { auto never_started = p.dialled->write_buffer(take()); }
    EXPECT_TRUE(returned()) << "dropped before it ran";

    co_await fill_send_buffer(p);
    auto outcome = co_await (p.dialled->write_buffer(take()) || test::pause(50ms));
    EXPECT_EQ(outcome.index(), 1u);
    EXPECT_TRUE(returned()) << "dropped while waiting";

    must(co_await spare.dialled->as_close_write()->close_write());
    EXPECT_EQ(error_kind(co_await spare.dialled->write_buffer(take())), Kind::Closed);
    EXPECT_TRUE(returned()) << "failed send";

    must(spare.dialled->close());
    EXPECT_EQ(error_kind(co_await spare.dialled->write_buffer(take())), Kind::Closed);
    EXPECT_TRUE(returned()) << "already closed";
  }());
}

TEST(RuntimeTcpConn, ConcurrentReadsAreServedInOrderBesideAWrite) {
  TestRuntime t;
  t.run([]() -> io::Task<> {
    TcpPair p = co_await connect_pair();
    // The reads queue on the read lock while the first waits for data; the
    // write goes through meanwhile and the peer answers it.
    auto answer = [&]() -> io::Task<bool> {
      co_await settle();
      must(co_await p.dialled->write(byte_view("go")));
      EXPECT_EQ(co_await read_text(*p.accepted, 2), "go");
      must(co_await p.accepted->write(byte_view("abc")));
      co_return true;
    };
    auto [a, b, c, answered] =
        co_await (read_text(*p.dialled, 1) && read_text(*p.dialled, 1) && read_text(*p.dialled, 1) && answer());
    EXPECT_EQ(a + b + c, "abc");
  }());
}

TEST(RuntimeTcpConn, AbortedReadRunsNoFurtherAndReleasesTheReadSide) {
  TestRuntime t;
  TcpPair p = t.run(connect_pair());
  std::atomic<bool> ran_on{false};
  io::TaskHandle reader = t.runtime().spawn([](TcpPair& p, std::atomic<bool>& ran_on) -> io::Task<> {
    std::uint8_t b[8];
    (void)co_await p.dialled->read(b);
    ran_on = true;
  }(p, ran_on));
  t.run(test::pause(50ms));
  reader.abort();
  EXPECT_TRUE(test::eventually([&] { return reader.finished(); }, 10s));
  EXPECT_FALSE(ran_on.load());
  t.run([](TcpPair& p) -> io::Task<> {
    must(co_await p.accepted->write(byte_view("z")));
    EXPECT_EQ(co_await read_text(*p.dialled, 8), "z");
  }(p));
}

// The parked wait (no frame of its own) ends as the coroutine wait does, for
// every way a wait can end; each case runs both on a fresh pair.
TEST(RuntimeTcpConn, ParkedWaitEndsAsTheCoroutineWaitDoes) {
  struct Case {
    const char* what;
    std::optional<Kind> expected;  // none: ready
    // Runs before the wait starts, and beside it.
    std::function<void(TcpPair&)> before;
    std::function<io::Task<>(TcpPair&)> beside;
  };
  auto nothing_beside = [](TcpPair&) -> io::Task<> { co_return; };
  const Case cases[] = {
      {"bytes arrive", std::nullopt, [](TcpPair&) {},
       [](TcpPair& p) -> io::Task<> {
         co_await test::pause(30ms);
         must(co_await p.accepted->write(byte_view("x")));
       }},
      {"bytes were there", std::nullopt, [](TcpPair& p) { ::send(test::fd_of(*p.accepted), "x", 1, 0); },
       nothing_beside},
      {"peer finishes", std::nullopt, [](TcpPair&) {},
       [](TcpPair& p) -> io::Task<> {
         co_await test::pause(30ms);
         must(co_await p.accepted->as_close_write()->close_write());
       }},
      {"closed from another thread", Kind::Closed, [](TcpPair&) {},
       [](TcpPair& p) -> io::Task<> { co_await test::close_from_another_thread(*p.dialled); }},
      {"closed before", Kind::Closed, [](TcpPair& p) { must(p.dialled->close()); }, nothing_beside},
      {"read deadline passes", Kind::Timeout, [](TcpPair& p) { must(p.dialled->set_read_deadline(50ms)); },
       nothing_beside},
      {"read deadline passed before", Kind::Timeout, [](TcpPair& p) { must(p.dialled->set_read_deadline(0ns)); },
       nothing_beside},
      {"write deadline passed", std::nullopt,
       [](TcpPair& p) {
         must(p.dialled->set_write_deadline(0ns));
         ::send(test::fd_of(*p.accepted), "x", 1, 0);
       },
       nothing_beside},
  };
  TestRuntime t;
  for (const auto& c : cases) {
    for (const bool parked : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (parked ? ", parked" : ", coroutine"));
      t.run([](const Case& c, bool parked) -> io::Task<> {
        TcpPair p = co_await connect_pair();
        c.before(p);
        auto wait = [&]() -> io::Task<Result<>> {
          if (!parked) co_return co_await p.dialled->wait_readable();
          // As the relay finds it: through the connection's kernel socket.
          io::KernelStream* kernel = p.dialled->kernel_stream();
          auto* stream = kernel ? kernel->parked_readable() : nullptr;
          EXPECT_NE(stream, nullptr);
          if (!stream) co_return base::fail(base::BaseError::closed());
          co_return co_await io::parked_readable(*stream);
        };
        Result<> r = co_await (wait() && c.beside(p));
        if (c.expected) {
          EXPECT_EQ(error_kind(r), *c.expected);
        } else {
          EXPECT_TRUE(r.has_value()) << r.error().message();
        }
      }(c, parked));
    }
  }
}

// A read that took everything there was, though less than it asked for,
// leaves no readiness behind: the next wait, of either kind, waits for the
// peer's next bytes (a relay direction takes its buffer once the wait ends).
// The end of the stream queued behind the bytes still ends the next wait
// and the next read at once.
TEST(RuntimeTcpConn, WaitAfterAReadThatTookEverythingWaitsForMore) {
  TestRuntime t;
  for (const bool parked : {false, true}) {
    SCOPED_TRACE(parked ? "parked" : "coroutine");
    t.run([](bool parked) -> io::Task<> {
      TcpPair p = co_await connect_pair();
      auto wait = [&]() -> io::Task<Result<>> {
        if (!parked) co_return co_await p.dialled->wait_readable();
        co_return co_await io::parked_readable(*dynamic_cast<io::ParkedReadable*>(p.dialled.get()));
      };
      must(co_await p.accepted->write(byte_view("ab")));
      must(co_await wait());
      EXPECT_EQ(co_await read_text(*p.dialled, 64), "ab");
      auto first = co_await (wait() || test::pause(300ms));
      EXPECT_EQ(first.index(), 1u) << "the wait ended with nothing to read";
      must(co_await p.accepted->write(byte_view("c")));
      must(co_await wait());
      EXPECT_EQ(co_await read_text(*p.dialled, 64), "c");
      must(co_await p.accepted->write(byte_view("de")));
      must(co_await p.accepted->as_close_write()->close_write());
      must(co_await wait());
      EXPECT_EQ(co_await read_text(*p.dialled, 64), "de");
      auto ended = co_await (wait() || test::pause(10s));
      EXPECT_EQ(ended.index(), 0u) << "the wait slept past the end";
      std::uint8_t b[8];
      auto last = co_await (p.dialled->read(b) || test::pause(10s));
      EXPECT_EQ(last.index(), 0u) << "the read slept past the end";
      if (last.index() == 0) {
        EXPECT_EQ(error_kind(std::get<0>(last)), Kind::Eof);
      }
    }(parked));
  }
}

// An aborted task ends a parked wait with Canceled and finds itself aborted;
// the socket then serves the next reader.
TEST(RuntimeTcpConn, AbortEndsAParkedWait) {
  TestRuntime t;
  TcpPair p = t.run(connect_pair());
  std::atomic<int> outcome{-1};
  std::atomic<bool> ran_on{false};
  io::TaskHandle waiter =
      t.runtime().spawn([](TcpPair& p, std::atomic<int>& outcome, std::atomic<bool>& ran_on) -> io::Task<> {
        Result<> r = co_await io::parked_readable(*dynamic_cast<io::ParkedReadable*>(p.dialled.get()));
        outcome = r ? 0 : static_cast<int>(r.error().kind());
        co_await io::throw_if_aborted();
        ran_on = true;
      }(p, outcome, ran_on));
  t.run(test::pause(50ms));
  waiter.abort();
  EXPECT_TRUE(test::eventually([&] { return waiter.finished(); }, 10s));
  EXPECT_EQ(outcome.load(), static_cast<int>(Kind::Canceled));
  EXPECT_FALSE(ran_on.load());
  t.run([](TcpPair& p) -> io::Task<> {
    must(co_await p.accepted->write(byte_view("z")));
    EXPECT_EQ(co_await read_text(*p.dialled, 8), "z");
  }(p));
}

// A connection made on one worker and served by a task on another gets its
// wake-ups through the serving task's worker from its first wait on: it keeps
// working while the worker it was made on is stuck. Each side of the pair is
// tried as the waiting one.
TEST(RuntimeTcpConn, FirstWaitMovesTheConnectionToTheWaitingTasksWorker) {
  for (const bool accepted_waits : {true, false}) {
    SCOPED_TRACE(accepted_waits ? "accepted side waits" : "dialled side waits");
    TestRuntime t(2);
    auto on = [&](std::size_t worker, auto task) {
      return asio::co_spawn(t.runtime().context(worker), std::move(task), asio::use_future);
    };
    TcpPair p = on(0, connect_pair()).get();
    std::promise<void> unblock;
    auto blocked = on(0, [](std::shared_future<void> until) -> io::Task<> {
      until.wait();
      co_return;
    }(unblock.get_future().share()));
    io::StreamConn& waiter = accepted_waits ? *p.accepted : *p.dialled;
    io::StreamConn& writer = accepted_waits ? *p.dialled : *p.accepted;
    auto served = on(1, [](io::StreamConn& waiter, io::StreamConn& writer) -> io::Task<std::string> {
      auto write_later = [&writer]() -> io::Task<> {
        co_await test::pause(50ms);
        must(co_await writer.write(byte_view("moved")));
      };
      co_return co_await (read_text(waiter, 16) && write_later());
    }(waiter, writer));
    const bool done = served.wait_for(10s) == std::future_status::ready;
    unblock.set_value();
    blocked.get();
    served.wait_for(10s);  // the pair must outlive the task
    ASSERT_TRUE(done);
    EXPECT_EQ(served.get(), "moved");
  }
}

// Release: an accepted connection closes at once; a dialled one drains for a
// bounded time unless the peer has finished, no drain permit is free, its
// user aborted it, or the releasing thread is outside the runtime. The accepted one closes at once
// also when it never waited, and so was never registered for wake-ups.
TEST(RuntimeTcpConnRelease, AcceptedConnectionClosesAtOnce) {
  TestRuntime t;
  for (const bool waited : {true, false}) {
    SCOPED_TRACE(waited ? "waited" : "never waited");
    t.run([](bool waited) -> io::Task<> {
      TcpPair p = co_await connect_pair();
      must(co_await p.dialled->write(byte_view("unread")));
      if (waited) must(co_await p.accepted->wait_readable());
      const int fd = test::fd_of(*p.accepted);
      p.accepted.reset();
      EXPECT_FALSE(test::fd_open(fd));
      std::uint8_t b[8];
      EXPECT_EQ(error_kind(co_await p.dialled->read(b)), Kind::Eof);
    }(waited));
  }
}

TEST(RuntimeTcpConnRelease, DialledConnectionDrainsASendingPeerForAboutASecond) {
  TestRuntime t;
  t.run([]() -> io::Task<> {
    TcpPair p = co_await connect_pair();
    const int fd = test::fd_of(*p.dialled);
    // The peer keeps sending until the drained socket goes away under it.
    auto flood = [&]() -> io::Task<Result<>> {
      std::vector<std::uint8_t> chunk(16384);
      auto ex = co_await asio::this_coro::executor;
      for (;;) {
        Result<std::size_t> n = co_await p.accepted->write(chunk);
        if (!n) co_return base::fail(n.error());
        co_await asio::post(ex, asio::use_awaitable);  // lets the watcher beside it run
      }
    };
    auto release = [&]() -> io::Task<std::chrono::steady_clock::duration> {
      co_await settle();
      p.dialled.reset();
      EXPECT_TRUE(test::fd_open(fd)) << "the drain task holds the socket";
      const auto start = std::chrono::steady_clock::now();
      while (test::fd_open(fd) && std::chrono::steady_clock::now() - start < 10s) co_await test::pause(10ms);
      co_return std::chrono::steady_clock::now() - start;
    };
    auto [ended, held] = co_await (flood() && release());
    EXPECT_FALSE(ended.has_value());
    EXPECT_GE(held, 900ms);
    EXPECT_LT(held, 5s);
  }());
}

// Each worker runs its own context: a release on another worker than the
// connection's drains it all the same, on the connection's own worker.
TEST(RuntimeTcpConnRelease, DialledConnectionReleasedOnAnotherWorkerDrains) {
  TestRuntime t(2);
  auto on = [&](std::size_t worker, auto task) {
    return asio::co_spawn(t.runtime().context(worker), std::move(task), asio::use_future);
  };
  TcpPair p = on(0, connect_pair()).get();
  on(0,
     [](TcpPair& p) -> io::Task<> {
       must(co_await p.accepted->write(byte_view("pending")));
       must(co_await p.dialled->wait_readable());
     }(p))
      .get();
  const int fd = test::fd_of(*p.dialled);
  const bool held = on(1,
                       [](TcpPair& p, int fd) -> io::Task<bool> {
                         p.dialled.reset();
                         co_return test::fd_open(fd);
                       }(p, fd))
                        .get();
  EXPECT_TRUE(held) << "the drain task holds the socket";
  EXPECT_TRUE(test::eventually([&] { return !test::fd_open(fd); }, 10s));
}

// A connection whose work runs on a strand of a worker's context (as the
// one-context runtime gives out) drains as one on the context itself does.
TEST(RuntimeTcpConnRelease, DialledConnectionOnAStrandDrains) {
  TestRuntime t;
  const asio::any_io_executor strand = asio::make_strand(t.context().get_executor());
  auto on_strand = [&](auto task) { return asio::co_spawn(strand, std::move(task), asio::use_future).get(); };
  TcpPair p = on_strand(connect_pair());
  const int fd = test::fd_of(*p.dialled);
  const bool held = on_strand([](TcpPair& p, int fd) -> io::Task<bool> {
    must(co_await p.accepted->write(byte_view("pending")));
    must(co_await p.dialled->wait_readable());
    p.dialled.reset();
    co_return test::fd_open(fd);
  }(p, fd));
  EXPECT_TRUE(held) << "the drain task holds the socket";
  EXPECT_TRUE(test::eventually([&] { return !test::fd_open(fd); }, 10s));
}

TEST(RuntimeTcpConnRelease, DialledConnectionClosesAtOnceWhenNoDrainIsDue) {
  TestRuntime t;
  t.run([]() -> io::Task<> {
    {  // the peer has finished sending
      TcpPair p = co_await connect_pair();
      must(co_await p.accepted->as_close_write()->close_write());
      must(co_await p.dialled->wait_readable());
      const int fd = test::fd_of(*p.dialled);
      p.dialled.reset();
      EXPECT_FALSE(test::fd_open(fd)) << "peer finished";
      // Closed without a shutdown of its own: the peer still gets an
      // orderly end, not a reset.
      std::uint8_t b[8];
      EXPECT_EQ(error_kind(co_await p.accepted->read(b)), Kind::Eof);
    }
    {  // every drain permit is taken
      TcpPair p = co_await connect_pair();
      must(co_await p.accepted->write(byte_view("pending")));
      must(co_await p.dialled->wait_readable());
      int taken = 0;
      while (drain_permits().try_acquire()) ++taken;
      EXPECT_GE(taken, 1);
      const int fd = test::fd_of(*p.dialled);
      p.dialled.reset();
      EXPECT_FALSE(test::fd_open(fd)) << "no permit";
      drain_permits().release(taken);
    }
    {  // its user refused what the peer sends
      TcpPair p = co_await connect_pair();
      must(co_await p.accepted->write(byte_view("pending")));
      must(co_await p.dialled->wait_readable());
      must(p.dialled->abort());
      std::uint8_t b[8];
      EXPECT_EQ(error_kind(co_await p.dialled->read(b)), Kind::Closed);
      const int fd = test::fd_of(*p.dialled);
      p.dialled.reset();
      EXPECT_FALSE(test::fd_open(fd)) << "aborted";
    }
  }());
  // Released by a thread outside the runtime.
  TcpPair p = t.run(connect_pair());
  t.run([](TcpPair& p) -> io::Task<> {
    must(co_await p.accepted->write(byte_view("pending")));
    must(co_await p.dialled->wait_readable());
  }(p));
  const int fd = test::fd_of(*p.dialled);
  p.dialled.reset();
  EXPECT_FALSE(test::fd_open(fd)) << "outside the runtime";
}

// A drain still running when the runtime goes away is destroyed with it:
// the socket closes and the permit comes back.
TEST(RuntimeTcpConnRelease, RuntimeShutdownEndsADrain) {
  auto free_permits = [] {
    int n = 0;
    while (drain_permits().try_acquire()) ++n;
    drain_permits().release(n);
    return n;
  };
  const int free_before = free_permits();
  int fd = -1;
  {
    TestRuntime t;
    TcpPair p = t.run(connect_pair());
    t.run([](TcpPair& p, int& fd) -> io::Task<> {
      must(co_await p.accepted->write(byte_view("pending")));
      must(co_await p.dialled->wait_readable());
      fd = test::fd_of(*p.dialled);
      p.dialled.reset();
      EXPECT_TRUE(test::fd_open(fd)) << "draining";
    }(p, fd));
  }
  EXPECT_FALSE(test::fd_open(fd));
  EXPECT_EQ(free_permits(), free_before);
}

}  // namespace
}  // namespace vexa::net

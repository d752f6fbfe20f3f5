/*
 * Tests ExtendedConnIo, which lets Asio and Beast code use a StreamConn as an asynchronous stream,
 * and into_io_error, which turns connection errors into Asio error codes. Some tests carry real
 * traffic over an in-memory pair or a loopback TCP connection. The others put the adapter over a
 * ScriptConn, whose behaviour comes from a Script shared with the test: the test pushes chunks or
 * errors, holds writes back, and then compares the log and the read count. Wakers connect the two
 * sides, so an operation can be kept pending while the test looks at it.
 */
#include "io/ext_io.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <deque>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>

#include "conn_test_util.hpp"
#include "io/duplex_conn.hpp"
#include "io/ext_io_read.hpp"
#include "io/waker.hpp"
#include "net/endpoint.hpp"
#include "rt/dialer.hpp"
#include "support/test_runtime.hpp"

namespace vexa::io {
namespace {

using base::BaseError;
using base::IoError;
using io::Task;
using test::settle;
using testing::TestRuntime;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
// Hands the error code back beside the byte count instead of throwing, for the reads where an
// error is the expected result.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// A connection that serves scripted reads and records what is done to it.
// Reads wait while the script is empty; writes wait while held.
struct Step {
  // The constructors are not explicit, so push takes a string or a BaseError directly. A set error
  // decides the kind of step; an empty string is still a successful read that brings nothing.
  Step(std::string b) : bytes(std::move(b)) {}
  Step(BaseError e) : error(std::move(e)) {}
  std::string bytes;
  std::optional<BaseError> error;
};

// Owned jointly by the test and the connection, so the log can still be read after the connection
// has been destroyed.
struct Script {
  std::deque<Step> reads;
  int read_calls = 0;
  std::vector<std::string> log;
  bool hold_writes = false;
  bool can_close_write = true;
  io::WakerPtr reads_changed = io::make_waker();
  io::WakerPtr writes_released = io::make_waker();

  void push(Step r) {
    // The state changes before the wake here and in release_writes, because the waiter tests its
    // condition again when it resumes and would go back to waiting on the old state.
    reads.push_back(std::move(r));
    reads_changed->wake();
  }
  void release_writes() {
    hold_writes = false;
    writes_released->wake();
  }
};

class ScriptConn final : public io::StreamConn, public io::CloseWrite {
 public:
  explicit ScriptConn(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  // Logged so that a test can see the moment the adapter lets go of its connection.
  ~ScriptConn() override { s_->log.push_back("released"); }

  // Fails on purpose, as write_buffer does: the adapter is expected to read through read_buffer
  // and write through write, and using the other pair would show up as an error.
  Task<io::Result<std::size_t>> read(io::ByteSpan) override { co_return base::fail(BaseError::not_support()); }
  Task<io::Result<>> read_buffer(io::Buffer& buf) override {
    // Counted on entry, before any wait, so a read that is later abandoned counts as well.
    ++s_->read_calls;
    while (s_->reads.empty()) co_await s_->reads_changed->wait();
    auto next = std::move(s_->reads.front());
    // Removed before the error check, so a scripted error is reported once and the next read goes
    // on to the next step.
    s_->reads.pop_front();
    if (next.error) co_return base::fail(*next.error);
    // The number of bytes written into the buffer is not checked, so steps have to fit its free
    // room; the longest one in these tests is 36 bytes.
    const auto& bytes = next.bytes;
    (void)buf.write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    co_return io::Result<>{};
  }
  Task<io::Result<std::size_t>> write(io::ConstByteSpan in) override {
    // Logged apart from the write entry below, so that a held write can be seen as started but not
    // finished.
    s_->log.push_back("write-start");
    while (s_->hold_writes) co_await s_->writes_released->wait();
    s_->log.push_back("write:" + std::string(reinterpret_cast<const char*>(in.data()), in.size()));
    co_return in.size();
  }
  Task<io::Result<>> write_buffer(io::Buffer) override { co_return base::fail(BaseError::not_support()); }
  io::Result<> close() override {
    s_->log.push_back("close");
    return {};
  }
  std::optional<io::SocketAddr> local_addr() const override { return io::SocketAddr::parse("127.0.0.1:1"); }
  std::optional<io::SocketAddr> remote_addr() const override { return io::SocketAddr::parse("127.0.0.1:2"); }
  io::Result<> set_deadline(io::OptDuration) override { return {}; }
  io::Result<> set_read_deadline(io::OptDuration) override { return {}; }
  io::Result<> set_write_deadline(io::OptDuration) override { return {}; }
  // A null result is how a connection says that it cannot end its sending side alone; the flag
  // lets one class play both kinds.
  io::CloseWrite* as_close_write() override { return s_->can_close_write ? this : nullptr; }
  Task<io::Result<>> close_write() override {
    s_->log.push_back("close_write");
    co_return io::Result<>{};
  }

 private:
  std::shared_ptr<Script> s_;
};

// A coroutine because the adapter needs an executor, and this_coro gives the one the test is
// running on.
Task<ExtendedConnIo> adapter_over(std::shared_ptr<Script> s) {
  co_return ExtendedConnIo(co_await asio::this_coro::executor, std::make_unique<ScriptConn>(std::move(s)));
}

TEST(ExtendedConnIo, RoundTripOverInMemoryPair) {
  TestRuntime t;
  t.run([]() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = io::DuplexConn::pair();
    ExtendedConnIo left(ex, std::move(a)), right(ex, std::move(b));
    std::string sent(200000, '\0');
    // The division shifts the sequence every 1000 bytes, so a chunk that is repeated or misplaced
    // does not match as easily as with a plain 256 byte cycle.
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 1000);
    std::string got(sent.size(), '\0');
    auto writer = [&]() -> Task<> {
      co_await asio::async_write(left, asio::buffer(sent), asio::use_awaitable);
      co_await left.async_shutdown(asio::use_awaitable);
    };
    auto reader = [&]() -> Task<std::size_t> {
      // The target has exactly the size sent, so this completes when it is full and does not
      // depend on the shutdown; the end is checked separately below.
      co_return co_await asio::async_read(right, asio::buffer(got), asio::use_awaitable);
    };
    // Both run at once, so the reader can make room while the writer is held back. Writer yields
    // no value, so the combined result is just the reader's count.
    const std::size_t n = co_await (writer() && reader());
    EXPECT_EQ(n, sent.size());
    EXPECT_TRUE(got == sent);
    char extra;
    // One more byte is asked for to show that nothing follows the payload and that the shutdown on
    // the left arrives as eof.
    auto [ec, m] = co_await right.async_read_some(asio::buffer(&extra, 1), tuple_awaitable);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(m, 0u);
  }());
}

// Checked at compile time: Beast's templates accept only types that meet these requirements, and a
// failure here is easier to read than one inside them.
static_assert(boost::beast::is_async_read_stream<ExtendedConnIo>::value);
static_assert(boost::beast::is_async_write_stream<ExtendedConnIo>::value);

// Beast's HTTP client and server code over an in-memory pair.
TEST(ExtendedConnIo, CarriesBeastHttpExchange) {
  namespace http = boost::beast::http;
  TestRuntime t;
  t.run([]() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = io::DuplexConn::pair();
    ExtendedConnIo client(ex, std::move(a)), server(ex, std::move(b));
    auto serve = [&]() -> Task<> {
      boost::beast::flat_buffer buf;
      http::request<http::string_body> req;
      co_await http::async_read(server, buf, req, asio::use_awaitable);
      http::response<http::string_body> res{http::status::ok, 11};
      res.body() = "path " + std::string(req.target());
      // Sets the Content-Length, which tells the client where the body ends; the server does not
      // close its side, so there would be no other end to go by.
      res.prepare_payload();
      co_await http::async_write(server, res, asio::use_awaitable);
    };
    auto ask = [&]() -> Task<std::string> {
      http::request<http::empty_body> req{http::verb::get, "/geoip.dat", 11};
      req.set(http::field::host, "example.test");
      co_await http::async_write(client, req, asio::use_awaitable);
      boost::beast::flat_buffer buf;
      http::response<http::string_body> res;
      co_await http::async_read(client, buf, res, asio::use_awaitable);
      co_return res.body();
    };
    const std::string body = co_await (serve() && ask());
    EXPECT_EQ(body, "path /geoip.dat");
  }());
}

// Over a dialled kernel connection: composed writes, the peer's reply, and
// the write shutdown the peer reads as the end of the stream.
TEST(ExtendedConnIo, WorksOverKernelTcpConnection) {
  TestRuntime t;
  // Port 0 lets the system choose a free port, which is then read back for the dialler. This
  // constructor also starts listening, so the dial can complete before accept is called.
  asio::ip::tcp::acceptor acceptor(t.context(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto address = net::from_endpoint(acceptor.local_endpoint()).to_string();
  auto dialer = std::make_shared<rt::RuntimeDialer>(t.runtime_ptr(), rt::RuntimeDialerOptions{});
  auto conn = t.run(dialer->dial_context("tcp", address));
  ASSERT_TRUE(conn) << (*conn.error()).message();
  asio::ip::tcp::socket peer = acceptor.accept();
  // The lambda captures nothing: the connection is moved into the coroutine's own frame, and peer
  // is a reference to the test's socket, which outlives the run.
  t.run([](io::StreamConnPtr c, asio::ip::tcp::socket& peer) -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    ExtendedConnIo io(ex, std::move(c));
    EXPECT_EQ(io.remote_addr(), net::from_endpoint(peer.local_endpoint()));
    std::string sent(300000, 'x');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
    // The peer starts reading only after this write and the shutdown are done, so the 300000 bytes
    // must fit in the buffering between the two sockets.
    co_await asio::async_write(io, asio::buffer(sent), asio::use_awaitable);
    co_await io.async_shutdown(asio::use_awaitable);
    std::string got;
    // With a growing buffer this reads until an error stops it, so eof is the normal finish and
    // shows that the write shutdown reached the peer.
    auto [ec, n] = co_await asio::async_read(peer, asio::dynamic_buffer(got), tuple_awaitable);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_TRUE(got == sent);
    co_await asio::async_write(peer, asio::buffer(std::string_view("reply")), asio::use_awaitable);
    // Ends the peer's sending side, without which the read below would keep waiting after the
    // reply.
    peer.shutdown(asio::ip::tcp::socket::shutdown_send);
    std::string back;
    auto [ec2, m] = co_await asio::async_read(io, asio::dynamic_buffer(back), tuple_awaitable);
    EXPECT_EQ(ec2, asio::error::eof);
    EXPECT_EQ(back, "reply");
  }(std::move(*conn), peer));
}

TEST(ExtendedConnIo, ServesChunkRemainderFromMemoryAndEmptyReadsStartNothing) {
  TestRuntime t;
  auto s = std::make_shared<Script>();
  t.run([](std::shared_ptr<Script> s) -> Task<> {
    auto io = co_await adapter_over(s);
    EXPECT_EQ(io.local_addr(), io::SocketAddr::parse("127.0.0.1:1"));
    EXPECT_EQ(io.remote_addr(), io::SocketAddr::parse("127.0.0.1:2"));
    // The script is still empty, so passing this read on to the connection would wait forever; it
    // has to complete by itself with zero bytes.
    auto n0 = co_await io.async_read_some(asio::mutable_buffer(), asio::use_awaitable);
    EXPECT_EQ(n0, 0u);
    EXPECT_EQ(s->read_calls, 0);

    // A success that brings nothing is not reported; the next chunk is.
    s->push(std::string());
    s->push(std::string("0123456789abcdefghijklmnopqrstuvwxyz"));
    std::string got;
    char small[10];
    while (got.size() < 36) {
      auto n = co_await io.async_read_some(asio::buffer(small), asio::use_awaitable);
      got.append(small, n);
    }
    EXPECT_EQ(got, "0123456789abcdefghijklmnopqrstuvwxyz");
    // One call for the empty step and one for the 36 byte chunk. A 10 byte target needs at least
    // four reads for that chunk, so the later ones were served from what the adapter had kept.
    EXPECT_EQ(s->read_calls, 2);
  }(s));
}

// The adapter takes its 32 KiB buffer for a read of the connection and
// gives it back once the caller has taken every byte of it: one waiting
// for its next request holds none.
TEST(ExtendedConnIo, HoldsItsReadBufferOnlyWhileBytesAreLeft) {
  TestRuntime t;
  auto s = std::make_shared<Script>();
  t.run([](std::shared_ptr<Script> s) -> Task<> {
    // One vector in this thread's cache, so that a held one shows.
    { auto seed = io::Buffer::with_size(io::kConnIoReadChunk); }
    const std::size_t idle = base::buf::thread_cache_depth();
    EXPECT_GE(idle, 1u);
    // The depth is unsigned, so idle - 1 further down would wrap round to a huge number.
    if (idle == 0) co_return;
    auto io = co_await adapter_over(s);
    EXPECT_EQ(base::buf::thread_cache_depth(), idle);
    s->push(std::string("0123456789"));
    char part[4];
    auto n = co_await io.async_read_some(asio::buffer(part), asio::use_awaitable);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(base::buf::thread_cache_depth(), idle - 1) << "bytes are left";
    char rest[16];
    // There is room for 16, but only the 6 bytes left over are returned; the adapter does not go
    // back to the connection to fill the rest. Taking the last byte is also what frees the buffer.
    n = co_await io.async_read_some(asio::buffer(rest), asio::use_awaitable);
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(base::buf::thread_cache_depth(), idle);
  }(s));
}

TEST(ExtendedConnIo, EndOfDataAndErrorsMapToAsioCodes) {
  TestRuntime t;
  auto s = std::make_shared<Script>();
  t.run([](std::shared_ptr<Script> s) -> Task<> {
    auto io = co_await adapter_over(s);
    char buf[16];
    s->push(BaseError::eof());
    s->push(BaseError::eof());
    for (int i = 0; i < 2; ++i) {
      auto [ec, n] = co_await io.async_read_some(asio::buffer(buf), tuple_awaitable);
      EXPECT_EQ(ec, asio::error::eof);
      EXPECT_EQ(n, 0u);
    }
    EXPECT_EQ(s->read_calls, 2);  // each read after the end asks again
    s->push(BaseError::closed());
    auto [ec, n] = co_await io.async_read_some(asio::buffer(buf), tuple_awaitable);
    EXPECT_EQ(ec, asio::error::connection_reset);
    // The adapter recovers: the next read starts afresh.
    s->push(std::string("ok"));
    auto [ec2, n2] = co_await io.async_read_some(asio::buffer(buf), tuple_awaitable);
    EXPECT_FALSE(ec2);
    EXPECT_EQ(std::string(buf, n2), "ok");
  }(s));
}

TEST(IntoIoError, KindsAndDisplayTexts) {
  // Conditions that Asio has its own code for must compare equal to that code, because stream
  // users such as Beast test for it. Everything else keeps its text through the connection
  // category, checked below.
  EXPECT_EQ(into_io_error(BaseError::eof()), asio::error::eof);
  EXPECT_EQ(into_io_error(BaseError::closed()), asio::error::connection_reset);
  EXPECT_EQ(into_io_error(BaseError::timeout()), asio::error::timed_out);
  EXPECT_EQ(into_io_error(BaseError::from_errno(ECONNREFUSED)), asio::error::connection_refused);
  struct Case {
    BaseError error;
    const char* text;
  };
  const Case texts[] = {
      {BaseError::canceled(), "context canceled"},
      {BaseError::not_support(), "no support"},
      {BaseError::short_buffer(), "short buffer"},
      {BaseError::message("vmess: bad header"), "vmess: bad header"},
      {BaseError::extended("handshake", std::make_shared<BaseError>(BaseError::eof())), "EOF: handshake"},
      {BaseError::io(IoError::with_message(base::IoErrorKind::NetworkUnreachable,
                                           "auto-detect-interface: IPv4 route unavailable")),
       "auto-detect-interface: IPv4 route unavailable"},
  };
  for (const auto& c : texts) {
    const auto ec = into_io_error(c.error);
    EXPECT_TRUE(ec.failed());
    // This holds for the wrapped eof as well: it reads "EOF: handshake" and is not reduced to
    // asio::error::eof, so a failed handshake cannot pass for a normal end of stream.
    EXPECT_EQ(&ec.category(), &conn_error_category());
    EXPECT_EQ(ec.message(), c.text);
  }
  // A text stays with its code while newer errors are recorded, up to the
  // ring's size; after that the code still fails, with a generic text.
  const auto old = into_io_error(BaseError::message("first"));
  // An error_code carries only a number and a category, so its text has to be looked up. The
  // counts bracket the ring: 1000 newer errors must leave the text in place and 1100 must push it
  // out. With one slot per error, a size outside 1001 to 1100 needs other counts here.
  for (int i = 0; i < 1000; ++i) (void)into_io_error(BaseError::message("filler " + std::to_string(i)));
  EXPECT_EQ(old.message(), "first");
  for (int i = 0; i < 100; ++i) (void)into_io_error(BaseError::message("more " + std::to_string(i)));
  EXPECT_TRUE(old.failed());
  EXPECT_NE(old.message(), "first");
}

TEST(ExtendedConnIo, WritesInPlaceOrGatheredAndEmptyTouchesNothing) {
  TestRuntime t;
  auto s = std::make_shared<Script>();
  t.run([](std::shared_ptr<Script> s) -> Task<> {
    auto io = co_await adapter_over(s);
    // Completes without calling the connection at all, which is why the log stays empty.
    auto n = co_await io.async_write_some(asio::const_buffer(), asio::use_awaitable);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(s->log.empty());
    std::string a = "head", b, c = "tail";
    // An empty buffer in the middle must not cut the sequence short: head and tail go out as one
    // write of 8 bytes.
    std::vector<asio::const_buffer> seq{asio::buffer(a), asio::buffer(b), asio::buffer(c)};
    n = co_await io.async_write_some(seq, asio::use_awaitable);
    EXPECT_EQ(n, 8u);
    // Named: co_await temporaries (README).
    const std::vector<asio::const_buffer> empty_first{asio::buffer(b), asio::buffer(c)};
    // The leading empty buffer is passed over; stopping at it would report 0 bytes, and a composed
    // write would make no progress.
    n = co_await io.async_write_some(empty_first, asio::use_awaitable);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(s->log, (std::vector<std::string>{"write-start", "write:headtail", "write-start", "write:tail"}));
  }(s));
}

TEST(ExtendedConnIo, ShutdownFinishesPendingWriteFirst) {
  TestRuntime t;
  auto s = std::make_shared<Script>();
  s->hold_writes = true;
  t.run([](std::shared_ptr<Script> s) -> Task<> {
    auto io = co_await adapter_over(s);
    std::string data = "last words";
    bool wrote = false, shut = false;
    auto progress = io::make_waker();
    // Handlers are used instead of co_await so that the write and the shutdown are outstanding
    // together. They refer to locals of this coroutine, which therefore has to stay until both
    // have run.
    io.async_write_some(asio::buffer(data), [&](error_code ec, std::size_t n) {
      wrote = !ec && n == data.size();
      progress->wake();
    });
    io.async_shutdown([&](error_code ec) {
      shut = !ec;
      progress->wake();
    });
    co_await settle();
    EXPECT_FALSE(wrote);
    EXPECT_FALSE(shut);
    // The shutdown was requested, but the connection has seen only the start of the write; a
    // close_write here would cut off the data.
    EXPECT_EQ(s->log, (std::vector<std::string>{"write-start"}));
    s->release_writes();
    while (!(wrote && shut)) co_await progress->wait();
    EXPECT_EQ(s->log, (std::vector<std::string>{"write-start", "write:last words", "close_write"}));
    // Done once.
    co_await io.async_shutdown(asio::use_awaitable);
    // The log still has its three entries, so the second shutdown succeeded without reaching the
    // connection again.
    EXPECT_EQ(s->log.size(), 3u);
  }(s));
}

TEST(ExtendedConnIo, ShutdownWithoutCloseWriteClosesOnce) {
  TestRuntime t;
  auto s = std::make_shared<Script>();
  s->can_close_write = false;
  t.run([](std::shared_ptr<Script> s) -> Task<> {
    auto io = co_await adapter_over(s);
    co_await io.async_shutdown(asio::use_awaitable);
    co_await io.async_shutdown(asio::use_awaitable);
    // Without a way to end only the sending side, shutdown falls back to close, and the second
    // call adds nothing. The released entry is not there yet because the adapter is still alive.
    EXPECT_EQ(s->log, (std::vector<std::string>{"close"}));
  }(s));
}

TEST(ExtendedConnIo, CancellationAndDestructionAbandonReadsInFlight) {
  TestRuntime t;
  auto s = std::make_shared<Script>();
  t.run([](std::shared_ptr<Script> s) -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    error_code seen;
    bool called = false;
    auto progress = io::make_waker();
    // This buffer, the flags and the waker are declared outside the block because the last handler
    // may run after the adapter is gone.
    char buf[8];
    {
      auto io = co_await adapter_over(s);
      // The caller's cancellation (here: the timer winning the race) reaches
      // the read waiting on the connection.
      asio::steady_timer timer(ex, 30ms);
      // With nothing scripted the read cannot finish, so the timer wins and the operator cancels
      // the read. The result is available only once both sides have completed, so a read that
      // ignored the cancellation would hang the test.
      auto r = co_await (io.async_read_some(asio::buffer(buf), asio::use_awaitable) ||
                         timer.async_wait(asio::use_awaitable));
      EXPECT_EQ(r.index(), 1u);
      // A later chunk is read normally.
      s->push(std::string("x"));
      // The chunk has to reach this read and not be lost to the one given up above.
      auto n = co_await io.async_read_some(asio::buffer(buf), asio::use_awaitable);
      EXPECT_EQ(n, 1u);

      // Started with a handler so that nothing awaits it and the adapter can be destroyed while it
      // is pending.
      io.async_read_some(asio::buffer(buf), [&](error_code ec, std::size_t) {
        seen = ec;
        called = true;
        progress->wake();
      });
      co_await settle();
      EXPECT_FALSE(called);
    }  // destroying the adapter cancels the pending read
    while (!called) co_await progress->wait();
    // The handler is still called after the destruction, with operation_aborted, so a caller is
    // not left waiting.
    EXPECT_EQ(seen, asio::error::operation_aborted);
    // The connection itself has been freed by now, without a close or close_write call: dropping
    // the adapter just releases it.
    EXPECT_EQ(s->log, (std::vector<std::string>{"released"}));
  }(s));
}

}  // namespace
}  // namespace vexa::io

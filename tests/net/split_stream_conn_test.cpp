#include "net/split_stream_conn.hpp"

#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "net/net_test_support.hpp"
#include "support/test_runtime.hpp"

namespace vexa::net {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using Kind = BaseError::Kind;
using test::addr;
using test::byte_view;
using test::must;
using test::settle;
using vexa::testing::TestRuntime;

// A SplitStreamConn over the client end of a loopback TCP connection, as the
// TUN side builds one over its own streams, and the accepted end as its peer.
struct SplitPair {
  std::unique_ptr<SplitStreamConn> split;
  int split_fd;
  io::StreamConnPtr peer;
};

io::Task<SplitPair> split_pair() {
  auto [socket, accepted] = co_await test::connect_raw();
  const int fd = socket.native_handle();
  auto stream = std::make_unique<TcpSocketStream>(std::move(socket), false);
  auto split = std::make_unique<SplitStreamConn>(std::move(stream), addr("10.0.0.1:1"), addr("10.0.0.2:2"));
  co_return SplitPair{std::move(split), fd, std::move(accepted)};
}

io::Task<std::string> read_text(io::StreamConn& conn) {
  std::uint8_t b[64];
  const std::size_t n = must(co_await conn.read(b));
  co_return test::text_of({b, n});
}

TEST(SplitStreamConn, ReadsAndWritesAtOnceWithTheCreatorsAddresses) {
  TestRuntime t;
  t.run([]() -> io::Task<> {
    SplitPair s = co_await split_pair();
    EXPECT_EQ(s.split->local_addr(), addr("10.0.0.1:1"));
    EXPECT_EQ(s.split->remote_addr(), addr("10.0.0.2:2"));
    EXPECT_EQ(test::int_option(s.split_fd, IPPROTO_TCP, TCP_NODELAY), 0) << "nothing is set on the stream";
    // The read holds the read side while it waits; the write still goes out
    // and the peer's answer ends the read.
    auto converse = [&]() -> io::Task<bool> {
      co_await settle();
      must(co_await s.split->write(byte_view("ping")));
      EXPECT_EQ(co_await read_text(*s.peer), "ping");
      must(co_await s.peer->write(byte_view("pong")));
      co_return true;
    };
    auto [answer, done] = co_await (read_text(*s.split) && converse());
    EXPECT_EQ(answer, "pong");

    must(co_await s.split->as_close_write()->close_write());
    std::uint8_t b[8];
    EXPECT_EQ(test::error_kind(co_await s.peer->read(b)), Kind::Eof);
  }());
}

// The write side is one caller at a time: a whole-buffer write that has to
// wait for the peer to read keeps it, so a second write and a half-close
// started meanwhile wait their turns, in order. The peer gets both runs
// whole, one after the other, and only then the end of the stream.
TEST(SplitStreamConn, WritesAndHalfCloseStartedTogetherTakeTurns) {
  TestRuntime t;
  t.run([]() -> io::Task<> {
    SplitPair s = co_await split_pair();
    // Far more than loopback socket buffers hold: the first write waits.
    constexpr std::size_t kEach = 8 << 20;
    auto write_run = [&](std::uint8_t fill) -> io::Task<bool> {
      co_return (co_await s.split->write_buffer(io::Buffer::from_bytes(base::Bytes(kEach, fill)))).has_value();
    };
    auto half_close = [&]() -> io::Task<bool> {
      co_return (co_await s.split->as_close_write()->close_write()).has_value();
    };
    auto read_to_end = [&]() -> io::Task<std::string> {
      std::string got;
      std::uint8_t b[65536];
      for (;;) {
        auto n = co_await s.peer->read(b);
        if (!n) break;
        got.append(reinterpret_cast<const char*>(b), *n);
      }
      co_return got;
    };
    auto [first, second, closed, got] =
        co_await (write_run('a') && write_run('b') && half_close() && read_to_end());
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got.size(), 2 * kEach) << "the stream ended before the writes were done";
    EXPECT_EQ(got.find_first_not_of('a'), kEach) << "the second write began inside the first";
    EXPECT_EQ(got.find_first_not_of('b', kEach), std::string::npos);
  }());
}

TEST(SplitStreamConn, ReleaseWithUnreadDataReleasesTheStreamAtOnce) {
  TestRuntime t;
  t.run([]() -> io::Task<> {
    SplitPair s = co_await split_pair();
    must(co_await s.peer->write(byte_view("unread")));
    must(co_await s.split->wait_readable());
    s.split.reset();
    EXPECT_FALSE(test::fd_open(s.split_fd));
  }());
}

}  // namespace
}  // namespace vexa::net

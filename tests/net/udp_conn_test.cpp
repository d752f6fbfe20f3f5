#include "net/udp_conn.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <vector>

#include "net/net_test_support.hpp"
#include "support/test_runtime.hpp"

namespace vexa::net {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using Kind = BaseError::Kind;
using Udp = asio::ip::udp;
using test::addr;
using test::bytes;
using test::error_kind;
using test::must;
using test::settle;
using vexa::testing::TestRuntime;

// A receiver whose descriptor the test knows, so that it can wait for a
// datagram to be queued without reading it; and a sender from the factory.
struct UdpPair {
  std::unique_ptr<RuntimeUdpConn> receiver;
  int receiver_fd;
  SharedNetPacketConn sender;
};

io::Task<UdpPair> udp_pair() {
  auto ex = co_await asio::this_coro::executor;
  Udp::socket socket(ex, Udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int fd = socket.native_handle();
  co_return UdpPair{RuntimeUdpConn::create(std::move(socket)), fd,
                    must(DefaultUdpListenFactory(ex).listen_udp(addr("127.0.0.1:0")))};
}

bool datagram_queued(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 10000) == 1;
}

TEST(RuntimeUdpConn, CarriesDatagramsWithTheirSource) {
  TestRuntime t;
  t.run([]() -> io::Task<> {
    UdpPair u = co_await udp_pair();
    const SocketAddr to = *u.receiver->local_addr();
    EXPECT_NE(to.port, 0);
    EXPECT_EQ(u.receiver->remote_addr(), std::nullopt);
    EXPECT_EQ(u.receiver->as_close_write(), nullptr);

    EXPECT_EQ(must(co_await u.sender->write_to(bytes("ping"), to)), 4u);
    std::uint8_t b[16];
    auto [n, from] = must(co_await u.receiver->read_from(b));
    EXPECT_EQ(test::text({b, n}), "ping");
    EXPECT_EQ(from, *u.sender->local_addr());

    // A datagram longer than the slice is cut to it.
    std::vector<std::uint8_t> big(2000, 7), small(1500);
    EXPECT_EQ(must(u.sender->try_write_to(big, to)), 2000u);
    auto [cut, cut_from] = must(co_await u.receiver->read_from(small));
    EXPECT_EQ(cut, 1500u);
    EXPECT_EQ(cut_from, from);
  }());
}

TEST(RuntimeUdpConn, ZeroDeadlineReturnsAQueuedDatagramElseTimesOut) {
  TestRuntime t;
  t.run([]() -> io::Task<> {
    UdpPair u = co_await udp_pair();
    must(u.receiver->set_read_deadline(0ns));
    std::uint8_t b[16];
    EXPECT_EQ(error_kind(co_await u.receiver->read_from(b)), Kind::Timeout);
    must(co_await u.sender->write_to(bytes("late"), *u.receiver->local_addr()));
    EXPECT_TRUE(datagram_queued(u.receiver_fd));
    auto [n, from] = must(co_await u.receiver->read_from(b));
    EXPECT_EQ(test::text({b, n}), "late");
  }());
}

TEST(RuntimeUdpConn, DeadlineSetDuringAWaitDoesNotEndIt) {
  TestRuntime t;
  t.run([]() -> io::Task<> {
    UdpPair u = co_await udp_pair();
    auto meddle = [&]() -> io::Task<> {
      co_await settle();
      must(u.receiver->set_deadline(0ns));
      co_await test::pause(50ms);
      must(co_await u.sender->write_to(bytes("x"), *u.receiver->local_addr()));
    };
    std::uint8_t b[16];
    auto got = co_await (u.receiver->read_from(b) && meddle());
    EXPECT_EQ(must(std::move(got)).first, 1u);
  }());
}

TEST(RuntimeUdpConn, CloseEndsWaitingReadsAndRefusesSends) {
  TestRuntime t;
  t.run([]() -> io::Task<> {
    UdpPair u = co_await udp_pair();
    std::uint8_t a[16], b[16];
    auto [first, second, closed] =
        co_await (u.receiver->read_from(a) && u.receiver->read_from(b) && test::close_from_another_thread(*u.receiver));
    EXPECT_EQ(error_kind(first), Kind::Closed);
    EXPECT_EQ(error_kind(second), Kind::Closed);
    must(u.receiver->close());
    const SocketAddr to = *u.sender->local_addr();
    EXPECT_EQ(error_kind(u.receiver->try_write_to(bytes("x"), to)), Kind::Closed);
    EXPECT_EQ(error_kind(co_await u.receiver->write_to(bytes("x"), to)), Kind::Closed);
    EXPECT_TRUE(test::fd_open(u.receiver_fd));
  }());
}

// The buffer-less wait: it leaves the datagram queued for the non-blocking
// read and ends on the deadline and on close like read_from.
TEST(RuntimeUdpConn, WaitReadableLeavesTheDatagramForTryRead) {
  TestRuntime t;
  t.run([]() -> io::Task<> {
    UdpPair u = co_await udp_pair();
    std::uint8_t b[16];
    EXPECT_FALSE(u.receiver->try_read_from(b).has_value());
    must(u.receiver->set_read_deadline(0ns));
    EXPECT_EQ(error_kind(co_await u.receiver->wait_readable()), Kind::Timeout);
    must(u.receiver->set_read_deadline(std::nullopt));

    must(co_await u.sender->write_to(bytes("kept"), *u.receiver->local_addr()));
    must(co_await u.receiver->wait_readable());
    must(co_await u.receiver->wait_readable());  // still there
    auto got = u.receiver->try_read_from(b);
    if (!got) {
      ADD_FAILURE() << "the waited-for datagram is gone";
      co_return;
    }
    auto [n, from] = must(std::move(*got));
    EXPECT_EQ(test::text({b, n}), "kept");
    EXPECT_EQ(from, *u.sender->local_addr());
    EXPECT_FALSE(u.receiver->try_read_from(b).has_value());

    auto [waited, closed] = co_await (u.receiver->wait_readable() && test::close_from_another_thread(*u.receiver));
    EXPECT_EQ(error_kind(waited), Kind::Closed);
    EXPECT_EQ(error_kind(*u.receiver->try_read_from(b)), Kind::Closed);
  }());
}

}  // namespace
}  // namespace vexa::net

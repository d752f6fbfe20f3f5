// Read deadlines on the chained wrappers over real loopback sockets whose
// peer stays silent: a deadline moved while a read is waiting takes effect.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "adapter_test_support.hpp"
#include "outbound/builtin.hpp"
#include "support/test_runtime.hpp"

namespace vexa::outbound {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using vexa::testing::TestRuntime;
using Clock = std::chrono::steady_clock;

struct Case {
  std::string name;
  std::optional<io::Duration> before;  // set before the read starts
  io::Duration moved_to;               // set 100 ms into the read
  io::Duration not_before;             // the read may not end earlier
};

const std::vector<Case> kCases = {
    {"shortened", 30s, 200ms, 150ms},
    {"set while reading without one", std::nullopt, 200ms, 150ms},
    {"extended", 1s, 3s, 2s},
};

class ChainedDeadlineTest : public ::testing::TestWithParam<Case> {
 protected:
  // Starts `read`, moves the deadline 100 ms later, and checks that the
  // read ends with "i/o timeout" no earlier than the case allows and well
  // before the old deadline (or never) would have ended it.
  template <class Conn, class Read>
  io::Task<> check(Conn& conn, Read read) {
    const auto& c = GetParam();
    if (c.before) {
      EXPECT_TRUE(conn.set_read_deadline(c.before));
    }
    const auto started = Clock::now();
    auto mover = [&]() -> io::Task<> {
      co_await t_.runtime().sleep(100ms);
      EXPECT_TRUE(conn.set_read_deadline(c.moved_to));
    };
    auto guard = t_.runtime().sleep(20s);
    auto outcome = co_await ((read() && mover()) || std::move(guard));
    const auto waited = Clock::now() - started;
    EXPECT_EQ(outcome.index(), 0u) << "the read did not end";
    if (outcome.index() == 0) {
      EXPECT_EQ(std::get<0>(outcome), "i/o timeout");
    }
    EXPECT_GE(waited, c.not_before);
    EXPECT_LT(waited, c.moved_to + 5s);
  }

  // `read(conn)` on a new DIRECT packet connection, under check.
  template <class Read>
  void check_packet_read(Read read) {
    auto direct = builtin_direct(dialer_, t_.runtime_ptr());
    t_.run([&]() -> io::Task<> {
      Metadata md;
      auto conn = co_await direct->listen_packet_context(md);
      if (!conn) throw std::runtime_error(conn.error()->message());
      auto& c = **conn;
      co_await check(c, [&] { return read(c); });
    }());
  }

  TestRuntime t_;
  rt::DialerPtr dialer_ = std::make_shared<rt::RuntimeDialer>(t_.runtime_ptr(), rt::RuntimeDialerOptions{});
};

TEST_P(ChainedDeadlineTest, PacketRead) {
  check_packet_read([](OutboundPacketConn& c) -> io::Task<std::string> {
    auto r = co_await c.wait_read_packet();
    co_return r ? "data" : r.error().message();
  });
}

// The read of an idle UDP session: the readiness wait, the read that does
// not wait, and the waiting read when that found nothing.
TEST_P(ChainedDeadlineTest, PacketReadAfterReadinessWait) {
  check_packet_read([](OutboundPacketConn& c) -> io::Task<std::string> {
    auto ready = co_await c.wait_packet_readable();
    if (!ready) co_return ready.error().message();
    if (auto taken = c.try_read_packet()) co_return *taken ? "data" : taken->error().message();
    auto r = co_await c.wait_read_packet();
    co_return r ? "data" : r.error().message();
  });
}

TEST_P(ChainedDeadlineTest, StreamRead) {
  if (!GetParam().before) {
    GTEST_SKIP() << "a stream read started without a deadline reads the socket directly; the socket applies a "
                    "deadline set meanwhile from its next read on";
  }
  auto direct = builtin_direct(dialer_, t_.runtime_ptr());
  t_.run([&]() -> io::Task<> {
    auto echo = co_await test::start_echo(t_.runtime(), "127.0.0.1:0");
    Metadata md;
    md.destination_ip = echo->local.ip;
    md.destination_port = echo->local.port;
    auto conn = co_await direct->dial_context(md);
    if (!conn) throw std::runtime_error(conn.error()->message());
    auto& c = **conn;
    co_await check(c, [&]() -> io::Task<std::string> {
      auto buf = io::Buffer::with_size(512);
      auto r = co_await c.read_buffer(buf);
      co_return r ? "data" : r.error().message();
    });
  }());
}

TEST(ChainedPacketConnTest, DroppingItEndsTheReadLeftRunningByATimeout) {
  TestRuntime t;
  auto direct =
      builtin_direct(std::make_shared<rt::RuntimeDialer>(t.runtime_ptr(), rt::RuntimeDialerOptions{}), t.runtime_ptr());
  std::set<int> before;
  t.run([&]() -> io::Task<> {
    Metadata md;
    // The first socket also opens the reactor's own descriptors.
    (void)co_await direct->listen_packet_context(md);
    before = net::test::open_fds();
    auto conn = co_await direct->listen_packet_context(md);
    if (!conn) throw std::runtime_error(conn.error()->message());
    EXPECT_EQ(net::test::new_fds(before).size(), 1u);
    EXPECT_TRUE((*conn)->set_read_deadline(50ms));
    auto r = co_await (*conn)->wait_read_packet();
    EXPECT_EQ(r ? "data" : r.error().message(), "i/o timeout");
    // The read that timed out still waits on the socket; dropping the
    // connection must end it and release the socket.
  }());
  EXPECT_TRUE(net::test::eventually([&] { return net::test::new_fds(before).empty(); }, 10s));
}

TEST(ChainedConnTest, DroppingItEndsTheReadLeftRunningByATimeout) {
  TestRuntime t;
  auto direct =
      builtin_direct(std::make_shared<rt::RuntimeDialer>(t.runtime_ptr(), rt::RuntimeDialerOptions{}), t.runtime_ptr());
  std::set<int> before;
  std::unique_ptr<test::EchoServer> echo;
  t.run([&]() -> io::Task<> {
    echo = co_await test::start_echo(t.runtime(), "127.0.0.1:0");
    before = net::test::open_fds();
    Metadata md;
    md.destination_ip = echo->local.ip;
    md.destination_port = echo->local.port;
    auto conn = co_await direct->dial_context(md);
    if (!conn) throw std::runtime_error(conn.error()->message());
    EXPECT_TRUE((*conn)->set_read_deadline(50ms));
    auto buf = io::Buffer::with_size(64);
    auto r = co_await (*conn)->read_buffer(buf);
    EXPECT_EQ(r ? "data" : r.error().message(), "i/o timeout");
  }());
  // Both ends go: the client's socket, then the echo's once it sees the end.
  EXPECT_TRUE(net::test::eventually([&] { return net::test::new_fds(before).empty(); }, 10s));
}

INSTANTIATE_TEST_SUITE_P(Moves, ChainedDeadlineTest, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string n = info.param.name;
  std::ranges::replace(n, ' ', '_');
  return n;
});

}  // namespace
}  // namespace vexa::outbound

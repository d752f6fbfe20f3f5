#include "net/listener.hpp"

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <cerrno>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "net/edge_reactor.hpp"
#include "net/net_test_support.hpp"
#include "net/socket_util.hpp"
#include "support/emulation.hpp"
#include "support/ports.hpp"
#include "support/test_runtime.hpp"

namespace vexa::net {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using Kind = BaseError::Kind;
using Tcp = asio::ip::tcp;
using Udp = asio::ip::udp;
using test::addr;
using test::byte_view;
using test::must;
using test::settle;
using vexa::testing::TestRuntime;

io::Task<Tcp::socket> connect_to(SocketAddr to) {
  Tcp::socket client(co_await asio::this_coro::executor);
  co_await client.async_connect(to_tcp(to), asio::use_awaitable);
  co_return client;
}

SocketAddr with_port(std::string_view ip, std::uint16_t port) { return SocketAddr{*base::IpAddr::parse(ip), port}; }

// Connects to `to` and waits (up to 10 s) until `taken`, the count of
// accepted connections, passes `before`; the client is closed on return.
bool connect_until_taken(const SocketAddr& to, const std::atomic<int>& taken, int before) {
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const Tcp::endpoint ep = to_tcp(to);
  if (::connect(client.get(), ep.data(), static_cast<socklen_t>(ep.size())) != 0) return false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       taken.load() <= before && std::chrono::steady_clock::now() < until;)
    std::this_thread::yield();
  return taken.load() > before;
}

TEST(KernelTcpListener, AcceptsLoopbackConnectionsWithKeepAlive) {
  TestRuntime t;
  t.run([]() -> io::Task<> {
    auto ex = co_await asio::this_coro::executor;
    const auto before = test::open_fds();
    SharedStreamListener listener = must(DefaultTcpListenFactory(ex).listen_tcp(addr("127.0.0.1:0")));
    const auto opened = test::new_fds(before);
    EXPECT_FALSE(opened.empty());
    for (int fd : opened) EXPECT_TRUE(test::fd_cloexec(fd)) << fd;
    const SocketAddr bound = *listener->local_addr();
    EXPECT_NE(bound.port, 0);

    // Two accepts may wait at once; each gets a connection of its own.
    auto clients = [&]() -> io::Task<std::pair<Tcp::socket, Tcp::socket>> {
      co_await settle();
      Tcp::socket a = co_await connect_to(bound);
      Tcp::socket b = co_await connect_to(bound);
      co_return std::pair{std::move(a), std::move(b)};
    };
    auto [first, second, sockets] = co_await (listener->accept() && listener->accept() && clients());
    auto [a, b] = std::move(sockets);
    std::set<SocketAddr> peers{must(std::move(first)).second, must(std::move(second)).second};
    EXPECT_EQ(peers, (std::set<SocketAddr>{*local_address(a.native_handle()), *local_address(b.native_handle())}));

    auto [client, accepted] = co_await (connect_to(bound) && listener->accept());
    auto [conn, peer] = must(std::move(accepted));
    const int fd = test::fd_of(*conn);
    EXPECT_TRUE(test::fd_cloexec(fd));
    EXPECT_EQ(test::int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(test::int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
    EXPECT_EQ(test::int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
    EXPECT_EQ(test::int_option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(conn->remote_addr(), peer);
  }());
}

// The accepted connection's addresses come from the accept itself and,
// for a listener bound to one address, from the listener: a wildcard
// listener must still report the address the client reached.
TEST(KernelTcpListener, AcceptedConnectionsKnowBothAddresses) {
  TestRuntime t;
  for (const char* listen_on : {"127.0.0.1:0", "0.0.0.0:0"}) {
    SCOPED_TRACE(listen_on);
    t.run([listen_on]() -> io::Task<> {
      SharedStreamListener listener =
          must(DefaultTcpListenFactory(co_await asio::this_coro::executor).listen_tcp(addr(listen_on)));
      const SocketAddr reached = with_port("127.0.0.1", listener->local_addr()->port);
      auto [client, accepted] = co_await (connect_to(reached) && listener->accept());
      auto [conn, peer] = must(std::move(accepted));
      EXPECT_EQ(conn->local_addr(), reached);
      EXPECT_EQ(conn->remote_addr(), *local_address(client.native_handle()));
      EXPECT_EQ(test::int_option(test::fd_of(*conn), IPPROTO_TCP, TCP_NODELAY), 1);
    }());
  }
}

TEST(KernelTcpListener, CloseEndsWaitingAndLaterAccepts) {
  const auto so_error_limit = vexa::testing::so_error_untranslated();
  TestRuntime t;
  t.run([&]() -> io::Task<> {
    SharedStreamListener listener =
        must(DefaultTcpListenFactory(co_await asio::this_coro::executor).listen_tcp(addr("127.0.0.1:0")));
    const SocketAddr bound = *listener->local_addr();
    auto [waiting, closed] = co_await (listener->accept() && test::close_from_another_thread(*listener));
    EXPECT_EQ(test::error_kind(waiting), Kind::Closed);
    EXPECT_EQ(test::error_kind(co_await listener->accept()), Kind::Closed);
    must(listener->close());
    EXPECT_EQ(listener->local_addr(), bound);
    // The descriptor went with the last reference: the port refuses now.
    if (so_error_limit) co_return;
    Tcp::socket client(co_await asio::this_coro::executor);
    auto [ec] = co_await client.async_connect(to_tcp(bound), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec, asio::error::connection_refused);
  }());
  if (so_error_limit) GTEST_SKIP() << "the refused connect is not checked: " << *so_error_limit;
}

TEST(ListenFactories, SecondListenerOnTheSameAddressIsRefused) {
  TestRuntime t;
  auto ex = t.context().get_executor();
  DefaultTcpListenFactory tcp(ex);
  DefaultUdpListenFactory udp(ex);
  SharedStreamListener first = must(tcp.listen_tcp(addr("127.0.0.1:0")));
  Result<SharedStreamListener> second = tcp.listen_tcp(*first->local_addr());
  ASSERT_FALSE(second.has_value());
  ASSERT_NE(second.error().io_error(), nullptr);
  EXPECT_EQ(second.error().io_error()->kind(), base::IoErrorKind::AddrInUse);

  const auto before = test::open_fds();
  SharedNetPacketConn port = must(udp.listen_udp(addr("127.0.0.1:0")));
  for (int fd : test::new_fds(before)) EXPECT_TRUE(test::fd_cloexec(fd)) << fd;
  Result<SharedNetPacketConn> again = udp.listen_udp(*port->local_addr());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().io_error()->kind(), base::IoErrorKind::AddrInUse);
}

// Listeners on several loops over one bound socket: the port is refused to
// any other bind (one with SO_REUSEPORT of this same user included), each
// listener takes connections from the one queue, and the port stays bound
// until the last of them closes.
TEST(ListenFactories, SharedListenersBindOnceAndEachAccepts) {
  TestRuntime t(2);
  const std::vector<asio::any_io_executor> loops{t.runtime().context(0).get_executor(),
                                                 t.runtime().context(1).get_executor()};
  const auto before = test::open_fds();
  std::vector<SharedStreamListener> listeners =
      must(DefaultTcpListenFactory(loops[0]).listen_tcp_shared(addr("127.0.0.1:0"), loops));
  for (int fd : test::new_fds(before)) EXPECT_TRUE(test::fd_cloexec(fd)) << fd;
  ASSERT_EQ(listeners.size(), 2u);
  const SocketAddr bound = *listeners[0]->local_addr();
  EXPECT_EQ(listeners[1]->local_addr(), bound);

  UniqueFd other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(other.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(other.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  const Tcp::endpoint ep = to_tcp(bound);
  EXPECT_NE(::bind(other.get(), ep.data(), static_cast<socklen_t>(ep.size())), 0);
  EXPECT_EQ(errno, EADDRINUSE);

  auto accepts = [&](SharedStreamListener listener) {
    return t.run([](SharedStreamListener l, SocketAddr to) -> io::Task<bool> {
      auto [client, accepted] = co_await (connect_to(to) && l->accept());
      co_return accepted.has_value() && accepted->second == *local_address(client.native_handle());
    }(std::move(listener), bound));
  };
  EXPECT_TRUE(accepts(listeners[0]));
  EXPECT_TRUE(accepts(listeners[1]));

  must(listeners[0]->close());
  EXPECT_FALSE(vexa::testing::can_bind_loopback(bound.port));
  EXPECT_TRUE(accepts(listeners[1]));
  must(listeners[1]->close());
  EXPECT_TRUE(vexa::testing::can_bind_loopback(bound.port));
}

// A connection wakes one loop waiting on the shared socket: a listener
// closed on one loop must not keep that loop in the running, or the
// connections meant for the others would wake it alone, and nobody would
// accept them.
TEST(ListenFactories, AClosedSharedListenerLeavesTheWakeUpsToTheOthers) {
  TestRuntime t(3);
  const std::vector<asio::any_io_executor> loops{t.runtime().context(0).get_executor(),
                                                 t.runtime().context(1).get_executor(),
                                                 t.runtime().context(2).get_executor()};
  std::vector<SharedStreamListener> listeners =
      must(DefaultTcpListenFactory(loops[0]).listen_tcp_shared(addr("127.0.0.1:0"), loops));
  const SocketAddr bound = *listeners[2]->local_addr();
  must(listeners[0]->close());
  must(listeners[1]->close());
  for (int i = 0; i < 3; ++i) {
    // The accept waits first; the client comes once it does.
    const bool accepted = t.run(
        [](SharedStreamListener l, SocketAddr to) -> io::Task<bool> {
          auto late_client = [](SocketAddr to) -> io::Task<Tcp::socket> {
            co_await vexa::testing::pause(std::chrono::milliseconds(50));
            co_return co_await connect_to(to);
          };
          auto [accepted, client] = co_await (l->accept() && late_client(to));
          co_return accepted.has_value();
        }(listeners[2], bound),
        std::chrono::seconds(20));
    EXPECT_TRUE(accepted);
  }
  must(listeners[2]->close());
}

// The kernel wakes the first idle loop in registration order. A loop that
// serves little keeps its place at the front, so that a run of
// connections, one after another, stays on the loop already awake for
// them; a loop that serves many sockets steps back behind the others, so
// that the same run spreads over every loop instead of piling up on one.
TEST(ListenFactories, ConnectionsOneAfterAnotherStayOnALightLoopAndSpreadOverLoadedOnes) {
  constexpr std::size_t kLoops = 4;
  constexpr int kConnections = 12;
  struct Case {
    const char* name;
    std::size_t sockets_per_loop;  // held open on every loop while the connections come
    bool spread;
  };
  const Case cases[] = {
      {"light", 0, false},
      {"loaded", WakeOneRegistration::kLightLoad, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRuntime t(kLoops);
    std::vector<asio::any_io_executor> loops;
    for (std::size_t i = 0; i < kLoops; ++i) loops.push_back(t.runtime().context(i).get_executor());
    std::vector<UniqueFd> held;
    std::vector<EdgeRegistration> load;
    for (const auto& loop : loops) {
      for (std::size_t i = 0; i < c.sockets_per_loop; ++i) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        held.emplace_back(fds[0]);
        held.emplace_back(fds[1]);
        load.push_back(must(EdgeReactor::register_with(loop, fds[0])));
      }
    }
    std::vector<SharedStreamListener> listeners =
        must(DefaultTcpListenFactory(loops[0]).listen_tcp_shared(addr("127.0.0.1:0"), loops));
    const SocketAddr bound = *listeners[0]->local_addr();
    std::array<std::atomic<int>, kLoops> taken{};
    std::atomic<int> total{0};
    std::vector<std::future<void>> accepting;
    for (std::size_t i = 0; i < kLoops; ++i) {
      accepting.push_back(asio::co_spawn(
          loops[i],
          [](SharedStreamListener l, std::atomic<int>& mine, std::atomic<int>& all) -> io::Task<void> {
            while (auto accepted = co_await l->accept()) {
              mine.fetch_add(1);
              all.fetch_add(1);
            }
          }(listeners[i], taken[i], total),
          asio::use_future));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < kConnections; ++i) {
      ASSERT_TRUE(connect_until_taken(bound, total, i)) << "connection " << i;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (auto& l : listeners) must(l->close());
    for (auto& f : accepting) f.wait();
    int most = 0;
    for (std::size_t i = 0; i < kLoops; ++i) {
      most = std::max(most, taken[i].load());
      if (c.spread) {
        EXPECT_GE(taken[i].load(), 1) << "loop " << i;
      }
    }
    // Taken in turn, each loop would have a quarter. A thread now and then
    // not back asleep in time passes one connection on, which leaves
    // the light loop well above half.
    if (!c.spread) {
      EXPECT_GT(most, kConnections / 2);
    }
    load.clear();
  }
}

// A listener on the first of `loops` alone, and one shared by all of them.
struct ListenerCase {
  const char* name;
  std::vector<SharedStreamListener> listeners;
};
std::vector<ListenerCase> alone_and_shared(const std::vector<asio::any_io_executor>& loops) {
  std::vector<ListenerCase> cases;
  cases.push_back({"alone", {must(DefaultTcpListenFactory(loops[0]).listen_tcp(addr("127.0.0.1:0")))}});
  cases.push_back({"shared", must(DefaultTcpListenFactory(loops[0]).listen_tcp_shared(addr("127.0.0.1:0"), loops))});
  return cases;
}

// The accept may run on another loop than the one whose reactor watches
// the socket: a connection that comes between the accept's empty attempt
// and the start of its wait reaches that reactor while no wait is pending,
// and the wait then started must still hear of it. A shared socket's other
// loop, which never accepts here, must not take the connections' wake-ups
// either. Each client connects the moment the one before was taken, so
// that it lands in that gap now and then; one connection never taken is a
// wake-up lost.
TEST(ListenFactories, AnAcceptOnAnotherLoopHearsOfEveryConnection) {
  constexpr int kConnections = 400;
  TestRuntime t(3);
  const std::vector<asio::any_io_executor> loops{t.runtime().context(0).get_executor(),
                                                 t.runtime().context(1).get_executor()};
  for (const ListenerCase& c : alone_and_shared(loops)) {
    SCOPED_TRACE(c.name);
    const SharedStreamListener listener = c.listeners.front();
    const SocketAddr bound = *listener->local_addr();
    std::atomic<int> total{0};
    std::future<void> accepting = asio::co_spawn(
        t.runtime().context(2).get_executor(),
        [](SharedStreamListener l, std::atomic<int>& all) -> io::Task<void> {
          while (auto accepted = co_await l->accept()) all.fetch_add(1);
        }(listener, total),
        asio::use_future);
    for (int i = 0; i < kConnections; ++i) {
      ASSERT_TRUE(connect_until_taken(bound, total, i)) << "connection " << i << " was never taken";
    }
    for (const auto& l : c.listeners) must(l->close());
    accepting.wait();
  }
}

// Connections queued together (here before any accept waits, so that one
// report stands for all of them) are each taken without another one
// coming: a loop that took one and found more waiting must accept again,
// not wait for the next report, which none of the queued ones will send.
// Afterwards, a run of clients each connecting while the one before is
// being taken lands some connections in the same report too.
TEST(ListenFactories, ConnectionsQueuedUnderOneReportAreAllTaken) {
  constexpr int kQueued = 5;
  constexpr int kBursts = 40;
  TestRuntime t(2);
  const std::vector<asio::any_io_executor> loops{t.runtime().context(0).get_executor(),
                                                 t.runtime().context(1).get_executor()};
  for (const ListenerCase& c : alone_and_shared(loops)) {
    SCOPED_TRACE(c.name);
    const SocketAddr bound = *c.listeners.front()->local_addr();
    const Tcp::endpoint ep = to_tcp(bound);
    auto connect_burst = [&ep] {
      std::vector<UniqueFd> clients;
      for (int i = 0; i < kQueued; ++i) {
        clients.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(::connect(clients.back().get(), ep.data(), static_cast<socklen_t>(ep.size())), 0);
      }
      return clients;
    };
    const std::vector<UniqueFd> before_any = connect_burst();
    std::atomic<int> total{0};
    std::vector<std::future<void>> accepting;
    for (std::size_t i = 0; i < c.listeners.size(); ++i) {
      accepting.push_back(asio::co_spawn(
          loops[i],
          [](SharedStreamListener l, std::atomic<int>& all) -> io::Task<void> {
            while (auto accepted = co_await l->accept()) all.fetch_add(1);
          }(c.listeners[i], total),
          asio::use_future));
    }
    auto taken = [&total](int n) {
      for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
           total.load() < n && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return total.load();
    };
    EXPECT_EQ(taken(kQueued), kQueued);
    for (int burst = 1; burst <= kBursts && !::testing::Test::HasFailure(); ++burst) {
      const std::vector<UniqueFd> clients = connect_burst();
      EXPECT_EQ(taken((burst + 1) * kQueued), (burst + 1) * kQueued) << "burst " << burst;
    }
    for (const auto& l : c.listeners) must(l->close());
    for (auto& f : accepting) f.wait();
  }
}

TEST(Ipv6OnlyBinders, RefuseIpv4Addresses) {
  TestRuntime t;
  auto ex = t.context().get_executor();
  const SocketAddr v4 = addr("127.0.0.1:53");
  const std::vector<BaseError> errors{Ipv6OnlyTcpBinder(ex).listen_tcp(v4).error(),
                                      Ipv6OnlyUdpBinder(ex).listen_udp(v4).error()};
  for (const BaseError& e : errors) {
    EXPECT_EQ(e.kind(), Kind::Io);
    EXPECT_EQ(e.message(), "IPv6-only binder requires an IPv6 address");
    EXPECT_EQ(e.io_error()->kind(), base::IoErrorKind::InvalidInput);
  }
}

// The IPv6-only sockets share their port with IPv4 sockets on the wildcard
// addresses (which a dual-stack IPv6 socket would not); traffic stays on
// loopback and reaches the socket of its own family.
TEST(Ipv6OnlyBinders, ShareAPortWithIpv4Sockets) {
  TestRuntime t;
  if (!DefaultTcpListenFactory(t.context().get_executor()).listen_tcp(addr("[::1]:0"))) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  t.run([]() -> io::Task<> {
    auto ex = co_await asio::this_coro::executor;
    SharedStreamListener v4 = must(DefaultTcpListenFactory(ex).listen_tcp(addr("0.0.0.0:0")));
    const std::uint16_t port = v4->local_addr()->port;
    const auto before = test::open_fds();
    SharedStreamListener v6 = must(Ipv6OnlyTcpBinder(ex).listen_tcp(with_port("::", port)));
    for (int fd : test::new_fds(before)) EXPECT_TRUE(test::fd_cloexec(fd)) << fd;

    auto [c6, got6] = co_await (connect_to(with_port("::1", port)) && v6->accept());
    EXPECT_EQ(must(std::move(got6)).second.ip.to_string(), "::1");
    auto [c4, got4] = co_await (connect_to(with_port("127.0.0.1", port)) && v4->accept());
    EXPECT_EQ(must(std::move(got4)).second.ip.to_string(), "127.0.0.1");

    SharedNetPacketConn u4 = must(DefaultUdpListenFactory(ex).listen_udp(addr("0.0.0.0:0")));
    const std::uint16_t uport = u4->local_addr()->port;
    SharedNetPacketConn u6 = must(Ipv6OnlyUdpBinder(ex).listen_udp(with_port("::", uport)));
    SharedNetPacketConn from = must(DefaultUdpListenFactory(ex).listen_udp(addr("[::1]:0")));
    must(co_await from->write_to(byte_view("six"), with_port("::1", uport)));
    std::uint8_t b[8];
    auto [n, source] = must(co_await u6->read_from(b));
    EXPECT_EQ(test::text_of({b, n}), "six");
    EXPECT_EQ(source, *from->local_addr());
  }());
}

}  // namespace
}  // namespace vexa::net

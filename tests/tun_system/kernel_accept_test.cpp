/*
 * Drives KernelAcceptSource over real loopback sockets: a client binds a port, the NAT table gets
 * an entry under that port, the client connects, and the accepted flow must carry the two
 * addresses of the entry. The source shares its NAT table and ledger with the fixture, so a
 * mapping entered by a test is the one the accept finds. The client's port has to be known before
 * the mapping is made, and the mapping has to be there before accept runs. Further tests cover a
 * peer without a mapping, closing the source, and a second listener.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "support/test_runtime.hpp"
#include "support/tun_packets.hpp"
#include "tun_system/kernel_accept.hpp"
#include "tun_system/system_fixture.hpp"

namespace vexa::tun_system::kernel_accept {

using namespace std::chrono_literals;
using testing::sock;

// A plain client socket of the test thread, bound to a port of its own
// before it connects, as the rewritten flows come from their NAT port.
class BoundClient {
 public:
  // Binds at once with port 0, so the kernel picks a free port. Callers check bound() before they
  // rely on port(), which stays 0 when the bind failed.
  explicit BoundClient(bool ipv6 = false) : ipv6_(ipv6) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage any{};
    socklen_t len = ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (ipv6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&any);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&any);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    // getsockname overwrites the same storage with the address the kernel chose; without it the
    // port read below would still be the 0 given to bind.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&any), len) == 0 &&
             ::getsockname(fd_, reinterpret_cast<sockaddr*>(&any), &len) == 0;
    port_ =
        ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&any)->sin6_port : reinterpret_cast<sockaddr_in*>(&any)->sin_port);
  }
  ~BoundClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  std::uint16_t port() const { return port_; }
  bool connect_to(std::uint16_t port) {
    sockaddr_storage to{};
    socklen_t len = ipv6_ ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (ipv6_) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&to);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      a->sin6_port = htons(port);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&to);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a->sin_port = htons(port);
    }
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&to), len) == 0;
  }
  // What the peer's close looks like from here: 0 for an orderly end.
  ssize_t read_end() {
    char byte;
    // If the peer keeps the connection open and silent, recv fails with -1 after 10 seconds
    // instead of blocking the test for good.
    timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    return ::recv(fd_, &byte, 1, 0);
  }

 private:
  bool ipv6_;
  int fd_ = -1;
  bool bound_ = false;
  std::uint16_t port_ = 0;
};

// Listener 0 is on 127.0.0.1. Listener 1, on ::1, exists only when it was asked for and could be
// bound, so a test that needs it checks the size of listeners first.
struct AcceptRig {
  testing::TestRuntime rt;
  test::SystemFixture fx;
  std::vector<net::SharedStreamListener> listeners;
  std::shared_ptr<KernelAcceptSource> source;

  explicit AcceptRig(bool with_ipv6 = false) {
    listeners.push_back(*bind_kernel_listener(rt.strand(), *base::IpAddr::parse("127.0.0.1")));
    if (with_ipv6) {
      auto v6 = bind_kernel_listener(rt.strand(), *base::IpAddr::parse("::1"));
      if (v6) listeners.push_back(std::move(*v6));
    }
    source = std::make_shared<KernelAcceptSource>(fx.ctx->nat, fx.ctx->ledger, listeners);
  }
  std::uint16_t port(std::size_t i) const { return listeners.at(i)->local_addr()->port; }
  // Enters the mapping under a given port instead of letting map_flow allocate one, because the
  // accepted socket shows the port the client really bound.
  void map(std::uint16_t nat_port, const char* client, const char* destination) {
    fx.ctx->nat->insert_entry(nat_port, NatEntry{.client = sock(client), .destination = sock(destination)});
  }
};

TEST(KernelAccept, AnAcceptedPeerBecomesTheFlowItsNatPortStandsFor) {
  AcceptRig rig;
  BoundClient client;
  ASSERT_TRUE(client.bound());
  rig.map(client.port(), "10.0.0.2:40000", "203.0.113.5:443");
  // connect returns once the kernel has finished the handshake; the connection then waits in the
  // listener's backlog for the accept below.
  ASSERT_TRUE(client.connect_to(rig.port(0)));

  auto flow = rig.rt.run(rig.source->accept());
  ASSERT_TRUE(flow) << flow.error().message();
  EXPECT_EQ(flow->source, sock("10.0.0.2:40000"));
  EXPECT_EQ(flow->destination, sock("203.0.113.5:443"));
  // The connection passes bytes unchanged: the relay may splice past it.
  EXPECT_NE(flow->conn->kernel_stream(), nullptr);

  // Held: however long it stays quiet, the mapping stays.
  rig.fx.clock->advance(600s);
  EXPECT_EQ(release_expired_flows(*rig.fx.ctx), 0u);
  flow->conn.reset();
  EXPECT_EQ(client.read_end(), 0);
  // The end of the connection does not remove the entry. It goes with the sweep that runs after
  // the clock has moved on by kFlowIdleLimit.
  EXPECT_TRUE(rig.fx.ctx->nat->entry(client.port()));
  rig.fx.clock->advance(kFlowIdleLimit);
  EXPECT_EQ(release_expired_flows(*rig.fx.ctx), 1u);
  EXPECT_FALSE(rig.fx.ctx->nat->entry(client.port()));
}

TEST(KernelAccept, APeerWithoutMappingIsClosedAndTheNextAcceptGoesOn) {
  AcceptRig rig;
  BoundClient stray;
  ASSERT_TRUE(stray.bound());
  ASSERT_TRUE(stray.connect_to(rig.port(0)));
  // An unmapped peer costs one accept call, which returns the error; the same source is used again
  // below and delivers the next client.
  auto refused = rig.rt.run(rig.source->accept());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "no NAT mapping for kernel accept peer 127.0.0.1:" + std::to_string(stray.port()));
  // Both an orderly end (0) and a reset (-1) will do here.
  EXPECT_LE(stray.read_end(), 0);

  BoundClient mapped;
  rig.map(mapped.port(), "10.0.0.2:40001", "203.0.113.5:80");
  ASSERT_TRUE(mapped.connect_to(rig.port(0)));
  auto flow = rig.rt.run(rig.source->accept());
  ASSERT_TRUE(flow);
  EXPECT_EQ(flow->source, sock("10.0.0.2:40001"));

  // After the table was closed nothing is found any more.
  rig.fx.ctx->nat->close();
  BoundClient late;
  rig.map(late.port(), "10.0.0.2:40002", "203.0.113.5:80");
  ASSERT_TRUE(late.connect_to(rig.port(0)));
  EXPECT_FALSE(rig.rt.run(rig.source->accept()));
}

TEST(KernelAccept, CloseEndsAPendingAcceptAndFreesTheListenerPort) {
  AcceptRig rig;
  // Read first, because port() needs the listener that the next line drops. The rig gives up its
  // own references so that they cannot keep the socket listening after close().
  const std::uint16_t port = rig.port(0);
  rig.listeners.clear();
  // The source is a parameter and not a capture: parameters are copied into the coroutine's frame,
  // while captures stay in the closure object.
  auto ended = rig.rt.run([](std::shared_ptr<KernelAcceptSource> source) -> io::Task<base::Result<>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto closer = [](std::shared_ptr<KernelAcceptSource> s) -> io::Task<void> {
      co_await testing::pause(50ms);
      s->close();
    };
    // The && waits for both sides. The closer yields no value, so the result is that of the accept
    // alone.
    auto accepted = co_await (source->accept() && closer(source));
    if (accepted) co_return base::fail(base::message("accepted after close"));
    // Closed is the expected end and becomes success; another error is passed on so that the
    // assertion can print it.
    co_return accepted.error().is(base::BaseError::Kind::Closed) ? base::Result<>{} : base::fail(accepted.error());
  }(rig.source));
  EXPECT_TRUE(ended) << ended.error().message();
  EXPECT_EQ(rig.source->listener_count(), 0u);
  BoundClient client;
  EXPECT_FALSE(client.connect_to(port));
  EXPECT_FALSE(rig.rt.run(rig.source->accept()));
}

TEST(KernelAccept, AConnectionOnTheSecondListenerIsTakenWhileTheFirstHasNone) {
  AcceptRig rig(true);
  if (rig.listeners.size() < 2) GTEST_SKIP() << "no IPv6 loopback here";
  BoundClient client(true);
  ASSERT_TRUE(client.bound());
  // Listener 0 gets no connection at all, so an accept that waited for the listeners one after the
  // other would hang here.
  rig.map(client.port(), "[fd00::2]:40000", "[2001:db8::5]:443");
  ASSERT_TRUE(client.connect_to(rig.port(1)));
  auto flow = rig.rt.run(rig.source->accept());
  ASSERT_TRUE(flow) << flow.error().message();
  EXPECT_EQ(flow->source, sock("[fd00::2]:40000"));
}

}  // namespace vexa::tun_system::kernel_accept

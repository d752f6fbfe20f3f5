#include "net/udp_group.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "net/endpoint.hpp"
#include "net/net_test_support.hpp"
#include "net/socket_util.hpp"
#include "rt/worker_loops.hpp"
#include "support/emulation.hpp"
#include "support/test_runtime.hpp"

namespace vexa::net {
namespace {

using namespace std::chrono_literals;
using test::addr;
using test::must;
using vexa::testing::TestRuntime;

// A socket of another owner on `at`: with SO_REUSEPORT when `reuse_port`;
// none when the bind is refused.
UniqueFd foreign_socket(const SocketAddr& at, bool reuse_port) {
  const auto ep = to_udp(at);
  UniqueFd fd(::socket(ep.data()->sa_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const int one = 1;
  if (reuse_port) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (at.ip.is_v6()) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd.get(), ep.data(), static_cast<socklen_t>(ep.size())) != 0) return UniqueFd();
  return fd;
}

std::size_t drain(int fd) {
  std::size_t n = 0;
  std::uint8_t buf[64];
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++n;
  return n;
}

std::size_t drain(NetPacketConn& conn) {
  std::size_t n = 0;
  std::uint8_t buf[64];
  while (auto got = conn.try_read_from(buf)) {
    if (!*got) break;
    ++n;
  }
  return n;
}

std::optional<std::string> ipv6_missing() {
  UniqueFd probe = foreign_socket(addr("[::1]:0"), false);
  if (!probe) return "no IPv6 loopback";
  return std::nullopt;
}

// Each loop holds a socket of the port and takes a share of its datagrams;
// a socket of this user that joins the port later takes none.
TEST(ReusePortUdpBinder, EveryLoopReadsAShareAndLateJoinersNone) {
  if (auto reason = testing::reuseport_steering_unsupported()) GTEST_SKIP() << *reason;
  TestRuntime t{3};
  const auto loops = rt::worker_loops(t.runtime_ptr());
  ASSERT_EQ(loops.size(), 3u);
  struct Case {
    const char* listen;
    bool v6_only;
  };
  for (const Case c : {Case{"127.0.0.1:0", false}, Case{"[::1]:0", true}}) {
    SCOPED_TRACE(c.listen);
    if (c.v6_only && ipv6_missing()) continue;
    std::vector<PlacedPacketConn> group = must(ReusePortUdpBinder(loops, c.v6_only).listen_udp_group(addr(c.listen)));
    ASSERT_EQ(group.size(), loops.size());
    const SocketAddr port = *group[0].conn->local_addr();
    EXPECT_NE(port.port, 0);
    for (std::size_t i = 0; i < group.size(); ++i) {
      EXPECT_EQ(group[i].conn->local_addr(), port);
      EXPECT_TRUE(group[i].executor == loops[i]) << "socket " << i << " sits on its own loop";
    }
    EXPECT_FALSE(foreign_socket(port, false)) << "a plain bind is refused";
    UniqueFd stray = foreign_socket(port, true);
    ASSERT_TRUE(stray) << "the kernel lets a socket of the same user join";

    constexpr std::size_t kSent = 300;
    UniqueFd client = foreign_socket(addr(c.v6_only ? "[::1]:0" : "127.0.0.1:0"), false);
    const auto to = to_udp(port);
    for (std::size_t i = 0; i < kSent; ++i) {
      ASSERT_EQ(::sendto(client.get(), "q", 1, 0, to.data(), static_cast<socklen_t>(to.size())), 1);
    }
    std::this_thread::sleep_for(100ms);
    std::size_t total = 0;
    for (std::size_t i = 0; i < group.size(); ++i) {
      const std::size_t got = drain(*group[i].conn);
      EXPECT_GT(got, kSent / 10) << "socket " << i;
      total += got;
    }
    EXPECT_EQ(total, kSent);
    EXPECT_EQ(drain(stray.get()), 0u);

    // Closed, the group frees the port for a plain socket.
    for (auto& g : group) must(g.conn->close());
    group.clear();
    stray = UniqueFd();
    EXPECT_TRUE(foreign_socket(port, false));
  }
}

// The port's earlier holders refuse the group as they would a plain bind:
// a second daemon on the same address fails instead of sharing it.
TEST(ReusePortUdpBinder, APortAlreadyHeldIsRefused) {
  TestRuntime t{2};
  const auto loops = rt::worker_loops(t.runtime_ptr());
  struct Case {
    const char* what;
    const char* held;  // the holder's address, on the port the binder asks for
    const char* asked;
    bool reuse_port;
  };
  const Case cases[] = {
      {"plain socket", "127.0.0.1", "127.0.0.1", false},
      {"SO_REUSEPORT socket", "127.0.0.1", "127.0.0.1", true},
      {"SO_REUSEPORT socket on the wildcard", "0.0.0.0", "127.0.0.1", true},
      {"SO_REUSEPORT socket, wildcard asked", "127.0.0.1", "0.0.0.0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UniqueFd holder = foreign_socket(addr(std::string(c.held) + ":0"), c.reuse_port);
    ASSERT_TRUE(holder);
    const std::uint16_t port = local_address(holder.get())->port;
    const SocketAddr asked{*base::IpAddr::parse(c.asked), port};
    for (const auto& binder : {ReusePortUdpBinder(loops, false), ReusePortUdpBinder({loops[0]}, false)}) {
      auto got = binder.listen_udp_group(asked);
      ASSERT_FALSE(got.has_value());
      ASSERT_NE(got.error().io_error(), nullptr);
      EXPECT_EQ(got.error().io_error()->kind(), base::IoErrorKind::AddrInUse);
    }
  }

  const SocketAddr v4 = addr("127.0.0.1:0");
  auto refused = ReusePortUdpBinder(loops, true).listen_udp_group(v4);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "IPv6-only binder requires an IPv6 address");
  EXPECT_FALSE(ReusePortUdpBinder({}, false).listen_udp_group(v4).has_value());

  // One loop: one plain socket, which no later socket can join.
  std::vector<PlacedPacketConn> one = must(ReusePortUdpBinder({loops[0]}, false).listen_udp_group(v4));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_FALSE(foreign_socket(*one[0].conn->local_addr(), true));
}

}  // namespace
}  // namespace vexa::net

/*
 * Drives RuntimeDialer over real loopback sockets and checks what callers and the kernel then see.
 * A stream dial goes from network name through resolver or literal to candidate addresses, socket
 * options, the descriptor gate and the connect; a packet listen picks its bind address and family
 * from the text and the remote hint. The fixture's runtime runs each coroutine to its end and
 * hands back the result, so the tests read as blocking code. Resolver slots and gate must be set
 * before the dial they should affect. Most failures are compared by exact text, so a reworded
 * message has to change here too.
 */
#include "rt/dialer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/socket_hook.hpp"
#include "io/slots.hpp"
#include "net/endpoint.hpp"
#include "support/descriptors.hpp"
#include "support/emulation.hpp"
#include "support/error_text.hpp"
#include "support/test_runtime.hpp"

namespace vexa::rt {
namespace {

using base::BaseError;
using base::IoError;
using base::IpAddr;
using base::SocketAddr;
using constant::DnsPrefer;
using io::Task;
using testing::error_text;
using testing::fd_of;
using testing::int_option;
using testing::TestRuntime;
using Tcp = asio::ip::tcp;

// Gives the same answer for every host and records each name asked, so tests can tell both where
// an answer came from and whether a lookup took place at all.
class FakeResolver final : public io::IpResolver {
 public:
  explicit FakeResolver(std::optional<IpAddr> answer) : answer_(answer) {}
  // The host is taken by value: it lives in the coroutine frame and stays valid even if the
  // caller's string is gone when the body runs.
  Task<std::optional<IpAddr>> lookup_ip(std::string host) override {
    {
      // The lock lets asked() be called from the test's thread whichever thread runs the lookup.
      // The inner scope releases it before the coroutine returns.
      std::lock_guard lock(mutex_);
      asked_.push_back(host);
    }
    co_return answer_;
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::optional<IpAddr> answer_;
  mutable std::mutex mutex_;
  std::vector<std::string> asked_;
};

// Reads back the device a socket is bound to, or an empty string when it is bound to none. The
// failure text is longer than a device name can be, so a failed read cannot pass for either
// result.
std::string bound_device(int fd) {
  char name[IFNAMSIZ + 1] = {};
  socklen_t len = sizeof name;
  if (::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return "<getsockopt failed>";
  // The length the kernel reports includes the closing NUL, 3 for "lo", and is 0 for an unbound
  // socket. strnlen drops the NUL and never reads past that length.
  return std::string(name, ::strnlen(name, len));
}

// A real listener on loopback; accepted connections are taken on demand.
struct Listener {
  // The constructor already binds and listens, so the kernel completes handshakes before accept is
  // called. That is why a dial can finish while the test itself is still waiting for it.
  Listener(asio::io_context& ioc, const char* ip) : acceptor(ioc, Tcp::endpoint(asio::ip::make_address(ip), 0)) {}
  std::string address() const { return net::from_endpoint(acceptor.local_endpoint()).to_string(); }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  Tcp::acceptor acceptor;
};

// Global slots and the descriptor gate are process-wide: every test leaves
// them as it found them.
class DialerTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT as well, so a test that stops halfway does not leave its resolver,
  // gate limit or hook to the next one.
  void TearDown() override {
    io::set_default_ip_resolver(nullptr);
    io::set_secondary_ip_resolver(nullptr);
    base::socket_hook::set_probe(-1, 0);
    base::socket_hook::set_hook(nullptr);
  }
  std::shared_ptr<RuntimeDialer> dialer(RuntimeDialerOptions o = {}) {
    // Each call builds a new dialer with its own options. What dialers share is the runtime and
    // the process-wide slots, so a resolver set by a test reaches all of its dialers.
    return std::make_shared<RuntimeDialer>(t.runtime_ptr(), std::move(o));
  }
  DialResult<io::StreamConnPtr> dial(const std::shared_ptr<RuntimeDialer>& d, std::string network,
                                     std::string address) {
    return t.run(d->dial_context(std::move(network), std::move(address)));
  }
  DialResult<net::NetPacketConnPtr> listen(const std::shared_ptr<RuntimeDialer>& d, std::string address,
                                           std::optional<SocketAddr> hint) {
    return t.run(d->listen_packet("udp", std::move(address), hint));
  }

  TestRuntime t;
};

TEST_F(DialerTest, RefusesUnsupportedNetworks) {
  auto d = dialer();
  // The address is well formed, so only the network name can cause the refusal. Names are neither
  // trimmed nor folded to lower case, and the message repeats them as given, trailing space
  // included.
  for (const char* network : {"udp", "TCP", "tcp "}) {
    auto r = dial(d, network, "127.0.0.1:1");
    ASSERT_FALSE(r);
    EXPECT_EQ(error_text(r.error()), std::string("RuntimeDialer.dial_context: 仅支持 tcp/tcp4/tcp6，得 ") + network);
  }
}

TEST_F(DialerTest, ConnectsToLoopbackListenersWithKeepAlive) {
  Listener v4(t.context(), "127.0.0.1");
  Listener v6(t.context(), "::1");
  auto d = dialer();
  struct Case {
    const char* network;
    std::string address;
    Listener* target;
  };
  const Case cases[] = {
      {"tcp", v4.address(), &v4},
      {"tcp4", v4.address(), &v4},
      {"tcp", v6.address(), &v6},
      {"tcp6", v6.address(), &v6},
      {"tcp", "localhost:" + std::to_string(v4.port()), &v4},  // system resolver on the blocking pool
  };
  for (const auto& c : cases) {
    auto r = dial(d, c.network, c.address);
    ASSERT_TRUE(r) << c.address << ": " << error_text(r.error());
    io::StreamConn& conn = **r;
    const int fd = fd_of(conn);
    ASSERT_GE(fd, 0);
    // Shows which listener was reached, not just that some dial succeeded. For localhost the
    // system may list ::1 too; the dial still has to end at the IPv4 listener.
    EXPECT_EQ(conn.remote_addr(), net::from_endpoint(c.target->acceptor.local_endpoint())) << c.address;
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    // Keep-alive being on is not enough: the system's default idle time is far longer, so the
    // 15-second idle time and interval are checked one by one.
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    // Close-on-exec keeps the descriptor out of programs the process starts. Non-blocking mode
    // keeps a read or write on it from stalling the event loop's thread.
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    // The listener sees the connection and bytes cross it.
    Tcp::socket peer = c.target->acceptor.accept();
    const std::string hello = "hello";
    // Five bytes fit into the socket buffer, so the write can finish before the peer reads. Larger
    // data could block here, because the peer reads only after this line.
    auto w = t.run(conn.write({reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()}));
    ASSERT_TRUE(w);
    char got[5];
    asio::read(peer, asio::buffer(got));
    EXPECT_EQ(std::string(got, 5), hello);
  }
}

TEST_F(DialerTest, ClosedPortGivesConnectionRefused) {
  if (auto reason = vexa::testing::so_error_untranslated()) GTEST_SKIP() << *reason;
  // Bound but not listening: the port stays ours and refuses connections.
  Tcp::socket closed(t.context(), Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The port is the one the kernel gave the bound socket, which stays open to the end of the test
  // so that nobody else can start listening on it.
  const auto address = net::from_endpoint(closed.local_endpoint()).to_string();
  auto r = dial(dialer(), "tcp", address);
  ASSERT_FALSE(r);
  auto* err = dynamic_cast<const BaseError*>(r.error().get());
  ASSERT_NE(err, nullptr) << error_text(r.error());
  ASSERT_TRUE(err->is(BaseError::Kind::Io));
  // The system error number must survive the trip through the dialer, since callers can tell a
  // refusal from other failures by it. The message is the plain system text with no prefix.
  EXPECT_EQ(err->io_error()->raw_os_error(), ECONNREFUSED);
  EXPECT_EQ(err->message(), std::strerror(ECONNREFUSED));
}

TEST_F(DialerTest, NoCandidateOfTheNetworksFamily) {
  // The literal parses and needs no lookup, but the tcp4 filter removes its only address. The
  // error is raised for an empty candidate list, not by a failed connect.
  auto r = dial(dialer(), "tcp4", "[::1]:9");
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "RuntimeDialer.dial_context: [::1]:9（tcp4）解析无候选地址");
  // Here the network allows both families and the preference alone empties the list: Ipv4 is a
  // filter, unlike Ipv4Prefer, which only reorders.
  auto v4only = dialer({.ip_preference = DnsPrefer::Ipv4});
  r = dial(v4only, "tcp", "[::1]:9");
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "RuntimeDialer.dial_context: [::1]:9（tcp）解析无候选地址");
}

TEST_F(DialerTest, InjectedResolverServesNamesOnly) {
  Listener v4(t.context(), "127.0.0.1");
  Listener v6(t.context(), "::1");
  // Answers ::1 to every name. The test domain does not exist in public DNS, so arriving at the
  // IPv6 listener proves that this answer was used.
  auto resolver = std::make_shared<FakeResolver>(IpAddr::parse("::1"));
  io::set_default_ip_resolver(resolver);
  auto d = dialer();
  // A name goes to the resolver once; its answer is dialled as it is, even
  // against the network's family.
  auto r = dial(d, "tcp4", "[proxy.test]:" + std::to_string(v6.port()));
  ASSERT_TRUE(r) << error_text(r.error());
  EXPECT_EQ((*r)->remote_addr(), net::from_endpoint(v6.acceptor.local_endpoint()));
  EXPECT_EQ(resolver->asked(), (std::vector<std::string>{"proxy.test"}));
  // Literals never reach it.
  ASSERT_TRUE(dial(d, "tcp", v4.address()));
  ASSERT_TRUE(dial(d, "tcp", v6.address()));
  EXPECT_EQ(resolver->asked().size(), 1u);
  // Addresses without a usable port bypass it and fail in the system lookup,
  // whose error comes back unchanged.
  struct Case {
    const char* address;
    const char* text;
  };
  for (const Case& c : {Case{"proxy.test", "invalid socket address"}, Case{"proxy.test:", "invalid port value"},
                        Case{"proxy.test:99999", "invalid port value"}}) {
    auto bad = dial(d, "tcp", c.address);
    ASSERT_FALSE(bad) << c.address;
    // The cast is to IoError, not BaseError: the lookup's own error object is passed on without
    // the dialer's prefix.
    auto* io_err = dynamic_cast<const IoError*>(bad.error().get());
    ASSERT_NE(io_err, nullptr) << c.address;
    EXPECT_EQ(io_err->message(), c.text);
  }
  EXPECT_EQ(resolver->asked().size(), 1u);
  // A system-only dialer never asks it.
  auto system_only = dialer({.system_lookup_only = true});
  // The fake is still installed in the default slot and would have recorded the name, so an
  // unchanged count shows that the option bypasses the slot.
  ASSERT_TRUE(dial(system_only, "tcp", "localhost:" + std::to_string(v4.port())));
  EXPECT_EQ(resolver->asked().size(), 1u);
}

TEST_F(DialerTest, InjectedResolverFailureAndSecondarySlot) {
  Listener v4(t.context(), "127.0.0.1");
  // An installed resolver without an answer ends the dial; there is no second try through the
  // system lookup. The error names the host without its port.
  io::set_default_ip_resolver(std::make_shared<FakeResolver>(std::nullopt));
  auto r = dial(dialer(), "tcp", "nowhere.test:443");
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "RuntimeDialer.dial_context: 注入 resolver 解析 host nowhere.test 失败");

  auto secondary = std::make_shared<FakeResolver>(IpAddr::parse("127.0.0.1"));
  io::set_secondary_ip_resolver(secondary);
  auto via_secondary = dialer({.use_secondary_resolver = true});
  // The default slot still holds the resolver that finds nothing, so this dial can succeed only by
  // asking the secondary one.
  ASSERT_TRUE(dial(via_secondary, "tcp", "proxy.test:" + std::to_string(v4.port())));
  EXPECT_EQ(secondary->asked(), (std::vector<std::string>{"proxy.test"}));
}

TEST_F(DialerTest, GateRefusalIsTheError) {
  Listener v4(t.context(), "127.0.0.1");
  // Any new descriptor number is above a limit of 0: every socket is refused.
  base::socket_hook::set_probe(STDERR_FILENO, 0);
  auto r = dial(dialer(), "tcp", v4.address());
  ASSERT_FALSE(r);
  auto* err = dynamic_cast<const BaseError*>(r.error().get());
  ASSERT_NE(err, nullptr);
  ASSERT_TRUE(err->is(BaseError::Kind::Io));
  // The refusal is reported as a permission error, which keeps it apart from a refused connection
  // even though the listener here would have accepted.
  EXPECT_EQ(err->io_error()->kind(), base::IoErrorKind::PermissionDenied);
  EXPECT_EQ(err->message(), "connect_tcp: fd 耗尽闸门拒绝新连接（vexa_base::socket_hook）");

  // Packet sockets pass the same gate. An empty address with no hint leaves nothing else to fail,
  // and the prefix tells which path was refused.
  auto u = listen(dialer(), "", std::nullopt);
  ASSERT_FALSE(u);
  EXPECT_EQ(error_text(u.error()), "RuntimeUdpConn: fd 耗尽闸门拒绝新连接（vexa_base::socket_hook）");
}

// Tries the option on a throwaway socket instead of looking at the user id, because permission
// depends on capabilities and the kernel. If no socket can be made, the option call fails on the
// bad descriptor and the answer is false.
bool may_bind_device() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const bool ok = ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "lo", 2) == 0;
  ::close(fd);
  return ok;
}

TEST_F(DialerTest, InterfaceAndMarkOnDialledSockets) {
  if (!may_bind_device()) GTEST_SKIP() << "SO_BINDTODEVICE not permitted";
  if (auto reason = vexa::testing::bound_device_unreadable()) GTEST_SKIP() << *reason;
  if (auto reason = vexa::testing::so_mark_unsupported()) GTEST_SKIP() << *reason;
  // Loopback destinations are never bound, but still marked.
  Listener v4(t.context(), "127.0.0.1");
  auto d = dialer({.interface_name = "lo", .routing_mark = 0x77});
  // The dialer names an interface, yet the socket must stay unbound because the destination is
  // loopback. The mark has no such exception.
  auto r = dial(d, "tcp", v4.address());
  ASSERT_TRUE(r) << error_text(r.error());
  EXPECT_EQ(bound_device(fd_of(**r)), "");
  EXPECT_EQ(int_option(fd_of(**r), SOL_SOCKET, SO_MARK), 0x77);

  // Other destinations are bound before anything is sent: an unknown device
  // fails the candidate with the system error. The gate refuses every socket
  // that gets past its options, so no traffic can leave even if binding
  // were skipped.
  base::socket_hook::set_probe(STDERR_FILENO, 0);
  auto bad = dial(dialer({.interface_name = "vexa-no-such0"}), "tcp", "203.0.113.1:9");
  ASSERT_FALSE(bad);
  auto* err = dynamic_cast<const BaseError*>(bad.error().get());
  ASSERT_NE(err, nullptr) << error_text(bad.error());
  ASSERT_TRUE(err->is(BaseError::Kind::Io)) << error_text(bad.error());
  // The gate would refuse this socket too, so getting ENODEV instead of a permission error shows
  // that the options are applied before the gate is asked.
  EXPECT_EQ(err->io_error()->raw_os_error(), ENODEV);
  // With a device that exists the binding succeeds and the gate has the
  // last word.
  auto refused = dial(d, "tcp", "203.0.113.1:9");
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_text(refused.error()), "connect_tcp: fd 耗尽闸门拒绝新连接（vexa_base::socket_hook）");
}

TEST_F(DialerTest, ListenPacketBindsByHintFamily) {
  auto d = dialer();
  // An empty address asks for the wildcard of the hint's family. The hint is never contacted, so a
  // documentation address will do.
  auto v6 = listen(d, "", SocketAddr{*IpAddr::parse("2001:db8::1"), 53});
  ASSERT_TRUE(v6) << error_text(v6.error());
  auto local6 = (*v6)->local_addr();
  ASSERT_TRUE(local6);
  EXPECT_EQ(local6->ip, IpAddr::v6_unspecified());
  // The kernel has already chosen a port by the time the call returns, so the caller can announce
  // the address before sending anything.
  EXPECT_NE(local6->port, 0);

  // Without a hint there is no family to follow, and the socket falls back to IPv4.
  auto v4 = listen(d, "", std::nullopt);
  ASSERT_TRUE(v4) << error_text(v4.error());
  EXPECT_EQ((*v4)->local_addr()->ip, IpAddr::v4_unspecified());

  // A mapped hint needs an IPv6 socket.
  auto mapped = listen(d, "", SocketAddr{*IpAddr::parse("::ffff:192.0.2.1"), 53});
  ASSERT_TRUE(mapped);
  EXPECT_TRUE((*mapped)->local_addr()->ip.is_v6());

  // An explicit bind address is not replaced to suit the hint. An IPv4 socket could not send to
  // this IPv6 peer, so the conflict is reported up front with both addresses named.
  auto mismatch = listen(d, "0.0.0.0:0", SocketAddr{*IpAddr::parse("2001:db8::1"), 53});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(error_text(mismatch.error()),
            "RuntimeDialer.listen_packet: 本地 bind 0.0.0.0:0 与远端 hint [2001:db8::1]:53 地址族不匹配");

  auto malformed = listen(d, "nowhere", std::nullopt);
  ASSERT_FALSE(malformed);
  EXPECT_NE(dynamic_cast<const IoError*>(malformed.error().get()), nullptr);
  EXPECT_EQ(error_text(malformed.error()), "invalid socket address");

  // A taken port is a bind failure.
  asio::ip::udp::socket taken(t.context(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto busy = listen(d, net::from_endpoint(taken.local_endpoint()).to_string(), std::nullopt);
  ASSERT_FALSE(busy);
  EXPECT_EQ(error_text(busy.error()), std::strerror(EADDRINUSE));
}

TEST_F(DialerTest, ListenPacketCarriesDatagramsOnLoopback) {
  auto d = dialer();
  // The hint names port 9, but the datagram below comes from another port and still arrives: the
  // hint does not tie the socket to one peer.
  auto conn = listen(d, "127.0.0.1:0", SocketAddr{*IpAddr::parse("127.0.0.1"), 9});
  ASSERT_TRUE(conn) << error_text(conn.error());
  const auto local = *(*conn)->local_addr();
  asio::ip::udp::socket peer(t.context(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Sent before anyone reads; the kernel keeps the datagram in the receive buffer, so the read
  // that follows finds it waiting.
  peer.send_to(asio::buffer("ping", 4), net::to_udp(local));
  // The lambda captures nothing and takes the connection as a parameter, because captures live in
  // the lambda object and not in the coroutine frame. The text is copied into a string since the
  // buffer ends with the frame.
  auto got = t.run([](net::NetPacketConn& c) -> Task<base::Result<std::pair<std::string, SocketAddr>>> {
    std::uint8_t buf[16];
    auto r = co_await c.read_from(buf);
    if (!r) co_return base::fail(r.error());
    co_return std::pair{std::string(reinterpret_cast<char*>(buf), r->first), r->second};
  }(**conn));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "ping");
  EXPECT_EQ(got->second, net::from_endpoint(peer.local_endpoint()));
}

TEST_F(DialerTest, ListenPacketBindsInterfaceForHint) {
  if (!may_bind_device()) GTEST_SKIP() << "SO_BINDTODEVICE not permitted";
  if (auto reason = vexa::testing::bound_device_unreadable()) GTEST_SKIP() << *reason;
  if (auto reason = vexa::testing::so_mark_unsupported()) GTEST_SKIP() << *reason;
  // The gate's hook sees each socket after its options are applied; nothing
  // is sent, so the hint may be any address.
  struct Seen {
    std::mutex mutex;
    std::vector<std::pair<std::string, int>> sockets;
  };
  // Shared with the hook, which stays installed until TearDown, after the locals of this test are
  // gone.
  auto seen = std::make_shared<Seen>();
  base::socket_hook::set_hook(std::make_shared<const base::socket_hook::Hook>([seen](int fd) {
    std::lock_guard lock(seen->mutex);
    seen->sockets.emplace_back(bound_device(fd), int_option(fd, SOL_SOCKET, SO_MARK));
  }));
  auto d = dialer({.interface_name = "lo", .routing_mark = 5});
  ASSERT_TRUE(listen(d, "", SocketAddr{*IpAddr::parse("192.0.2.1"), 53}));
  ASSERT_TRUE(listen(d, "", std::nullopt));  // no hint: mark only
  std::lock_guard lock(seen->mutex);
  // The entries follow the order of the two calls. With a hint outside loopback the socket gets
  // device and mark; without one there is no destination to judge, so it is marked but not bound.
  EXPECT_EQ(seen->sockets, (std::vector<std::pair<std::string, int>>{{"lo", 5}, {"", 5}}));
}

}  // namespace
}  // namespace vexa::rt

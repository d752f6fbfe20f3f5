// The direct-dial guard: which client may reach which address, the
// daemon's own listeners (wildcard ones for every local address), and the
// dialer refusing before a socket opens.
#include "rt/dial_guard.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "net/endpoint.hpp"
#include "rt/dialer.hpp"
#include "support/addresses.hpp"
#include "support/host_address.hpp"
#include "support/test_runtime.hpp"

namespace vexa::rt {
namespace {

using base::IpAddr;
using base::SocketAddr;
using Tcp = boost::asio::ip::tcp;

using testing::ip;

TEST(DialGuardTest, LoopbackReachDependsOnTheSource) {
  struct Case {
    std::optional<const char*> source;  // none: the daemon's own dial
    const char* destination;
    bool allowed;
  };
  const Case cases[] = {
      // A LAN client: every loopback and unspecified form is refused.
      {"192.168.1.20", "127.0.0.1", false},
      {"192.168.1.20", "127.1.2.3", false},
      {"192.168.1.20", "::1", false},
      {"192.168.1.20", "0.0.0.0", false},
      {"192.168.1.20", "::", false},
      {"192.168.1.20", "::ffff:127.0.0.1", false},
      {"192.168.1.20", "::ffff:0.0.0.0", false},
      {"fd00::20", "127.0.0.1", false},
      {"192.168.1.20", "192.168.1.1", true},
      {"192.168.1.20", "203.0.113.9", true},
      {"192.168.1.20", "::2", true},
      // A client on loopback, in any of its forms, reaches all of them.
      {"127.0.0.1", "127.0.0.1", true},
      {"127.9.9.9", "0.0.0.0", true},
      {"::1", "::ffff:127.0.0.1", true},
      {"::ffff:127.0.0.1", "::1", true},
      {"127.0.0.1", "203.0.113.9", true},
      {std::nullopt, "127.0.0.1", true},
      {std::nullopt, "::", true},
  };
  for (const auto& c : cases) {
    // An absent source must stay absent on its way into the check. Turning it into some default
    // address would make the daemon's own dials obey the rule for clients.
    const std::optional<IpAddr> source = c.source ? std::optional(ip(*c.source)) : std::nullopt;
    EXPECT_EQ(loopback_reach_allowed(source, ip(c.destination)), c.allowed)
        << c.source.value_or("(none)") << " -> " << c.destination;
  }
}

TEST(DialGuardTest, OwnListenersCoverTheirAddressOrEveryLocalOne) {
  auto own = std::make_shared<OwnListeners>();
  HostAddresses host;
  // The entries last as long as the returned handle. It has to stay alive through the table below,
  // and a discarded result would leave nothing to match.
  auto listed = own->add({{ip("127.0.0.1"), 7001}, {ip("0.0.0.0"), 7002}, {ip("::"), 7003}, {ip("::1"), 7004}});
  const auto lan = testing::non_loopback_host_address();
  struct Case {
    std::optional<IpAddr> ip;
    std::uint16_t port;
    bool reaches;
  };
  std::vector<Case> cases = {
      {ip("127.0.0.1"), 7001, true},
      {ip("::ffff:127.0.0.1"), 7001, true},
      {ip("0.0.0.0"), 7001, true},  // a connect to 0.0.0.0 lands on this host
      {ip("127.0.0.2"), 7001, false},
      {ip("127.0.0.1"), 7009, false},
      {ip("127.0.0.5"), 7002, true},
      {ip("::1"), 7003, true},
      {ip("127.0.0.1"), 7003, true},  // the IPv6 wildcard takes IPv4 too
      {ip("::1"), 7004, true},
      {ip("127.0.0.1"), 7004, false},
      {ip("198.51.100.7"), 7002, false},  // not this host's
      {lan, 7002, true},
      {lan, 7003, true},
      {lan, 7001, false},
  };
  for (const auto& c : cases) {
    if (!c.ip) continue;  // no interface besides loopback here
    EXPECT_EQ(own->reaches({*c.ip, c.port}, host), c.reaches) << c.ip->to_string() << ":" << c.port;
  }
  // Giving up the handle withdraws the exact and the wildcard entries together, so two addresses
  // that matched above no longer do.
  listed.reset();
  EXPECT_FALSE(own->reaches({ip("127.0.0.1"), 7001}, host));
  EXPECT_FALSE(own->reaches({ip("127.0.0.5"), 7002}, host));
}

class GuardedDialTest : public ::testing::Test {
 protected:
  // Port 0 lets the kernel pick a free port, so tests ask port() for the number instead of fixing
  // one.
  GuardedDialTest() : acceptor(t.context(), Tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    // Without this, accept() in reached() would wait forever in the tests where no connection is
    // supposed to arrive.
    acceptor.non_blocking(true);
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  DialResult<io::StreamConnPtr> dial(std::string address, std::optional<IpAddr> source) {
    auto d = std::make_shared<RuntimeDialer>(t.runtime_ptr(), RuntimeDialerOptions{});
    return t.run(d->dial_admitted("tcp", std::move(address), DialAdmission{guard, source}));
  }
  // Whether a connection reached the listener (one is taken off it).
  bool reached() {
    // An empty queue comes back as an error code rather than an exception. An accepted connection
    // closes on return, so a second call reports only what arrived since.
    boost::system::error_code ec;
    Tcp::socket s = acceptor.accept(ec);
    return !ec;
  }

  // Must stay ahead of the acceptor: members are built in declaration order and destroyed in
  // reverse, and the acceptor uses this runtime's context.
  testing::TestRuntime t;
  std::shared_ptr<DialGuard> guard = std::make_shared<DialGuard>();
  Tcp::acceptor acceptor;
};

TEST_F(GuardedDialTest, LanClientNeverOpensASocketToLoopback) {
  const auto p = std::to_string(port());
  // The listener is open on this port, so a dial that slipped past the guard would really connect.
  // The name localhost shows that the check also covers addresses known only after resolution.
  for (const std::string& address : {"127.0.0.1:" + p, "localhost:" + p, "[::ffff:127.0.0.1]:" + p, "0.0.0.0:" + p}) {
    auto r = dial(address, ip("192.168.1.20"));
    ASSERT_FALSE(r) << address;
    auto* err = dynamic_cast<const base::BaseError*>(r.error().get());
    ASSERT_NE(err, nullptr) << address;
    ASSERT_TRUE(err->is(base::BaseError::Kind::Io)) << err->message();
    EXPECT_EQ(err->io_error()->kind(), base::IoErrorKind::PermissionDenied) << address;
    EXPECT_NE(err->message().find("loopback"), std::string::npos) << err->message();
    EXPECT_FALSE(reached()) << address;
  }
  for (const std::optional<IpAddr> source :
       {std::optional(ip("127.0.0.1")), std::optional(ip("::1")), std::optional<IpAddr>()}) {
    auto r = dial("127.0.0.1:" + p, source);
    ASSERT_TRUE(r) << (source ? source->to_string() : "(none)") << ": " << r.error()->message();
    // Besides checking, this empties the queue, so the next source cannot pass on an earlier
    // connection.
    EXPECT_TRUE(reached());
  }
}

// The loopback rule would admit both sources used here, even the daemon's own dial. The refusal
// therefore has to come from the listener list, which the message confirms.
TEST_F(GuardedDialTest, OwnListenerIsRefusedForEveryClient) {
  auto listed = guard->listeners()->add({{ip("127.0.0.1"), port()}});
  for (const std::optional<IpAddr> source : {std::optional(ip("127.0.0.1")), std::optional<IpAddr>()}) {
    auto r = dial("127.0.0.1:" + std::to_string(port()), source);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error()->message().find("own listener"), std::string::npos) << r.error()->message();
    EXPECT_FALSE(reached());
  }
  listed.reset();
  // The returned connection is a temporary and gone before reached() runs, but the finished
  // handshake has already queued it at the listener.
  EXPECT_TRUE(dial("127.0.0.1:" + std::to_string(port()), ip("127.0.0.1")));
  EXPECT_TRUE(reached());
}

}  // namespace
}  // namespace vexa::rt

/*
 * Checks the steps that turn a dial request into an ordered list of addresses, without connecting
 * anywhere. Network name and port are parsed first, then a host name is either offered to an
 * injected resolver or left to the system lookup, and the addresses found are filtered and ordered
 * by family. The blocking lookup is tested on literals, malformed text and localhost. The tests
 * share no state, so their order does not matter.
 */
#include "rt/dial_plan.hpp"

#include <gtest/gtest.h>

#include "rt/host_lookup.hpp"

namespace vexa::rt {
namespace {

using base::IpAddr;
using base::SocketAddr;
using constant::DnsPrefer;

TEST(DialPlan, NetworkNamesAreExact) {
  EXPECT_EQ(parse_dial_network("tcp"), DialNetwork::Tcp);
  EXPECT_EQ(parse_dial_network("tcp4"), DialNetwork::Tcp4);
  EXPECT_EQ(parse_dial_network("tcp6"), DialNetwork::Tcp6);
  for (const char* n : {"udp", "TCP", "tcp ", "", "tcp46"}) EXPECT_FALSE(parse_dial_network(n)) << n;
}

TEST(DialPlan, PortText) {
  EXPECT_EQ(parse_port("443"), 443);
  EXPECT_EQ(parse_port("+80"), 80);
  EXPECT_EQ(parse_port("0"), 0);
  // The range applies to the value, not to the number of digits: eight digits pass here because
  // they amount to 65535.
  EXPECT_EQ(parse_port("00065535"), 65535);
  // The large values would look valid if they wrapped: 65536 becomes 0 in 16 bits, and
  // 18446744073709551617 becomes 1 in 64 bits.
  for (const char* p : {"", "+", "-", "-1", "65536", "99999", "8 0", "0x10", "++1", "18446744073709551617"}) {
    EXPECT_FALSE(parse_port(p)) << p;
  }
}

TEST(DialPlan, InjectableHosts) {
  struct Case {
    const char* address;
    const char* host;  // null: goes to the system lookup
    std::uint16_t port;
  };
  // The split is at the last colon, so a:b:c:1 gives host a:b:c and port 1. Literals are declined
  // with or without brackets, since they need no resolver, and so is text without a usable port.
  const Case cases[] = {
      {"example.com:443", "example.com", 443},
      {"[example.com]:80", "example.com", 80},
      {"a:b:c:1", "a:b:c", 1},
      {"example.com", nullptr, 0},
      {"example.com:", nullptr, 0},
      {"example.com:99999", nullptr, 0},
      {"192.0.2.4:443", nullptr, 0},
      {"[2001:db8::1]:443", nullptr, 0},
      {"[192.0.2.4]:443", nullptr, 0},
  };
  for (const auto& c : cases) {
    const auto hp = injectable_host(c.address);
    if (!c.host) {
      EXPECT_FALSE(hp) << c.address;
      continue;
    }
    ASSERT_TRUE(hp) << c.address;
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
}

TEST(DialPlan, FamilyFilterAndStableOrdering) {
  // The families alternate on purpose, so grouping and order both show: Ipv4Prefer turns v6a, v4a,
  // v6b, v4b into v4a, v4b, v6a, v6b, with each family still in lookup order.
  const SocketAddr v6a{*IpAddr::parse("2001:db8::a"), 1}, v4a{*IpAddr::parse("192.0.2.1"), 1},
      v6b{*IpAddr::parse("2001:db8::b"), 1}, v4b{*IpAddr::parse("192.0.2.2"), 1},
      mapped{*IpAddr::parse("::ffff:192.0.2.3"), 1};
  const std::vector<SocketAddr> lookup{v6a, v4a, v6b, v4b};
  using V = std::vector<SocketAddr>;
  EXPECT_EQ(order_candidates(lookup, DialNetwork::Tcp, DnsPrefer::Dual), lookup);
  EXPECT_EQ(order_candidates(lookup, DialNetwork::Tcp, DnsPrefer::Ipv4Prefer), (V{v4a, v4b, v6a, v6b}));
  EXPECT_EQ(order_candidates(lookup, DialNetwork::Tcp, DnsPrefer::Ipv6Prefer), (V{v6a, v6b, v4a, v4b}));
  EXPECT_EQ(order_candidates(lookup, DialNetwork::Tcp, DnsPrefer::Ipv4), (V{v4a, v4b}));
  EXPECT_EQ(order_candidates(lookup, DialNetwork::Tcp, DnsPrefer::Ipv6), (V{v6a, v6b}));
  // The network's family beats the preference.
  EXPECT_EQ(order_candidates(lookup, DialNetwork::Tcp4, DnsPrefer::Ipv6), (V{v4a, v4b}));
  EXPECT_EQ(order_candidates(lookup, DialNetwork::Tcp6, DnsPrefer::Ipv4Prefer), (V{v6a, v6b}));
  // When no address fits, the list is empty; the other family is not used as a fallback.
  EXPECT_TRUE(order_candidates({v6a, v6b}, DialNetwork::Tcp4, DnsPrefer::Dual).empty());
  // An IPv4-mapped address is an IPv6 candidate.
  EXPECT_EQ(order_candidates({mapped, v4a}, DialNetwork::Tcp4, DnsPrefer::Dual), (V{v4a}));
}

TEST(HostLookup, LiteralsAndMalformedAddresses) {
  auto v4 = lookup_host_blocking("192.0.2.4:443");
  ASSERT_TRUE(v4);
  EXPECT_EQ(*v4, (std::vector<SocketAddr>{{*IpAddr::parse("192.0.2.4"), 443}}));
  auto v6 = lookup_host_blocking("[2001:db8::1]:80");
  ASSERT_TRUE(v6);
  EXPECT_EQ(*v6, (std::vector<SocketAddr>{{*IpAddr::parse("2001:db8::1"), 80}}));

  // Text without a colon fails as a socket address, while a colon followed by a bad port fails as
  // a port value. Callers see these texts unchanged.
  auto no_port = lookup_host_blocking("example.invalid");
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error().message(), "invalid socket address");
  EXPECT_EQ(no_port.error().kind(), base::IoErrorKind::InvalidInput);
  for (const char* bad : {"example.invalid:", "example.invalid:99999", "example.invalid:-1"}) {
    auto r = lookup_host_blocking(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid port value") << bad;
  }
}

TEST(HostLookup, ResolvesLocalhostThroughSystemResolver) {
  auto r = lookup_host_blocking("localhost:8080");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_FALSE(r->empty());
  for (const auto& a : *r) {
    EXPECT_TRUE(a.ip.is_loopback()) << a.to_string();
    EXPECT_EQ(a.port, 8080);
  }
}

}  // namespace
}  // namespace vexa::rt

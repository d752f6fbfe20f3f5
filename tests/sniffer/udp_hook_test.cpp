// Which UDP sessions get a QUIC sniffing session, and what a found name does
// to the session's metadata; the skip cache's ageing and bound.
#include <gtest/gtest.h>

#include "sniff_data.hpp"
#include "sniffer/dispatcher.hpp"
#include "support/test_runtime.hpp"

namespace vexa::sniffer::test {
namespace {

// A datagram sniffer that cannot read packets, standing for a configured
// entry of that kind.
class NoPacketView final : public Sniffer {
 public:
  using Sniffer::Sniffer;
  // All networks, so that the entry fits UDP and the hook picks it on its port; only the lack of a
  // packet view then keeps the session from being wrapped.
  NetworkKind network() const override { return NetworkKind::All; }
  SniffResult sniff(ConstByteSpan) const override { return std::unexpected(SniffError::of(SniffErrorKind::Invalid)); }
  std::string_view protocol() const override { return "none"; }
};

// Only an address is set and no host, so whether such a session is sniffed at all hangs on
// parse_pure_ip.
constant::Metadata udp_to(std::uint16_t port) {
  constant::Metadata m;
  m.network = NetworkKind::Udp;
  m.destination_ip = base::IpAddr::parse("10.0.0.1");
  m.destination_port = port;
  return m;
}

TEST(UdpSniffHook, ChoosesTheFirstFittingUdpEntry) {
  testing::TestRuntime t;
  struct Case {
    std::string name;
    bool no_view_first;  // a NoPacketView entry on 443 ahead of QUIC
    bool parse_pure_ip;
    std::uint16_t port;
    bool wrapped;
  };
  const Case cases[] = {
      {"quic on 443", false, true, 443, true},
      {"other port", false, true, 8443, false},
      {"not to be sniffed", false, false, 443, false},
      {"first udp entry has no packet view", true, true, 443, false},
  };
  for (const auto& c : cases) {
    SnifferSettings s;
    s.enable = true;
    s.parse_pure_ip = c.parse_pure_ip;
    s.entries.push_back({sniff_ports_or_default(SnifferKind::Tls, {}), true});
    // Sits between the TLS entry, which the hook passes over for UDP, and the QUIC entry. The hook
    // settles on this one and does not go on to QUIC, although QUIC would fit the same port.
    if (c.no_view_first) s.entries.push_back({std::make_unique<NoPacketView>(*PortRanges::parse("443")), true});
    s.entries.push_back({sniff_ports_or_default(SnifferKind::Quic, {}), true});
    const UdpSniffHook hook(std::make_shared<SnifferDispatcher>(std::move(s)), t.runtime_ptr());
    EXPECT_TRUE(hook.is_enabled());
    EXPECT_EQ(hook.wrap_sender(udp_to(c.port)) != nullptr, c.wrapped) << c.name;
  }
}

TEST(UdpSniffHook, FoundNameIsCheckedAndApplied) {
  testing::TestRuntime t;
  struct Case {
    std::string name;
    bool override_destination;
    std::string skip;  // a skip-domain entry
    std::string host;  // expected host afterwards
    std::string sniff_host;
  };
  const Case cases[] = {
      {"override", true, "", "example.com", "example.com"},
      {"record only", false, "", "", "example.com"},
      {"skipped name", true, "example.com", "", ""},
  };
  for (const auto& c : cases) {
    SnifferSettings s;
    s.parse_pure_ip = true;
    s.entries.push_back({sniff_ports_or_default(SnifferKind::Quic, {}), c.override_destination});
    struct Exact final : routing::DomainMatcher {
      std::string name;
      bool matches(std::string_view h) const override { return h == name; }
    };
    if (!c.skip.empty()) {
      auto m = std::make_shared<Exact>();
      m->name = c.skip;
      s.skip_domain.push_back(m);
    }
    const UdpSniffHook hook(std::make_shared<SnifferDispatcher>(std::move(s)), t.runtime_ptr());
    auto session = hook.wrap_sender(udp_to(443));
    ASSERT_TRUE(session);
    // The packet has to be inspected before sniff_metadata() is awaited, as it is the only source
    // of the name. This one datagram holds the whole ClientHello.
    session->inspect(rfc9001_client_initial());
    auto m = udp_to(443);
    m.dns_mode = constant::DnsMode::FakeIp;
    // The closure is a temporary that dies at the end of this statement, so the coroutine may use
    // its captures only because run() finishes the task before returning.
    t.run([&]() -> io::Task<> { co_await session->sniff_metadata(m); }());
    EXPECT_EQ(m.host, c.host) << c.name;
    EXPECT_EQ(m.sniff_host, c.sniff_host) << c.name;
    // The address is dropped exactly when a host takes its place; a name that is only recorded, or
    // skipped, leaves the destination as it was.
    EXPECT_EQ(m.destination_ip.has_value(), c.host.empty()) << c.name;
  }
}

// Time moves only when a test changes `now`, which makes the age limit exact to the second.
class FakeClock final : public base::WallClock {
 public:
  std::int64_t unix_time_now() const override { return now; }
  std::int64_t unix_time_micros() const override { return now * 1000000; }
  std::int64_t now = 1000;
};

TEST(SkipCache, CountsAgeAndBound) {
  auto clock = std::make_shared<FakeClock>();
  SkipCache cache(clock);
  const base::SocketAddr a{*base::IpAddr::parse("10.0.0.1"), 443};
  for (int i = 0; i < 8; ++i) cache.record_failure(a);
  EXPECT_EQ(cache.count(a), SkipCache::kMaxCount);
  // A look-up does not extend the age; a failure does.
  clock->now += SkipCache::kMaxAgeSeconds - 1;
  EXPECT_EQ(cache.count(a), 6);
  // The count is already at its cap of 6, so this failure only renews the age. After another
  // kMaxAgeSeconds - 1 the entry still counts, though its first failures are nearly twice the
  // limit old; one second more makes the age equal to the limit, and that is already too old.
  cache.record_failure(a);
  clock->now += SkipCache::kMaxAgeSeconds - 1;
  EXPECT_EQ(cache.count(a), 6);
  clock->now += 1;
  EXPECT_EQ(cache.count(a), 0);

  // The least recently used of a full cache goes first.
  for (std::uint16_t port = 1; port <= SkipCache::kCapacity; ++port) cache.record_failure({a.ip, port});
  EXPECT_EQ(cache.count({a.ip, 1}), 1);  // now the most recently used
  // Port 1000 is a new key in a full cache, so one entry has to go. The look-up above moved port 1
  // to the front, which leaves port 2 as the oldest; without that look-up port 1 would have gone.
  cache.record_failure({a.ip, 1000});
  EXPECT_EQ(cache.count({a.ip, 1}), 1);
  EXPECT_EQ(cache.count({a.ip, 2}), 0);
  cache.remove({a.ip, 1});
  EXPECT_EQ(cache.count({a.ip, 1}), 0);
}

}  // namespace
}  // namespace vexa::sniffer::test

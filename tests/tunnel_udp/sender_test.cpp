// The plain packet sender over a real DIRECT packet connection: its
// 128-job bound, close, the per-session destination cache and its maps.
#include "tunnel_udp/udp_fixture.hpp"

#include "dns/enhancer.hpp"

namespace vexa::tunnel::test {
namespace {

// Drives one sender at a time through its life: jobs may be queued before `start`, `start` ties
// the sender to a strand and a packet connection, and `close` ends it. The tests watch two ends,
// the `UdpPeer` sockets for what really went out and the shared `PacketLog` for datagrams let go.
// The resolver is shared with the sender's services, so a test can change an answer while the
// sender runs.
class SenderTest : public TunnelTest {
 protected:
  PacketSenderPtr sender() {
    auto rand = std::make_shared<rt::SystemRand>();
    return make_plain_sender(std::make_shared<const SenderServices>(
        SenderServices{std::make_shared<DnsEnhancerSlot>(std::make_shared<dns::NoopDnsEnhancer>()),
                       std::make_shared<const HostsLookup>(rand), resolver}));
  }
  // The port 1 in the metadata is only a placeholder: the tests send to other ports over this
  // connection, each job naming its own destination.
  SharedOutboundPacketConn direct_conn() {
    auto direct = outbound::builtin_direct(dialer, t.runtime_ptr());
    auto conn = t.run(direct->listen_packet_context(udp_to(1)));
    EXPECT_TRUE(conn);
    return SharedOutboundPacketConn(std::move(*conn));
  }
  // The key matches the source that `logged` and `udp_to` give by default, so each job looks like
  // part of one flow.
  UdpJobPtr job(constant::Metadata md, std::string payload) {
    return std::make_shared<UdpJob>(logged(log, "t", std::move(payload)), std::move(md), "127.0.0.1:40000");
  }
  // Clearing the address leaves the name as the only destination, which forces the sender to
  // resolve it.
  static constant::Metadata to_host(std::string host, std::uint16_t port) {
    auto md = udp_to(port);
    md.destination_ip.reset();
    md.host = std::move(host);
    return md;
  }

  std::shared_ptr<TableResolver> resolver = std::make_shared<TableResolver>();
  std::shared_ptr<PacketLog> log = std::make_shared<PacketLog>();
};

TEST_F(SenderTest, HoldsOneHundredTwentyEightJobsUntilItRunsThenSendsThemInOrder) {
  UdpPeer sink(false);
  auto s = sender();
  for (int i = 0; i < 200; ++i) s->send(job(udp_to(sink.port()), "j" + std::to_string(i)));
  // Nothing drains the queue before `start`, so of 200 jobs the first 128 stay and the other 200 -
  // 128 = 72 are released within `send`.
  EXPECT_EQ(log->released_now(), 72u);
  auto conn = direct_conn();
  // Serves only to build the write-back proxy. It is never passed to `send`, so its payload must
  // not reach the sink.
  auto first = job(udp_to(sink.port()), "unused");
  s->start(t.strand(), conn, std::make_shared<WriteBackProxy>(first));
  ASSERT_TRUE(sink.wait_for(128));
  auto got = sink.received();
  ASSERT_EQ(got.size(), 128u);
  for (int i = 0; i < 128; ++i) EXPECT_EQ(got[i], "j" + std::to_string(i));
  // The queue has run empty, so its send task has ended: every later burst
  // starts another, none is stranded, and the order holds across them.
  int sent = 128;
  for (int burst = 0; burst < 20; ++burst) {
    // `sent` numbers the payloads across bursts: j128 to j132 in the first, up to j227 after
    // twenty.
    for (int i = 0; i < 5; ++i) s->send(job(udp_to(sink.port()), "j" + std::to_string(sent++)));
    ASSERT_TRUE(sink.wait_for(static_cast<std::size_t>(sent)));
  }
  got = sink.received();
  for (int i = 128; i < sent; ++i) EXPECT_EQ(got[i], "j" + std::to_string(i));
  s->close();
  (void)conn->close();
}

TEST_F(SenderTest, AfterCloseSendDiscardsAndStartSendsNothing) {
  UdpPeer sink(false);
  auto s = sender();
  s->send(job(udp_to(sink.port()), "queued"));
  s->close();
  s->send(job(udp_to(sink.port()), "late"));
  // One release comes from `close` emptying the queue, the other from `send` refusing a job after
  // it.
  EXPECT_EQ(log->released_now(), 2u);
  auto conn = direct_conn();
  s->start(t.strand(), conn, std::make_shared<WriteBackProxy>(job(udp_to(sink.port()), "x")));
  s->send(job(udp_to(sink.port()), "later"));
  // Absence can only be shown by waiting, so this test always spends the full 300 ms when it
  // passes.
  EXPECT_FALSE(sink.wait_for(1, std::chrono::milliseconds(300)));
  (void)conn->close();
}

TEST_F(SenderTest, FirstResolutionWinsAndUnresolvableJobsAreDropped) {
  UdpPeer a, b;
  auto s = sender();
  auto conn = direct_conn();
  s->start(t.strand(), conn, std::make_shared<WriteBackProxy>(job(udp_to(1), "x")));
  resolver->set("h.test", base::IpAddr::v4(127, 0, 0, 1));
  s->send(job(to_host("h.test", a.port()), "to-a"));
  ASSERT_TRUE(a.wait_for(1));
  // A later answer for the same name does not move the session.
  resolver->set("h.test", base::IpAddr::v4(127, 0, 0, 2));
  s->send(job(to_host("h.test", a.port()), "still-a"));
  ASSERT_TRUE(a.wait_for(2));
  // Checked before the unknown name is sent, since the resolver counts failed lookups too.
  EXPECT_EQ(resolver->lookups.load(), 1);
  // No address for a name, or no destination at all: dropped, the session
  // goes on.
  s->send(job(to_host("nowhere.test", a.port()), "lost"));
  auto nothing = udp_to(a.port());
  nothing.destination_ip.reset();
  s->send(job(nothing, "lost too"));
  // Jobs go out in order, so its arrival at `b` shows that the two before it were already dealt
  // with.
  s->send(job(udp_to(b.port()), "to-b"));
  ASSERT_TRUE(b.wait_for(1));
  EXPECT_EQ(a.received(), (std::vector<std::string>{"to-a", "still-a"}));
  s->close();
  (void)conn->close();
}

TEST_F(SenderTest, MappingsSkipIdentitiesAndKeepTheNewestEntries) {
  auto s = sender();
  auto pair = [](base::IpAddr requested, base::IpAddr resolved) {
    auto req = udp_to(53, requested);
    auto res = udp_to(53, resolved);
    return std::make_pair(req, res);
  };
  // More distinct fake destinations than the map keeps.
  const int n = static_cast<int>(kSenderMapCapacity) + 44;
  for (int i = 0; i < n; ++i) {
    auto [req, res] = pair(base::IpAddr::v4(198, 18, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)),
                           base::IpAddr::v4(10, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)));
    s->record_mapping(req, res);
  }
  const auto oldest = base::IpAddr::v4(10, 0, 0, 0);
  const auto newest =
      base::IpAddr::v4(10, 0, static_cast<std::uint8_t>((n - 1) >> 8), static_cast<std::uint8_t>(n - 1));
  // An address without a mapping comes back as itself, which is how the eviction shows.
  EXPECT_EQ(s->lookup_mapping(oldest), oldest);
  EXPECT_EQ(s->lookup_mapping(newest),
            base::IpAddr::v4(198, 18, static_cast<std::uint8_t>((n - 1) >> 8), static_cast<std::uint8_t>(n - 1)));
  // The first mapping of an address wins while it lives.
  auto [req, res] = pair(base::IpAddr::v4(198, 19, 0, 1), newest);
  s->record_mapping(req, res);
  EXPECT_EQ(s->lookup_mapping(newest),
            base::IpAddr::v4(198, 18, static_cast<std::uint8_t>((n - 1) >> 8), static_cast<std::uint8_t>(n - 1)));
}

}  // namespace
}  // namespace vexa::tunnel::test

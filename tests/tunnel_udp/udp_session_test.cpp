// The UDP path end to end: a loopback client, the in-test inbound, the
// engine's UDP side, an outbound packet connection and a loopback peer.
#include "tunnel_udp/udp_fixture.hpp"

#include "dns/fake_ip_pool.hpp"

namespace vexa::tunnel::test {
namespace {

// Sends datagrams through a tunnel engine and checks what reaches an echoing loopback peer and
// what comes back. Some tests use a client socket behind the inbound. Others pass logged packets
// straight to `handle_udp`, which shows which packet carried a reply and when a packet was
// released. Session table counts, listen counts and resolver lookups then show whether datagrams
// shared one session or opened another. Delivery is asynchronous, so each test waits for a reply,
// a release or a count before it checks the outcome.
class UdpSessionTest : public TunnelTest {
 protected:
  // Registers the counting protocol outbound "P" beside the built-ins.
  std::shared_ptr<CountingProtocolOutbound> add_protocol_outbound() {
    auto p = std::make_shared<CountingProtocolOutbound>(outbound::builtin_direct(dialer, t.runtime_ptr()));
    // Starts from the current map, so the update passes the existing proxies along with "P"
    // instead of "P" alone.
    ProxyMap proxies = proxies_snapshot();
    proxies["P"] =
        std::make_shared<group::ProxyWrapper>(p, std::make_shared<base::SystemWallClock>(), t.runtime_ptr(), false);
    update_proxies(std::move(proxies), {}, {"DIRECT", "REJECT", "REJECT-DROP", "P"});
    return p;
  }
};

TEST_F(UdpSessionTest, NumberedDatagramsKeepTheirOrderBothWays) {
  UdpPeer echo;
  auto engine = make_engine({match_to("DIRECT")});
  auto& in = inbound(engine, to_loopback(echo.port()));
  UdpClient client(in.udp_port());

  // A window well below the queue bounds, so nothing is dropped by design.
  constexpr int kCount = 1000, kWindow = 16;
  std::vector<std::string> replies;
  int sent = 0;
  while (static_cast<int>(replies.size()) < kCount) {
    // Tops the window up: the first pass sends dgram-0 to dgram-15, then each reply received makes
    // room for one more.
    while (sent < kCount && sent - static_cast<int>(replies.size()) < kWindow)
      client.send("dgram-" + std::to_string(sent++));
    auto r = client.receive();
    // Has to stop the test here, because the next line dereferences the result and the loop could
    // never reach `kCount` after a loss.
    ASSERT_TRUE(r) << "no reply after " << replies.size();
    replies.push_back(*r);
  }
  auto got = echo.received();
  // Guards the indexing below, and also fails if the peer saw a datagram twice.
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(got[i], "dgram-" + std::to_string(i));
    EXPECT_EQ(replies[i], "dgram-" + std::to_string(i));
  }
  // All 1000 datagrams came from one client socket to one target, so they must have shared a
  // session.
  EXPECT_EQ(engine->session_table()->count(), 1u);
}

// Around the session's 16,384-byte reply buffer: every datagram goes out
// whole, and its reply comes back whole or not at all, never cut.
TEST_F(UdpSessionTest, RepliesComeBackWholeOrNotAtAllAroundTheBuffer) {
  UdpPeer echo;
  auto engine = make_engine({match_to("DIRECT")});
  auto log = std::make_shared<PacketLog>();
  // Covers one below, exactly at and one above the buffer size, then up to 65507, the largest UDP
  // payload over IPv4 (65535 less 20 bytes of IP and 8 of UDP header).
  const std::vector<std::size_t> sizes = {16383, 16384, 16385, 30000, 65507};
  for (std::size_t n : sizes)
    engine->handle_udp(logged(log, std::to_string(n), std::string(n, 'x')), udp_to(echo.port()));
  // A small datagram sent last proves that the session still relays replies after the oversized
  // ones.
  engine->handle_udp(logged(log, "end", "end"), udp_to(echo.port()));
  ASSERT_TRUE(echo.wait_for(sizes.size() + 1));
  const auto out = echo.received();
  for (std::size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(out[i].size(), sizes[i]);
  // Three of the six replies are expected: 16383, 16384 and the 3 bytes of "end".
  ASSERT_TRUE(log->wait_replies(3));
  // Leaves time for a wrong fourth reply to show up, which the exact comparison below would catch.
  // The sleep comes before the lock so that the log is not held meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::lock_guard lock(log->mutex);
  // Replies go out through the newest packet, so their sizes tell them apart.
  std::vector<std::size_t> back;
  for (const auto& reply : log->replies) back.push_back(reply.second.size());
  EXPECT_EQ(back, (std::vector<std::size_t>{16383, 16384, 3}));
}

TEST_F(UdpSessionTest, RepliesGoOutThroughTheNewestPacket) {
  UdpPeer echo;
  auto engine = make_engine({match_to("DIRECT")});
  auto log = std::make_shared<PacketLog>();
  engine->handle_udp(logged(log, "first", "one"), udp_to(echo.port()));
  // The first reply must be in before the second packet is handed over, or "one" could go out
  // through "second".
  ASSERT_TRUE(log->wait_replies(1));
  engine->handle_udp(logged(log, "second", "two"), udp_to(echo.port()));
  ASSERT_TRUE(log->wait_replies(2));
  std::lock_guard lock(log->mutex);
  EXPECT_EQ(log->replies[0], (std::pair<std::string, std::string>{"first", "one"}));
  EXPECT_EQ(log->replies[1], (std::pair<std::string, std::string>{"second", "two"}));
}

TEST_F(UdpSessionTest, StunReplacesAPlainSessionAndLaterPlainPacketsJoinIt) {
  UdpPeer echo;
  auto p = add_protocol_outbound();
  auto engine = make_engine({match_to("P")});
  auto& in = inbound(engine, to_loopback(echo.port()));
  UdpClient client(in.udp_port());

  client.send("plain-1");
  ASSERT_EQ(client.receive(), "plain-1");
  EXPECT_EQ(p->listens.load(), 1);

  const std::string stun = stun_request();
  client.send(stun);
  ASSERT_EQ(client.receive(), stun);
  // The second listen shows that the STUN request opened a new packet connection instead of
  // reusing the plain session's.
  EXPECT_EQ(p->listens.load(), 2);

  client.send("plain-2");
  ASSERT_EQ(client.receive(), "plain-2");
  // Still two listens, so "plain-2" used the connection opened for STUN, and the count of one
  // shows that the plain session did not stay beside it.
  EXPECT_EQ(p->listens.load(), 2);
  EXPECT_EQ(engine->session_table()->count(), 1u);
}

TEST_F(UdpSessionTest, StunWithoutAProtocolRouteIsNotForwarded) {
  UdpPeer echo;
  auto engine = make_engine({match_to("DIRECT")});
  auto& in = inbound(engine, to_loopback(echo.port()));
  UdpClient client(in.udp_port());

  client.send(stun_request());
  EXPECT_FALSE(client.receive(std::chrono::milliseconds(500)));
  // Removal is asynchronous, so it is polled. It must be finished before "plain" is sent, or that
  // datagram could meet the old session.
  EXPECT_TRUE(eventually([&] { return engine->session_table()->count() == 0; }, 10s));
  EXPECT_TRUE(echo.received().empty());
  // The source is free for a new, plain session.
  client.send("plain");
  EXPECT_EQ(client.receive(), "plain");
}

TEST_F(UdpSessionTest, FakeIpRepliesComeFromTheFakeAddress) {
  UdpPeer echo;
  auto pool = *dns::FakeIpPool::with_memory_store(*routing::parse_ip_prefix("198.18.0.1/16"));
  const auto fake = pool->lookup("echo.test");
  auto resolver = std::make_shared<TableResolver>();
  // The name resolves to loopback, so a datagram sent to the fake address reaches the peer only if
  // the engine maps it back to "echo.test" and resolves that.
  resolver->set("echo.test", base::IpAddr::v4(127, 0, 0, 1));
  EngineSetup setup{match_to("DIRECT")};
  setup.dns = std::make_shared<dns::DnsEnhancer>(dns::DnsEnhancerOptions{dns::EnhancedMode::FakeIp, pool});
  setup.resolver = resolver;
  auto engine = make_engine(std::move(setup));
  auto& in = inbound(engine, {"", fake, echo.port()});
  UdpClient client(in.udp_port());

  client.send("via-fake");
  ASSERT_EQ(client.receive(), "via-fake");
  client.send("again");
  ASSERT_EQ(client.receive(), "again");
  for (const auto& from : in.reply_sources()) EXPECT_EQ(from, (base::SocketAddr{fake, echo.port()}));
  // One resolution per destination and session.
  EXPECT_EQ(resolver->lookups.load(), 1);
}

TEST_F(UdpSessionTest, FakeAddressWithoutAHostIsDropped) {
  UdpPeer echo;
  auto pool = *dns::FakeIpPool::with_memory_store(*routing::parse_ip_prefix("198.18.0.1/16"));
  EngineSetup setup{match_to("DIRECT")};
  setup.dns = std::make_shared<dns::DnsEnhancer>(dns::DnsEnhancerOptions{dns::EnhancedMode::FakeIp, pool});
  auto engine = make_engine(std::move(setup));
  auto log = std::make_shared<PacketLog>();
  engine->handle_udp(logged(log, "a", "lost"), udp_to(echo.port(), base::IpAddr::v4(198, 18, 0, 33)));
  EXPECT_TRUE(eventually([&] { return log->released_now() == 1; }, 10s));
  EXPECT_EQ(engine->session_table()->count(), 0u);
}

TEST_F(UdpSessionTest, StatusGateLetsOnlyInnerPacketsThroughWhileInner) {
  UdpPeer echo;
  auto engine = make_engine({match_to("DIRECT")});
  auto log = std::make_shared<PacketLog>();
  set_tunnel_status(TunnelStatus::Inner);
  engine->handle_udp(logged(log, "socks", "x", 40001), udp_to(echo.port()));
  // Waits until the packet is let go, so its fate is settled while the status is still Inner.
  EXPECT_TRUE(eventually([&] { return log->released_now() == 1; }, 10s));
  auto inner = udp_to(echo.port());
  inner.type = constant::InboundType::Inner;
  engine->handle_udp(logged(log, "inner", "y", 40002), inner);
  EXPECT_TRUE(log->wait_replies(1));
  // Restored before the checks below. The waits above use EXPECT, not ASSERT, so a failure there
  // cannot skip this line.
  set_tunnel_status(TunnelStatus::Running);
  std::lock_guard lock(log->mutex);
  EXPECT_EQ(log->replies.at(0).first, "inner");
  // Only "y" arrived, so "x" was stopped before the peer and not merely left without a reply.
  EXPECT_EQ(echo.received(), std::vector<std::string>{"y"});
}

// A client pushed off by a UDP REJECT route keeps sending: its session
// swallows every datagram, answers none and is routed and dialled once.
TEST_F(UdpSessionTest, RejectRouteKeepsOneSessionForAFlood) {
  auto reject = std::make_shared<CountingProtocolOutbound>(outbound::builtin_reject(dialer, t.runtime_ptr()), "REJECT",
                                                           outbound::AdapterType::Reject);
  ProxyMap proxies = proxies_snapshot();
  // Takes the place of the built-in under the same name, so the "REJECT" rule leads to the
  // counting outbound.
  proxies["REJECT"] =
      std::make_shared<group::ProxyWrapper>(reject, std::make_shared<base::SystemWallClock>(), t.runtime_ptr(), false);
  update_proxies(std::move(proxies), {}, {"DIRECT", "REJECT", "REJECT-DROP"});
  auto engine = make_engine({match_to("REJECT")});
  auto log = std::make_shared<PacketLog>();
  constexpr std::size_t kCount = 500;
  for (std::size_t i = 0; i < kCount; ++i) {
    engine->handle_udp(logged(log, "t", "quic-" + std::to_string(i)), udp_to(443));
    // Paced like a client that retries at once: each datagram is gone
    // (swallowed) before the next comes.
    ASSERT_TRUE(log->wait_released(i + 1)) << i;
  }
  // One listen for 500 datagrams: a session dropped after each reject would have raised this with
  // every retry.
  EXPECT_EQ(reject->listens.load(), 1);
  EXPECT_EQ(engine->session_table()->count(), 1u);
  std::lock_guard lock(log->mutex);
  EXPECT_TRUE(log->replies.empty());
}

}  // namespace
}  // namespace vexa::tunnel::test

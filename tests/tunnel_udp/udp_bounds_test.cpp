// The UDP path's bounds and tables: STUN recognition, shard counts, the
// 64-job shard queues, the 128-job senders, the session table and its caps,
// and the dial limit that frees a session's place.
#include "tunnel_udp/udp_fixture.hpp"

#include <algorithm>
#include <future>

#include "dns/enhancer.hpp"
#include "log/log.hpp"
#include "outbound/socks5/socks5.hpp"
#include "support/loopback_server.hpp"

namespace vexa::tunnel::test {
namespace {

TEST(StunTest, RecognisesOnlyWellFormedHeaders) {
  struct Case {
    const char* name;
    std::size_t size;
    std::uint8_t first;
    std::uint16_t length;
    bool cookie;
    bool want;
  } cases[] = {
      {"bare header", 20, 0x00, 0x0000, true, true},
      {"length not a multiple of 4", 20, 0x00, 0x0002, true, false},
      {"length past the datagram", 20, 0x00, 0x0004, true, false},
      {"length that fits", 24, 0x00, 0x0004, true, true},
      {"first byte 63", 20, 63, 0, true, true},
      {"first byte 64", 20, 64, 0, true, false},
      {"no cookie", 20, 0x00, 0, false, false},
      {"19 bytes", 19, 0x00, 0, true, false},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> p(c.size, 0);
    p[0] = c.first;
    p[2] = static_cast<std::uint8_t>(c.length >> 8);
    p[3] = static_cast<std::uint8_t>(c.length);
    if (c.cookie && p.size() >= 8) {
      p[4] = 0x21, p[5] = 0x12, p[6] = 0xA4, p[7] = 0x42;
    }
    EXPECT_EQ(is_stun_packet(p), c.want) << c.name;
  }
  EXPECT_FALSE(is_stun_packet({}));
}

TEST(ShardTest, AtLeastFourShardsAndAStableShardPerSource) {
  EXPECT_EQ(shard_count_for(0), 4u);
  EXPECT_EQ(shard_count_for(2), 4u);
  EXPECT_EQ(shard_count_for(8), 8u);
  // Fixed zero keys: the same text lands on the same shard in any process.
  const std::size_t s = shard_of("127.0.0.1:40000", 8);
  EXPECT_LT(s, 8u);
  EXPECT_EQ(shard_of("127.0.0.1:40000", 8), s);
}

TEST(QueueTest, BoundRefusesWithoutWaitingAndCloseDiscards) {
  auto log = std::make_shared<PacketLog>();
  BoundedPacketQueue q(3);
  std::vector<UdpJobPtr> jobs;
  for (int i = 0; i < 4; ++i) jobs.push_back(std::make_shared<UdpJob>(logged(log, "t", "x"), udp_to(1), "k"));
  EXPECT_TRUE(q.push(jobs[0]));
  EXPECT_TRUE(q.push(jobs[1]));
  EXPECT_TRUE(q.push(jobs[2]));
  EXPECT_FALSE(q.push(jobs[3]));
  q.close();
  EXPECT_EQ(log->released_now(), 3u);  // the queued ones
  EXPECT_FALSE(q.push(jobs[3]));
  testing::TestRuntime t(1);
  EXPECT_EQ(t.run(q.pop()), std::nullopt);
}

// The queue's storage starts empty and grows while jobs sit at any point of
// it: the order must survive a wrap-around followed by growth.
TEST(QueueTest, KeepsOrderAcrossWrapAndGrowth) {
  auto log = std::make_shared<PacketLog>();
  BoundedPacketQueue q(16);
  testing::TestRuntime t(1);
  std::vector<UdpJobPtr> jobs;
  for (int i = 0; i < 16; ++i) jobs.push_back(std::make_shared<UdpJob>(logged(log, "t", "x"), udp_to(1), "k"));
  std::size_t next_in = 0, next_out = 0;
  auto pop_expect = [&] {
    auto job = t.run(q.pop());
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->get(), jobs[next_out % jobs.size()].get()) << "pop " << next_out;
    ++next_out;
  };
  // Three in, one out, repeatedly: the storage grows twice while its front
  // is past the start.
  for (int round = 0; round < 6; ++round) {
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(q.push(jobs[next_in++ % jobs.size()]));
    pop_expect();
  }
  EXPECT_EQ(q.size(), next_in - next_out);
  while (next_out < next_in) pop_expect();
  EXPECT_EQ(q.size(), 0u);
}

// A sender that only remembers whether it was closed.
class StubSender final : public PacketSender {
 public:
  void send(UdpJobPtr) override {}
  void start(boost::asio::any_io_executor, SharedOutboundPacketConn, WriteBackProxyPtr) override {}
  void close() override { closed = true; }
  io::Task<Result<>> sniff_metadata(Metadata&) override { co_return Result<>{}; }
  void record_mapping(const Metadata&, const Metadata&) override {}
  base::IpAddr lookup_mapping(const base::IpAddr& ip) override { return ip; }
  bool closed = false;
};

TEST(NatTableTest, ProtectedRequestReplacesAnUnprotectedEntryOnly) {
  UdpNatTable table;
  int made = 0;
  auto factory = [&] {
    ++made;
    return std::make_shared<StubSender>();
  };
  auto a = table.get_or_create("k", false, factory);
  EXPECT_FALSE(a.existed);
  auto b = table.get_or_create("k", false, factory);
  EXPECT_TRUE(b.existed);
  EXPECT_EQ(b.sender, a.sender);
  auto c = table.get_or_create("k", true, factory);
  EXPECT_FALSE(c.existed);
  EXPECT_EQ(c.evicted, a.sender);
  EXPECT_TRUE(c.is_protected);
  auto d = table.get_or_create("k", false, factory);
  EXPECT_TRUE(d.existed);
  EXPECT_TRUE(d.is_protected);
  EXPECT_EQ(d.sender, c.sender);
  auto e = table.get_or_create("k", true, factory);
  EXPECT_TRUE(e.existed);
  EXPECT_EQ(made, 2);
  // The replaced session cannot remove its successor.
  table.remove_if_same("k", a.sender.get());
  EXPECT_EQ(table.count(), 1u);
  table.remove_if_same("k", c.sender.get());
  EXPECT_EQ(table.count(), 0u);
}

// With the only worker thread held, nothing leaves the queues: a shard
// takes 64 datagrams and drops the rest at once; a sender takes 128.
// A UDP context on `runtime` whose every session goes DIRECT and is tracked
// by `manager`.
UdpContext::Options direct_options(io::RuntimePtr runtime, std::shared_ptr<statistic::TrackerManager> manager) {
  auto rand = std::make_shared<rt::SystemRand>();
  auto hosts = std::make_shared<const HostsLookup>(rand);
  UdpContext::Options o;
  o.matcher = std::make_shared<RuleMatcherSlot>(
      std::make_shared<Matcher>(MatcherOptions{match_to("DIRECT"), nullptr, nullptr, hosts, TunnelMode::Rule}));
  o.dns = std::make_shared<DnsEnhancerSlot>(std::make_shared<dns::NoopDnsEnhancer>());
  o.hosts = hosts;
  o.tracker = std::make_shared<TrackerHook>(std::move(manager), std::make_shared<base::SystemWallClock>());
  o.runtime = std::move(runtime);
  o.rand = rand;
  return o;
}

TEST(UdpBoundsTest, SixtyFifthPacketOnAShardIsDiscarded) {
  testing::TestRuntime t(1);
  auto ctx = std::make_shared<UdpContext>(direct_options(t.runtime_ptr(), statistic::TrackerManager::global()));

  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  boost::asio::post(t.context(), [opened] { opened.wait(); });
  auto log = std::make_shared<PacketLog>();
  for (int i = 0; i < 100; ++i) ctx->handle_udp(logged(log, "t", "p" + std::to_string(i)), udp_to(9));
  EXPECT_EQ(log->released_now(), 36u);
  gate.set_value();
  ctx.reset();
}

// Sessions past either cap are never opened: their datagrams are dropped,
// and the warning comes once. A session that ends gives its place back.
class UdpCapsTest : public TunnelTest {
 protected:
  std::shared_ptr<UdpContext> context(UdpSessionCaps caps) {
    UdpContext::Options o = direct_options(t.runtime_ptr(), manager);
    o.session_caps = caps;
    return std::make_shared<UdpContext>(o);
  }
  // Hands over one datagram from `source` and waits until it is released
  // (sent on, or dropped).
  void send_from(UdpContext& ctx, base::SocketAddr source, const std::string& payload) {
    const std::size_t before = log->released_now();
    ctx.handle_udp(std::make_shared<LoggedPacket>(log, "t", payload, source), udp_to(sink.port()));
    ASSERT_TRUE(log->wait_released(before + 1)) << payload;
  }
  static std::size_t warnings(log::BroadcastReceiver<log::LogRecord>& rx) {
    std::size_t n = 0;
    while (auto d = rx.try_recv()) {
      const auto& r = d->value;
      if (r.level == log::LogLevel::Warning && r.message.find("UDP session limit") != std::string::npos) ++n;
    }
    return n;
  }

  std::shared_ptr<statistic::TrackerManager> manager = std::make_shared<statistic::TrackerManager>();
  std::shared_ptr<PacketLog> log = std::make_shared<PacketLog>();
  UdpPeer sink{false};
};

TEST_F(UdpCapsTest, NothingOpensPastEitherCap) {
  auto ctx = context({.total = 4, .per_source = 2});
  auto rx = log::log_channel().subscribe();
  const auto a = base::IpAddr::v4(127, 0, 0, 1), b = base::IpAddr::v4(127, 0, 0, 2), c = base::IpAddr::v4(127, 0, 0, 3);
  send_from(*ctx, {a, 1001}, "a1");
  send_from(*ctx, {a, 1002}, "a2");
  send_from(*ctx, {a, 1003}, "a3: past the cap of its source");
  send_from(*ctx, {b, 1001}, "b1");
  send_from(*ctx, {b, 1002}, "b2");
  send_from(*ctx, {c, 1001}, "c1: past the cap of all");
  send_from(*ctx, {a, 1001}, "a1 again: its session is open");
  send_from(*ctx, {a, 1004}, "a4: past the cap of its source");
  ASSERT_TRUE(sink.wait_for(5));
  std::this_thread::sleep_for(200ms);
  auto got = sink.received();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a1", "a1 again: its session is open", "a2", "b1", "b2"}));
  EXPECT_EQ(ctx->session_table()->count(), 4u);
  EXPECT_EQ(manager->snapshot().connections.size(), 4u);
  EXPECT_EQ(warnings(rx), 1u);

  // Closed sessions give their places back.
  manager->close_all();
  ASSERT_TRUE(eventually([&] { return ctx->session_table()->count() == 0; }, 10s));
  send_from(*ctx, {c, 1001}, "c1 again");
  send_from(*ctx, {a, 1003}, "a3 again");
  EXPECT_TRUE(sink.wait_for(7));
  EXPECT_EQ(ctx->session_table()->count(), 2u);
  EXPECT_EQ(warnings(rx), 0u);
  manager->close_all();
}

// A SOCKS5 server that takes the connection and the greeting, then never
// answers the UDP ASSOCIATE: the session ends within the dial limit, lets
// the connection go and gives its place under the cap back, so the next
// flow is dialled.
TEST_F(UdpCapsTest, SessionBehindASilentAssociationEndsWithinTheDialLimit) {
  std::atomic<int> connections{0}, let_go{0};
  testing::Server server([&](int fd) {
    ++connections;
    char buf[64];
    (void)::read(fd, buf, 3);
    (void)::write(fd, "\x05\x00", 2);
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 20000) > 0) {
      if (::read(fd, buf, sizeof buf) <= 0) {
        ++let_go;
        return;
      }
    }
  });
  auto clock = std::make_shared<base::SystemWallClock>();
  auto socks = std::make_shared<outbound::socks5::Socks5Outbound>(
      outbound::AdapterBase{.kind = outbound::AdapterType::Socks5,
                            .dialer = std::make_shared<rt::RuntimeDialer>(t.runtime_ptr(), rt::RuntimeDialerOptions{}),
                            .runtime = t.runtime_ptr(),
                            .name = "S",
                            .addr = "127.0.0.1:" + std::to_string(server.port()),
                            .udp = true},
      stream::socks5::Credentials{}, std::chrono::hours(1));
  ProxyMap proxies;
  proxies["S"] = std::make_shared<group::ProxyWrapper>(socks, clock, t.runtime_ptr(), false);
  proxies["DIRECT"] = std::make_shared<group::ProxyWrapper>(outbound::builtin_direct(dialer, t.runtime_ptr()), clock,
                                                            t.runtime_ptr(), false);
  update_proxies(std::move(proxies), {}, {"DIRECT", "S"});

  UdpContext::Options o = direct_options(t.runtime_ptr(), manager);
  auto hosts = o.hosts;
  o.matcher = std::make_shared<RuleMatcherSlot>(
      std::make_shared<Matcher>(MatcherOptions{match_to("S"), nullptr, nullptr, hosts, TunnelMode::Rule}));
  o.session_caps = UdpSessionCaps{.total = 1, .per_source = 1};
  // Far below the association's own limit above: the session's limit alone
  // ends it.
  o.dial_limit = 1s;
  auto ctx = std::make_shared<UdpContext>(o);

  const auto a = base::IpAddr::v4(127, 0, 0, 1), b = base::IpAddr::v4(127, 0, 0, 2);
  send_from(*ctx, {a, 1001}, "first");
  ASSERT_TRUE(eventually([&] { return connections.load() == 1; }, 10s));
  EXPECT_TRUE(eventually([&] { return ctx->session_table()->count() == 0; }, 20s));
  EXPECT_TRUE(eventually([&] { return let_go.load() == 1; }, 20s));
  send_from(*ctx, {b, 1001}, "later");
  EXPECT_TRUE(eventually([&] { return connections.load() == 2; }, 20s));
  EXPECT_TRUE(eventually([&] { return let_go.load() == 2; }, 20s));
  EXPECT_TRUE(sink.received().empty());
}

TEST(UdpCapsFor, DerivedFromTheDescriptorBudget) {
  struct Case {
    std::optional<std::int64_t> budget;
    UdpSessionCaps want;
  } cases[] = {
      {1024, {256, 128}},
      {20000, {5000, 2500}},
      {std::nullopt, {kUdpSessionsWithoutBudget, kUdpSessionsWithoutBudget / 2}},
      {std::int64_t{1} << 40, {kUdpSessionCeiling, kUdpSessionCeiling / 2}},
      {2, {1, 1}},
      {0, {1, 1}},
  };
  for (const auto& c : cases) {
    const auto got = udp_session_caps_for(c.budget);
    EXPECT_EQ(got.total, c.want.total) << c.budget.value_or(-1);
    EXPECT_EQ(got.per_source, c.want.per_source) << c.budget.value_or(-1);
  }
}

}  // namespace
}  // namespace vexa::tunnel::test

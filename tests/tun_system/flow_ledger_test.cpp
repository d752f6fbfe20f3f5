#include <gtest/gtest.h>

#include "support/tun_packets.hpp"
#include "tun_system/kernel_accept.hpp"
#include "tun_system/system_fixture.hpp"

namespace vexa::tun_system::flow_ledger {

using namespace std::chrono_literals;
using testing::sock;
using testing::tun_flow_text;
using testing::tun_tcp;
using test::SystemFixture;

constexpr std::uint8_t kSyn = 0x02;
constexpr std::uint8_t kAck = 0x10;
constexpr std::uint8_t kFinAck = 0x11;
constexpr std::uint8_t kRst = 0x04;

struct LedgerClock {
  io::Duration now{10s};
};

TEST(FlowLedger, AMappingGoesOnlyWhenNothingHoldsItAndTheFlowIsOver) {
  struct Case {
    const char* name;
    bool held;
    bool fin_client;
    bool fin_kernel;
    bool reset;
    io::Duration quiet;
    bool expired;
  };
  const Case cases[] = {
      {"held and idle for long", true, false, false, false, 600s, false},
      {"held after both FINs", true, true, true, false, 60s, false},
      {"let go, both FINs, within the linger", false, true, true, false, 4s, false},
      {"let go, both FINs, after the linger", false, true, true, false, 5s, true},
      {"let go, one FIN only", false, true, false, false, 60s, false},
      {"let go, one FIN, idle", false, false, true, false, 75s, true},
      {"never held, reset", false, false, false, true, 5s, true},
      {"never held, quiet under the idle limit", false, false, false, false, 74s, false},
      {"never held, quiet to the idle limit", false, false, false, false, 75s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LedgerClock clock;
    FlowLedger ledger([&clock] { return clock.now; });
    const std::uint16_t port = 10000;
    ledger.saw_packet(port, true, kSyn);
    if (c.held) ledger.hold(port);
    if (c.fin_client) ledger.saw_packet(port, true, kFinAck);
    if (c.fin_kernel) ledger.saw_packet(port, false, kFinAck);
    if (c.reset) ledger.saw_packet(port, false, kRst);
    clock.now += c.quiet;
    const auto expired = ledger.take_expired();
    EXPECT_EQ(!expired.empty(), c.expired);
    EXPECT_EQ(ledger.size(), c.expired ? 0u : 1u);
  }
}

TEST(FlowLedger, LettingGoCountsAsTheLastSignOfLifeAndANewSynStartsAfresh) {
  LedgerClock clock;
  FlowLedger ledger([&clock] { return clock.now; });
  ledger.saw_packet(7, true, kSyn);
  ledger.hold(7);
  clock.now += 100s;
  ledger.let_go(7);
  clock.now += 74s;
  EXPECT_TRUE(ledger.take_expired().empty());
  clock.now += 1s;
  EXPECT_EQ(ledger.take_expired(), std::vector<std::uint16_t>{7});

  // A reset flow whose client reuses its address for a new connection.
  ledger.saw_packet(8, true, kRst);
  ledger.saw_packet(8, true, kSyn);
  clock.now += 10s;
  EXPECT_TRUE(ledger.take_expired().empty());
}

// The end of a download: the tunnel lets go of the accepted connection
// while the kernel still sends the tail and its FIN; those answers and the
// client's acknowledgements must still be translated, and the mapping goes
// only once the flow is over.
TEST(FlowLedger, TheTailOfAFlowFindsItsMappingAfterTheConnectionIsGone) {
  SystemFixture fx;
  const auto client = sock("10.0.0.2:40000");
  const auto remote = sock("203.0.113.5:443");
  const auto listener = sock("198.18.0.1:4321");
  const auto nat = sock("198.18.0.2:10000");
  ASSERT_EQ(fx.step(tun_tcp(client, remote, kSyn)).verdict, Verdict::Forward);
  auto lease = std::make_shared<NatLease>(fx.ctx->ledger, nat.port);
  fx.step(tun_tcp(listener, nat, kAck, "data"));
  lease.reset();  // the tunnel is done with the connection

  fx.clock->advance(30s);
  EXPECT_EQ(release_expired_flows(*fx.ctx), 0u);
  StepOutcome tail = fx.step(tun_tcp(listener, nat, kFinAck, "the last bytes"));
  ASSERT_EQ(tail.verdict, Verdict::Forward);
  EXPECT_EQ(tun_flow_text(tail.forward->bytes()), "203.0.113.5:443 -> 10.0.0.2:40000");
  StepOutcome ack = fx.step(tun_tcp(client, remote, kFinAck));
  EXPECT_EQ(tun_flow_text(ack.forward->bytes()), "198.18.0.2:10000 -> 198.18.0.1:4321");
  fx.step(tun_tcp(listener, nat, kAck));
  EXPECT_EQ(release_expired_flows(*fx.ctx), 0u);
  fx.clock->advance(kFlowCloseLinger);
  EXPECT_EQ(release_expired_flows(*fx.ctx), 1u);
  EXPECT_FALSE(fx.ctx->nat->entry(nat.port));
  EXPECT_EQ(fx.stats().malformed.load(), 0u);
}

// A scan of closed ports: every SYN gets a mapping nobody ever holds. The
// client's reset ends it; without one (a scanner that never answers) the
// ports that went quiet are taken back once none is left. Either way 60,000
// of them leave a port for the fetch after them.
TEST(FlowLedger, SynsThatNeverBecomeConnectionsLeaveThePortsFree) {
  for (const bool client_resets : {true, false}) {
    SCOPED_TRACE(client_resets ? "the client resets" : "nothing answers");
    SystemFixture fx;
    const auto remote = sock("203.0.113.9:81");
    const auto listener = sock("198.18.0.1:4321");
    for (std::uint32_t i = 0; i < 60000; ++i) {
      const base::SocketAddr client{.ip = *base::IpAddr::parse(i % 2 ? "10.0.0.2" : "10.0.0.3"),
                                    .port = static_cast<std::uint16_t>(1024 + i / 2)};
      StepOutcome syn = fx.step(tun_tcp(client, remote, kSyn));
      ASSERT_EQ(syn.verdict, Verdict::Forward) << i;
      const std::uint16_t port = base::wire::load_be16(base::ConstByteSpan(syn.forward->bytes()).subspan(20));
      fx.step(tun_tcp(listener, base::SocketAddr{.ip = *base::IpAddr::parse("198.18.0.2"), .port = port}, 0x12));
      if (client_resets) fx.step(tun_tcp(client, remote, kRst));
      fx.clock->advance(1ms);
      if (i % 1000 == 0) release_expired_flows(*fx.ctx);
    }
    if (client_resets) {
      EXPECT_LT(fx.ctx->nat->stats().live, 10000u);
    } else {
      EXPECT_GT(fx.ctx->nat->stats().exhausted, 0u);  // the ports did run out on the way
    }
    // And a fetch afterwards gets its port.
    EXPECT_EQ(fx.step(tun_tcp(sock("10.0.0.2:50000"), sock("203.0.113.5:80"), kSyn)).verdict, Verdict::Forward);
    EXPECT_EQ(fx.stats().malformed.load(), 0u);
  }
}

}  // namespace vexa::tun_system::flow_ledger

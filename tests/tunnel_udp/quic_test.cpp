// QUIC sniffing on the UDP path with a real QUIC client (gtlsclient): the
// session is routed by the name in the client's Initial, and every datagram
// reaches the peer byte for byte.
#include "tunnel_udp/udp_fixture.hpp"

#include "rules/domain.hpp"
#include "sniffer/dispatcher.hpp"
#include "sniffer/sniffer.hpp"

namespace vexa::tunnel::test {
namespace {

class QuicSniffTest : public TunnelTest {
 protected:
  void SetUp() override {
    gtlsclient = testing::find_program("gtlsclient");
    if (!gtlsclient) GTEST_SKIP() << "gtlsclient (ngtcp2-client) is not installed";
    sniffer::set_sniffing_enabled(true);
  }
  void TearDown() override { sniffer::set_sniffing_enabled(false); }

  // DOMAIN,localhost,DIRECT then MATCH,DIRECT, QUIC sniffed on the echo's
  // port with the sniffed name overriding the destination.
  EnginePtr quic_engine(std::uint16_t port) {
    sniffer::SnifferSettings settings;
    auto ports = sniffer::PortRanges::parse(std::to_string(port));
    settings.entries.push_back({sniffer::sniff_ports_or_default(sniffer::SnifferKind::Quic, *ports), true});
    settings.enable = true;
    settings.parse_pure_ip = true;
    auto dispatcher = std::make_shared<sniffer::SnifferDispatcher>(std::move(settings));
    auto rand = std::make_shared<rt::SystemRand>();
    auto hosts = std::make_shared<const HostsLookup>(rand);
    auto rules = rule_list(std::make_unique<rules::DomainRule>("localhost", "DIRECT"),
                           std::make_unique<rules::MatchRule>("DIRECT"));
    auto matcher =
        std::make_shared<Matcher>(MatcherOptions{std::move(rules), nullptr, nullptr, hosts, TunnelMode::Rule});
    return Engine::create(EngineOptions{matcher, std::make_shared<dns::NoopDnsEnhancer>(), hosts, t.runtime_ptr(), rand,
                                        std::make_shared<base::SystemWallClock>(), nullptr, nullptr,
                                        std::make_shared<sniffer::UdpSniffHook>(dispatcher, t.runtime_ptr()), nullptr});
  }

  testing::CommandResult run_client(std::uint16_t port, std::vector<std::string> extra) {
    std::vector<std::string> argv{*gtlsclient, "-q", "--sni=localhost", "--timeout=2s"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // This gtlsclient build puts "localhost" in its ClientHello whatever
    // --sni says, so that is the name the tests route on.
    argv.push_back("127.0.0.1");
    argv.push_back(std::to_string(port));
    return testing::run_command(argv, std::chrono::seconds(20));
  }

  // The tracked UDP session's record, once there is one.
  statistic::TrackerInfoPtr udp_record() {
    statistic::TrackerInfoPtr found;
    eventually(
        [&] {
          for (auto& info : statistic::TrackerManager::global()->snapshot().connections) {
            if (info->metadata.network == constant::NetworkKind::Udp) found = info;
          }
          return found != nullptr;
        },
        10s);
    return found;
  }

  std::optional<std::string> gtlsclient;
};

TEST_F(QuicSniffTest, InitialNameRoutesTheSessionAndDatagramsPassUnchanged) {
  UdpPeer echo;
  auto engine = quic_engine(echo.port());
  RecordingInbound in(engine, echo.port());
  run_client(in.port(), {});

  auto record = udp_record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->metadata.rare().sniff_host, "localhost");
  EXPECT_EQ(record->rule, "Domain");
  EXPECT_EQ(record->rule_payload, "localhost");
  EXPECT_EQ(record->chains, std::vector<std::string>{"DIRECT"});
  const auto sent = in.received();
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(eventually([&] { return echo.received().size() >= sent.size(); }, 10s));
  EXPECT_EQ(echo.received(), sent);
}

TEST_F(QuicSniffTest, AnotherVersionEndsSniffingAtOnce) {
  UdpPeer echo;
  auto engine = quic_engine(echo.port());
  RecordingInbound in(engine, echo.port());
  const auto start = std::chrono::steady_clock::now();
  std::thread client([&] { run_client(in.port(), {"-v", "0x1a2a3a4a"}); });
  // Without a name to wait for, the session routes long before the
  // sniffer's 3-second limit.
  const bool forwarded = echo.wait_for(1, std::chrono::seconds(10));
  const auto took = std::chrono::steady_clock::now() - start;
  client.join();
  ASSERT_TRUE(forwarded);
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  auto record = udp_record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->metadata.rare().sniff_host, "");
  EXPECT_EQ(record->rule, "Match");
  const auto sent = in.received();
  EXPECT_TRUE(eventually([&] { return echo.received().size() >= sent.size(); }, 10s));
  EXPECT_EQ(echo.received(), sent);
}

}  // namespace
}  // namespace vexa::tunnel::test

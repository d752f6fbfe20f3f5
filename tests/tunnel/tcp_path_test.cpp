// The TCP road end to end: curl and raw loopback clients -> the test inbound
// -> the engine -> DIRECT/REJECT -> nginx or a loopback server.
#include "tunnel/tcp_path.hpp"

#include <gtest/gtest.h>

#include "support/refusing_port.hpp"
#include "tunnel_fixture.hpp"

namespace vexa::tunnel {
namespace {

using namespace test;

class TcpPathTest : public TunnelTest {
 protected:
  void SetUp() override {
    if (!curl_path()) GTEST_SKIP() << "curl is not installed";
    nginx = testing::NginxPeer::start();
    if (!nginx) GTEST_SKIP() << "nginx is not installed or did not start";
  }
  std::unique_ptr<testing::NginxPeer> nginx;
};

TEST_F(TcpPathTest, CurlThroughMatchDirectAndReject) {
  struct Case {
    const char* target;
    int want_status;  // curl's exit status; 52: empty reply from server
    std::string want_body;
  };
  const std::vector<Case> cases = {
      {"DIRECT", 0, "host=127.0.0.1:"},
      {"REJECT", 52, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto& in = inbound(make_engine({match_to(c.target)}), to_loopback(nginx->http_port()));
    auto r = curl({url(in.tcp_port())});
    EXPECT_EQ(r.status, c.want_status) << r.err;
    EXPECT_EQ(r.out.substr(0, c.want_body.size()), c.want_body);
    if (!c.want_body.empty()) {
      EXPECT_EQ(r.out, "host=127.0.0.1:" + std::to_string(in.tcp_port()) + "\n");
    }
  }
}

// 1000 bytes up, 5000 down, then the connection stays open for the tracker.
void upload_then_download(int fd) {
  if (read_n(fd, 1000).size() != 1000) return;
  write_all(fd, std::string(5000, 'd'));
  read_n(fd, 1);  // until the tunnel closes
}

TEST_F(TcpPathTest, TrackerRecordOfARelayedConnection) {
  Server server(upload_then_download);
  struct Case {
    TunnelMode mode;
    std::string rule;
  };
  for (const auto& c : {Case{TunnelMode::Rule, "Match"}, Case{TunnelMode::Direct, ""}}) {
    SCOPED_TRACE(c.rule);
    auto& in = inbound(make_engine({match_to("DIRECT"), c.mode}), to_loopback(server.port()));
    Client client(in.tcp_port());
    client.send(std::string(1000, 'u'));
    EXPECT_EQ(client.receive(5000).size(), 5000u);
    std::vector<statistic::TrackerInfoPtr> tracked;
    ASSERT_TRUE(eventually(
        [&] {
          tracked = tracked_from(in.tcp_port());
          return tracked.size() == 1 && tracked[0]->download.load() == 5000;
        },
        10s));
    const auto& info = *tracked[0];
    EXPECT_EQ(info.upload.load(), 1000u);
    EXPECT_EQ(info.id().size(), 36u);
    EXPECT_EQ(info.id()[14], '4');
    EXPECT_EQ(info.chains, std::vector<std::string>{"DIRECT"});
    EXPECT_EQ(info.provider_chains, std::vector<std::string>{""});
    EXPECT_EQ(info.rule, c.rule);
    EXPECT_EQ(info.rule_payload, "");
    EXPECT_EQ(info.metadata.remote_destination, "127.0.0.1");
    EXPECT_GT(info.start, 0);

    // Closing the record by id ends the client's connection, and the
    // finished connection leaves the tracker.
    EXPECT_TRUE(statistic::TrackerManager::global()->close_by_id(info.id()));
    EXPECT_TRUE(client.closed_by_peer());
    EXPECT_TRUE(eventually([&] { return tracked_from(in.tcp_port()).empty(); }, 10s));
  }
}

TEST_F(TcpPathTest, HostsEntryIsDialledAsItsAddress) {
  Server server(upload_then_download, "127.0.0.7");
  auto table = std::make_shared<dns::Hosts>();
  table->insert("h.test", dns::HostValue::addresses({base::IpAddr::v4(127, 0, 0, 7)}));
  dns::set_global_hosts(table);
  auto& in = inbound(make_engine({match_to("DIRECT")}), {"h.test", std::nullopt, server.port()});
  Client client(in.tcp_port());
  client.send(std::string(1000, 'u'));
  EXPECT_EQ(client.receive(5000).size(), 5000u);
  const auto dials = dialer->dials();
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0].address, "127.0.0.7:" + std::to_string(server.port()));
  auto tracked = tracked_from(in.tcp_port());
  ASSERT_EQ(tracked.size(), 1u);
  EXPECT_EQ(tracked[0]->metadata.host, "h.test");
  EXPECT_EQ(tracked[0]->metadata.dns_mode, constant::DnsMode::Hosts);
  EXPECT_EQ(tracked[0]->metadata.destination_ip, base::IpAddr::v4(127, 0, 0, 7));
}

TEST_F(TcpPathTest, RefusedDialsTenTimesWithinTheBackoffBounds) {
  const testing::RefusingPort refusing;
  const auto closed_port = refusing.port();
  auto& in = inbound(make_engine({match_to("DIRECT")}), to_loopback(closed_port));
  const auto start = SteadyClock::now();
  Client client(in.tcp_port());
  EXPECT_TRUE(client.closed_by_peer());
  const auto took = SteadyClock::now() - start;
  const auto dials = dialer->dials();
  ASSERT_EQ(dials.size(), 10u);
  // The pause after failure n lies in [10 ms, min(10 ms x 2^n, 1 s)]; the
  // dial itself and scheduling add a little.
  for (std::size_t n = 0; n + 1 < dials.size(); ++n) {
    SCOPED_TRACE(n);
    const auto gap = dials[n + 1].at - dials[n].at;
    const auto bound = std::min<SteadyClock::duration>(10ms * (1 << n), 1s);
    EXPECT_GE(gap, 10ms);
    EXPECT_LE(gap, bound + 250ms);
  }
  EXPECT_LT(took, 5s + 1s);
}

TEST_F(TcpPathTest, FinalDialErrorIsTriedOnce) {
  dialer->fail_with("dial tcp [::1]:80: ipv6 disabled");
  auto& in = inbound(make_engine({match_to("DIRECT")}), to_loopback(nginx->http_port()));
  Client client(in.tcp_port());
  EXPECT_TRUE(client.closed_by_peer());
  EXPECT_EQ(dialer->dials().size(), 1u);
}

TEST_F(TcpPathTest, HangingConnectIsDroppedAtFiveSeconds) {
  // A listener that never accepts, its queue filled: further SYNs go
  // unanswered and the dial hangs.
  Server full(nullptr, "127.0.0.1", 0);
  std::vector<std::unique_ptr<Client>> fillers;
  for (int i = 0; i < 3; ++i) fillers.push_back(std::make_unique<Client>(full.port(), "127.0.0.1", false));
  std::this_thread::sleep_for(200ms);
  auto& in = inbound(make_engine({match_to("DIRECT")}), to_loopback(full.port()));
  const auto start = SteadyClock::now();
  Client client(in.tcp_port());
  EXPECT_TRUE(client.closed_by_peer());
  const auto took = SteadyClock::now() - start;
  EXPECT_GE(took, 4900ms);
  EXPECT_LE(took, 8s);
  EXPECT_EQ(dialer->dials().size(), 1u);
}

// A REJECT-DROP connection holds its client for a minute, unless it is
// closed from the tracker: then the client's connection ends at once. The
// engine registers it with the tracker manager it was given.
TEST_F(TunnelTest, TrackerCloseEndsARejectDropConnection) {
  auto manager = std::make_shared<statistic::TrackerManager>();
  auto& in = inbound(make_engine({.rules = match_to("REJECT-DROP"), .tracker = manager}), to_loopback(9));
  Client client(in.tcp_port());
  std::vector<statistic::TrackerInfoPtr> tracked;
  ASSERT_TRUE(eventually(
      [&] {
        tracked = manager->snapshot().connections;
        return tracked.size() == 1;
      },
      10s));
  EXPECT_TRUE(tracked_from(in.tcp_port()).empty());
  const auto start = SteadyClock::now();
  EXPECT_TRUE(manager->close_by_id(tracked[0]->id()));
  EXPECT_TRUE(client.closed_by_peer());
  // Well below the minute the drop would otherwise hold it.
  EXPECT_LT(SteadyClock::now() - start, 3s);
}

}  // namespace
}  // namespace vexa::tunnel

// The TCP road end to end: curl and raw loopback clients -> the test inbound
// -> the engine -> DIRECT/REJECT -> nginx or a loopback server.
#include "tunnel/tcp_path.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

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

// DIRECT under another name, whose connections would live on `home`: every
// dial records the thread it ran on; `fail` makes it fail instead.
class HomedDirect final : public outbound::OutboundAdapter {
 public:
  HomedDirect(outbound::OutboundAdapterPtr direct, std::optional<boost::asio::any_io_executor> home, bool fail)
      : direct_(std::move(direct)), home_(std::move(home)), fail_(fail) {}
  std::string name() const override { return "HOMED"; }
  outbound::AdapterType adapter_type() const override { return direct_->adapter_type(); }
  std::string addr() const override { return ""; }
  bool support_udp() const override { return false; }
  outbound::ProxyInfo proxy_info() const override { return direct_->proxy_info(); }
  std::optional<boost::asio::any_io_executor> dial_home() const override { return home_; }
  io::Task<outbound::OutboundResult<outbound::OutboundConnPtr>> dial_context(constant::Metadata md) override {
    {
      std::lock_guard lock(mutex_);
      dial_threads_.push_back(std::this_thread::get_id());
    }
    if (fail_) co_return outbound::outbound_fail(base::BaseError::message("refused"));
    co_return co_await direct_->dial_context(std::move(md));
  }
  io::Task<outbound::OutboundResult<outbound::OutboundPacketConnPtr>> listen_packet_context(
      constant::Metadata md) override {
    return direct_->listen_packet_context(std::move(md));
  }
  std::vector<std::thread::id> dial_threads() const {
    std::lock_guard lock(mutex_);
    return dial_threads_;
  }

 private:
  outbound::OutboundAdapterPtr direct_;
  std::optional<boost::asio::any_io_executor> home_;
  bool fail_;
  mutable std::mutex mutex_;
  std::vector<std::thread::id> dial_threads_;
};

// A route whose outbound names a home worker is dialled from that worker,
// and the connection served from there to its end, whichever worker took
// the connection; with no home it stays where it was accepted. Either way
// the bytes pass both ways and the connection leaves the tracker when the
// client goes; a failed dial at home closes the client.
TEST_F(TunnelTest, ARouteIsDialledFromItsOutboundsHome) {
  auto thread_of = [&](const boost::asio::any_io_executor& ex) {
    return boost::asio::co_spawn(
               ex, []() -> io::Task<std::thread::id> { co_return std::this_thread::get_id(); }(),
               boost::asio::use_future)
        .get();
  };
  Server server(testing::echo_bytes);
  // One executor of every worker: the connection lands on one of them, so
  // some home is another worker than the accepting one.
  std::vector<std::pair<boost::asio::any_io_executor, std::thread::id>> workers;
  for (int i = 0; i < 64 && workers.size() < 4; ++i) {
    auto ex = t.strand();
    const auto id = thread_of(ex);
    if (std::none_of(workers.begin(), workers.end(), [&](const auto& w) { return w.second == id; }))
      workers.emplace_back(ex, id);
  }
  ASSERT_EQ(workers.size(), 4u);
  struct Case {
    std::string name;
    std::optional<boost::asio::any_io_executor> home;
    bool fail;
    std::optional<std::thread::id> dials_on;  // none: anywhere
  };
  std::vector<Case> cases = {{"no home", std::nullopt, false, std::nullopt}};
  for (std::size_t i = 0; i < workers.size(); ++i)
    cases.push_back({"home on worker " + std::to_string(i), workers[i].first, false, workers[i].second});
  cases.push_back({"failing at home", workers[1].first, true, workers[1].second});
  auto clock = std::make_shared<base::SystemWallClock>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto homed = std::make_shared<HomedDirect>(outbound::builtin_direct(dialer, t.runtime_ptr()), c.home, c.fail);
    ProxyMap proxies;
    const std::vector<outbound::OutboundAdapterPtr> all = {
        outbound::builtin_direct(dialer, t.runtime_ptr()), outbound::builtin_reject(dialer, t.runtime_ptr()),
        outbound::builtin_reject_drop(dialer, t.runtime_ptr()), homed};
    for (const auto& a : all)
      proxies[a->name()] = std::make_shared<group::ProxyWrapper>(a, clock, t.runtime_ptr(), false);
    update_proxies(std::move(proxies), {}, {"DIRECT", "REJECT", "REJECT-DROP", "HOMED"});
    const std::uint16_t port = inbound(make_engine({match_to("HOMED")}), to_loopback(server.port())).tcp_port();
    {
      Client client(port);
      if (c.fail) {
        EXPECT_TRUE(client.closed_by_peer());
      } else {
        client.send("ping");
        EXPECT_EQ(client.receive(4), "ping");
        ASSERT_TRUE(eventually([&] { return tracked_from(port).size() == 1; }, 10s));
      }
    }
    EXPECT_TRUE(eventually([&] { return tracked_from(port).empty(); }, 10s));
    // A failed dial is tried again, each time from the same worker.
    const auto threads = homed->dial_threads();
    ASSERT_FALSE(threads.empty());
    for (const auto& id : threads)
      if (c.dials_on) EXPECT_EQ(id, *c.dials_on);
  }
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

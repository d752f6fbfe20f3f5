/*
 * Sends real loopback TCP traffic through the relay and a tracker, and checks what is counted and
 * what closing does. Bytes run from a client through the inbound end of a connected pair, the
 * relay and the tracker's connection to a listening server, which answers the same way back. The
 * relay gets the tracker's counter, which feeds both the connection's own record and the manager's
 * totals. Client, relay and server are coroutines that must run together, since each waits for the
 * others. Records are looked at before the tracker is closed, because closing takes it out of the
 * manager.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <regex>

#include "outbound/builtin.hpp"
#include "relay/relay.hpp"
#include "rt/dialer.hpp"
#include "statistic/tracker.hpp"
#include "support/test_runtime.hpp"
#include "tracker_support.hpp"

namespace vexa::statistic {
namespace {

using namespace test;
using namespace boost::asio::experimental::awaitable_operators;

class TcpTrackerTest : public ::testing::Test {
 protected:
  constant::Metadata metadata_to_server() const {
    constant::Metadata md;
    md.network = constant::NetworkKind::Tcp;
    md.type = constant::InboundType::Socks5;
    md.host = "";
    md.destination_ip = base::IpAddr::v4(127, 0, 0, 1);
    md.destination_port = server_.local_endpoint().port();
    // A value that must not survive: the tracker's record has to show the address the outbound
    // connection reports instead.
    md.remote_destination = "stale";
    return md;
  }

  io::Task<Tcp::socket> accept_server() { co_return co_await server_.async_accept(asio::use_awaitable); }

  vexa::testing::TestRuntime t_{2};
  // Port 0 lets the system pick a free port, which metadata_to_server() reads back. The acceptor
  // listens from construction on, so a connect may complete before anything accepts. It uses the
  // context of t_, so t_ has to be declared first and destroyed last.
  Tcp::acceptor server_{t_.context(), Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  base::SystemWallClock clock_;
  // A manager of its own for each test rather than the global one, so that totals start at zero
  // and can be compared exactly.
  std::shared_ptr<TrackerManager> manager_ = std::make_shared<TrackerManager>();
};

// A stream dialled through DIRECT and relayed from a client moves 1000
// bytes up and 5000 down: the relay counts them into the tracker.
TEST_F(TcpTrackerTest, CountsBothDirectionsIntoTheRecordAndTheTotals) {
  auto direct = outbound::builtin_direct(
      std::make_shared<rt::RuntimeDialer>(t_.runtime_ptr(), rt::RuntimeDialerOptions{}), t_.runtime_ptr());
  const std::int64_t before = base::unix_time_now();
  const std::string up = pattern(1000, 'A');
  auto server = [&]() -> io::Task<> {
    Tcp::socket s = co_await accept_server();
    EXPECT_EQ(co_await answer_once(s, 1000, 5000), up);
  };
  auto client = [&]() -> io::Task<> {
    auto dialled = co_await direct->dial_context(metadata_to_server());
    // Failures throw here because the ASSERT macros contain a plain return, which a coroutine does
    // not allow.
    if (!dialled) throw std::runtime_error(dialled.error()->message());
    auto tracker = track_tcp(manager_, std::move(*dialled), metadata_to_server(), rules::RuleType::Match, "", clock_);
    auto [user, inbound] = co_await net::test::connect_pair();
    // A share of the record, so its counters can still be read once the manager has let go of it.
    const TrackerInfoPtr info = tracker->info();

    // As the TCP path runs it: the client's connection goes with the relay,
    // and only its drop lets the client see the end.
    auto relayed = [&]() -> io::Task<> {
      (void)co_await relay::relay_streams(*inbound, tracker->conn(), &tracker->counter());
      (void)inbound->close();
      inbound.reset();
    };
    auto exchange = [&]() -> io::Task<> {
      for (std::size_t off = 0; off < up.size();) {
        auto w = co_await user->write(
            io::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(up.data()) + off, up.size() - off));
        if (!w) throw std::runtime_error(w.error().message());
        off += *w;
      }
      std::string down;
      // Reads up to a byte count and not to the end of the stream, as the connection stays open
      // for the checks below. An early end leaves the loop and fails the comparison.
      while (down.size() < 5000) {
        std::array<std::uint8_t, 1500> buf{};
        auto r = co_await user->read(buf);
        if (!r || *r == 0) break;
        down.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
      }
      EXPECT_EQ(down, pattern(5000, 'a'));

      // The relay is still running, so these counts must be kept as bytes pass and not added up at
      // its end.
      EXPECT_EQ(info->upload.load(), 1000u);
      EXPECT_EQ(info->download.load(), 5000u);
      EXPECT_TRUE(std::regex_match(std::string(info->id()),
                                   std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
      EXPECT_EQ(info->chains, std::vector<std::string>{"DIRECT"});
      EXPECT_EQ(info->provider_chains, std::vector<std::string>{""});
      EXPECT_EQ(info->rule, "Match");
      EXPECT_EQ(info->rule_payload, "");
      EXPECT_EQ(info->metadata.remote_destination, "127.0.0.1");
      EXPECT_EQ(info->metadata.type, constant::InboundType::Socks5);
      EXPECT_GE(info->start, before);
      EXPECT_LE(info->start, base::unix_time_now());
      EXPECT_EQ(tracker->network(), constant::NetworkKind::Tcp);
      EXPECT_EQ(tracker->debug(), "TcpTracker { push_to_manager: true }");

      const TrackerSnapshot snap = manager_->snapshot();
      EXPECT_EQ(snap.upload_total, 1000u);
      EXPECT_EQ(snap.download_total, 5000u);
      EXPECT_EQ(snap.memory, 0u);
      // Compares pointers: the snapshot shares the live record and does not copy it.
      EXPECT_EQ(snap.connections, std::vector<TrackerInfoPtr>{info});
      EXPECT_EQ(manager_->find(info->id()), tracker);

      // Closing leaves the table and ends the relay; what the client sends
      // after it is not written, so it counts nothing.
      EXPECT_TRUE(tracker->close());
      (void)co_await user->write(io::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(up.data()), 10));
      std::array<std::uint8_t, 16> buf{};
      auto end = co_await user->read(buf);
      EXPECT_TRUE(!end || *end == 0);
    };
    // Both have to run at once: the relay ends only after exchange() closes the tracker, and
    // exchange() gets its reply only through the relay.
    co_await (relayed() && exchange());
    EXPECT_EQ(info->upload.load(), 1000u);
    EXPECT_EQ(info->download.load(), 5000u);
    EXPECT_TRUE(manager_->snapshot().connections.empty());
  };
  t_.run([&]() -> io::Task<> { co_await (server() && client()); }());
}

// With no rule (global or direct mode) both rule texts are empty.
TEST_F(TcpTrackerTest, RouteWithoutRuleLeavesRuleTextsEmpty) {
  KernelOutboundConn conn(kernel_conn(t_));
  constant::Metadata md = metadata_to_server();
  // The payload is passed in both rounds, so the empty text in the first one shows that it is
  // dropped when there is no rule. Chains come from the connection and are the same in both.
  for (auto rule : {std::optional<rules::RuleType>{}, std::optional{rules::RuleType::SrcIPCIDR}}) {
    TrackerInfoPtr info = make_tracker_info(md, conn, rule, "10.0.0.0/8", clock_);
    EXPECT_EQ(info->rule, rule ? "SrcIPCIDR" : "");
    EXPECT_EQ(info->rule_payload, rule ? "10.0.0.0/8" : "");
    EXPECT_EQ(info->chains, (std::vector<std::string>{"leaf", "group"}));
    EXPECT_EQ(info->provider_chains, (std::vector<std::string>{"", "p"}));
    EXPECT_EQ(info->metadata.remote_destination, "192.0.2.1");
  }
  EXPECT_NE(new_uuid_v4(), new_uuid_v4());
}

struct RelayCase {
  const char* name;
  bool kernel_outbound;  // the relay splices through the tracker
};

// Found by gtest through the namespace of RelayCase; without it a failing case would be printed as
// raw bytes.
void PrintTo(const RelayCase& c, std::ostream* os) { *os << c.name; }

class TrackedRelay : public TcpTrackerTest, public ::testing::WithParamInterface<RelayCase> {};

// The tunnel's relay over a tracker: bytes are counted whether the relay
// copies or splices, and closing the tracker by id ends the client's
// connection.
TEST_P(TrackedRelay, CountsRelayedBytesAndCloseByIdEndsTheClient) {
  const RelayCase c = GetParam();
  auto direct = outbound::builtin_direct(
      std::make_shared<rt::RuntimeDialer>(t_.runtime_ptr(), rt::RuntimeDialerOptions{}), t_.runtime_ptr());
  t_.run([&]() -> io::Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto [client, inbound] = co_await net::test::connect_pair();
    // Declared out here because either branch fills it and served() uses it later.
    Tcp::socket server_side(ex);
    outbound::OutboundConnPtr outbound;
    if (c.kernel_outbound) {
      Tcp::socket dialled(ex);
      co_await dialled.async_connect(server_.local_endpoint(), asio::use_awaitable);
      server_side = co_await accept_server();
      outbound = std::make_unique<KernelOutboundConn>(net::RuntimeTcpConn::create(std::move(dialled), false));
    } else {
      auto accepting = asio::co_spawn(
          ex, [&]() -> io::Task<> { server_side = co_await accept_server(); }, asio::use_awaitable);
      auto dialled = co_await direct->dial_context(metadata_to_server());
      if (!dialled) throw std::runtime_error(dialled.error()->message());
      outbound = std::move(*dialled);
      // Makes sure server_side holds the accepted socket before served() touches it. The dial
      // above does not depend on the accept, as the listening socket completes the connection by
      // itself.
      co_await std::move(accepting);
    }
    auto tracker = track_tcp(manager_, std::move(outbound), metadata_to_server(), std::nullopt, "", clock_);
    // Copied into a string, because relayed() drops the tracker while the id is still needed for
    // the last look-up.
    const std::string id(tracker->id());

    // The relay as the TCP path runs it: when it ends, both sides are closed
    // and dropped with the path's task.
    auto relayed = [&]() -> io::Task<> {
      co_await relay::relay_streams(*inbound, tracker->conn(), &tracker->counter());
      (void)inbound->close();
      (void)tracker->close();
      inbound.reset();
      tracker.reset();
    };
    auto served = [&]() -> io::Task<> { (void)co_await answer_once(server_side, 1000, 5000); };
    auto user = [&]() -> io::Task<> {
      const std::string up = pattern(1000, 'A');
      for (std::size_t off = 0; off < up.size();) {
        auto w = co_await client->write(
            io::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(up.data()) + off, up.size() - off));
        if (!w) throw std::runtime_error(w.error().message());
        off += *w;
      }
      std::size_t got = 0;
      while (got < 5000) {
        std::array<std::uint8_t, 4096> buf{};
        auto r = co_await client->read(buf);
        if (!r || *r == 0) break;
        got += *r;
      }
      EXPECT_EQ(got, 5000u);
      EXPECT_EQ(tracker->info()->upload.load(), 1000u);
      EXPECT_EQ(tracker->info()->download.load(), 5000u);
      // No ticker runs in this test: the totals are up to date without one.
      EXPECT_EQ(manager_->traffic().up_total, 1000u);
      EXPECT_EQ(manager_->traffic().down_total, 5000u);

      // The controller's delete-one: the outbound closes, the relay ends, and
      // the client sees its connection end.
      EXPECT_TRUE(manager_->close_by_id(id));
      EXPECT_FALSE(manager_->find(id));
      std::array<std::uint8_t, 16> buf{};
      auto end = co_await client->read(buf);
      EXPECT_TRUE(!end || *end == 0);
      EXPECT_FALSE(manager_->close_by_id(id));  // gone: closes nothing
    };
    co_await (relayed() && served() && user());
  }());
}

// The name becomes the suffix of the test's name, so it must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Paths, TrackedRelay, ::testing::Values(RelayCase{"copy", false}, RelayCase{"splice", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vexa::statistic

#include "tunnel/engine.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "rules/ip_cidr.hpp"
#include "tunnel_fixture.hpp"

namespace vexa::tunnel {
namespace {

using namespace test;

// The process-wide cells as the binary starts, read before main so that no
// earlier test in the same process has installed an engine yet.
struct CellsAtStart {
  bool no_engine;
  TunnelStatus status;
  TunnelMode mode;
};
const CellsAtStart kCellsAtStart{current_engine() == nullptr, tunnel_status(), tunnel_mode()};

TEST(EngineCells, StartEmptySuspendedInRuleMode) {
  EXPECT_TRUE(kCellsAtStart.no_engine);
  EXPECT_EQ(kCellsAtStart.status, TunnelStatus::Suspend);
  EXPECT_EQ(kCellsAtStart.mode, TunnelMode::Rule);
}

TEST(EngineCells, ModeTexts) {
  struct Case {
    const char* text;
    std::optional<TunnelMode> want;
  };
  const std::vector<Case> cases = {
      {"GLOBAL", TunnelMode::Global}, {"rule", TunnelMode::Rule}, {"Direct", TunnelMode::Direct},
      {"Rules", std::nullopt},        {"", std::nullopt},         {"global ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_tunnel_mode(c.text), c.want);
  }
  EXPECT_EQ(to_string(TunnelMode::Global), "global");
  EXPECT_EQ(to_string(TunnelMode::Direct), "direct");
}

class EngineTest : public TunnelTest {};

TEST_F(EngineTest, SecondInstallSwapsOnlyTheMatcherAndTheMapping) {
  auto first = make_engine({match_to("REJECT")});
  auto second_dns = std::make_shared<dns::NoopDnsEnhancer>();
  auto second = make_engine({match_to("DIRECT"), TunnelMode::Rule, second_dns});
  auto first_udp = first->udp_context();
  EXPECT_TRUE(install_engine(first));
  EXPECT_FALSE(install_engine(second));
  EXPECT_EQ(current_engine(), first);
  EXPECT_EQ(current_engine()->dns_slot()->get(), second_dns);
  EXPECT_EQ(current_engine()->udp_context(), first_udp);
  EXPECT_EQ(current_engine()->matcher_slot()->get(), second->matcher_slot()->get());

  auto route = t.run([&]() -> io::Task<MatchResult> {
    constant::Metadata md;
    md.destination_ip = base::IpAddr::v4(127, 0, 0, 1);
    md.destination_port = 80;
    co_return co_await current_engine()->matcher_slot()->match_metadata(md);
  }());
  ASSERT_TRUE(route);
  EXPECT_EQ(route->proxy->name(), "DIRECT");

  // The mode reaches the installed matcher through its slot.
  set_matcher_mode(*current_engine()->matcher_slot(), TunnelMode::Global);
  auto global = t.run([&]() -> io::Task<MatchResult> {
    constant::Metadata md;
    co_return co_await current_engine()->matcher_slot()->match_metadata(md);
  }());
  ASSERT_FALSE(global);
  EXPECT_EQ(global.error().message(), "proxy GLOBAL not found");
}

// Only one runtime carries the daemon, but a process that builds a second
// one (a test binary, one runtime per test) must not keep handing
// connections to an engine whose runtime has ended.
TEST_F(EngineTest, AnEngineOnAnotherRuntimeReplacesTheInstalledOne) {
  auto first = make_engine({match_to("REJECT")});
  EXPECT_TRUE(install_engine(first));
  testing::TestRuntime other;
  EngineOptions options{first->parts().matcher->get(), std::make_shared<dns::NoopDnsEnhancer>(),
                        first->parts().hosts,          other.runtime_ptr(),
                        first->parts().rand,           first->parts().clock};
  auto second = Engine::create(std::move(options));
  EXPECT_TRUE(install_engine(second));
  EXPECT_EQ(current_engine(), second);
}

// Answers 127.0.0.1 once the test opens the gate.
class GatedResolver final : public io::IpResolver {
 public:
  io::Task<std::optional<base::IpAddr>> lookup_ip(std::string) override {
    namespace asio = boost::asio;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    started_.set_value();
    while (!open_.load()) {
      timer.expires_after(5ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return base::IpAddr::v4(127, 0, 0, 1);
  }
  std::future<void> started() { return started_.get_future(); }
  void open() { open_ = true; }

 private:
  std::promise<void> started_;
  std::atomic<bool> open_{false};
};

TEST_F(EngineTest, MatchInProgressKeepsTheMatcherItTookAcrossASwap) {
  auto resolver = std::make_shared<GatedResolver>();
  auto started = resolver->started();
  auto loopback = rules::IpNetwork::make(base::IpAddr::v4(127, 0, 0, 0), 8);
  ASSERT_TRUE(loopback);
  auto first = make_engine({rule_list(std::make_unique<rules::IpCidrRule>(*loopback, "DIRECT", false, false),
                                      std::make_unique<rules::MatchRule>("REJECT")),
                            TunnelMode::Rule, std::make_shared<dns::NoopDnsEnhancer>(), nullptr, resolver});
  auto second = make_engine({match_to("REJECT")});
  install_engine(first);

  // The match waits in its lazy resolve while the second install replaces
  // the slot's matcher; it still answers with the rules it started with.
  auto slot = current_engine()->matcher_slot();
  std::promise<std::string> answer;
  auto answered = answer.get_future();
  auto match = [&]() -> io::Task<> {
    constant::Metadata md;
    md.host = "gate.test";
    md.destination_port = 80;
    auto route = co_await slot->match_metadata(md);
    answer.set_value(route ? std::string(route->proxy->name()) : route.error().message());
  };
  auto task = t.runtime().spawn(match());
  ASSERT_EQ(started.wait_for(20s), std::future_status::ready);
  install_engine(second);
  resolver->open();
  ASSERT_EQ(answered.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(answered.get(), "DIRECT");

  auto later = t.run([&]() -> io::Task<MatchResult> {
    constant::Metadata md;
    md.destination_ip = base::IpAddr::v4(127, 0, 0, 1);
    md.destination_port = 80;
    co_return co_await slot->match_metadata(md);
  }());
  ASSERT_TRUE(later);
  EXPECT_EQ(later->proxy->name(), "REJECT");
}

TEST_F(EngineTest, StatusGate) {
  // Suspend drops every connection, Inner all but the tunnel's own, once
  // the status wait has passed; a dropped connection gets no byte and never
  // reaches the destination.
  Server echo([](int fd) { write_all(fd, read_n(fd, 4)); });
  auto engine = make_engine({.rules = match_to("DIRECT"), .status_wait_limit = 100ms});
  auto& socks = inbound(engine, to_loopback(echo.port()));
  auto inner_target = to_loopback(echo.port());
  inner_target.type = constant::InboundType::Inner;
  auto& inner = inbound(engine, inner_target);
  struct Case {
    TunnelStatus status;
    bool socks_served;
    bool inner_served;
  };
  const std::vector<Case> cases = {
      {TunnelStatus::Suspend, false, false},
      {TunnelStatus::Inner, false, true},
      {TunnelStatus::Running, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.status));
    set_tunnel_status(c.status);
    for (auto [port, served] : {std::pair{socks.tcp_port(), c.socks_served}, {inner.tcp_port(), c.inner_served}}) {
      const int before = echo.accepted();
      Client client(port);
      ASSERT_TRUE(client.connected());
      client.send("ping");
      if (served) {
        EXPECT_EQ(client.receive(4), "ping");
      } else {
        EXPECT_TRUE(client.closed_by_peer());
        EXPECT_EQ(echo.accepted(), before);
      }
    }
  }
}

TEST_F(EngineTest, ConnectionArrivingWhileShutWaitsForTheGateToOpen) {
  // A connection that arrives while a configuration is being published is
  // held, not refused: it goes on when the gate opens, and only one still
  // waiting at the limit is closed, having reached nothing.
  Server echo([](int fd) { write_all(fd, read_n(fd, 4)); });
  struct Case {
    TunnelStatus shut;
    bool opens;
  };
  const std::vector<Case> cases = {
      {TunnelStatus::Suspend, true},
      {TunnelStatus::Inner, true},
      {TunnelStatus::Suspend, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.shut) << (c.opens ? " opens" : " stays shut"));
    // An opening gate must release the waiter well before its limit, which
    // is past the client's 20 s receive limit; a gate that stays shut has
    // a short one.
    const io::Duration limit = c.opens ? io::Duration(60s) : io::Duration(300ms);
    auto engine = make_engine({.rules = match_to("DIRECT"), .status_wait_limit = limit});
    auto& socks = inbound(engine, to_loopback(echo.port()));
    set_tunnel_status(c.shut);
    const int before = echo.accepted();
    const auto start = std::chrono::steady_clock::now();
    Client client(socks.tcp_port());
    ASSERT_TRUE(client.connected());
    client.send("ping");
    if (c.opens) {
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(echo.accepted(), before);
      set_tunnel_status(TunnelStatus::Running);
      engine->status_opened();
      EXPECT_EQ(client.receive(4), "ping");
    } else {
      EXPECT_TRUE(client.closed_by_peer());
      EXPECT_GE(std::chrono::steady_clock::now() - start, limit);
      EXPECT_EQ(echo.accepted(), before);
      set_tunnel_status(TunnelStatus::Running);
    }
  }
}

}  // namespace
}  // namespace vexa::tunnel

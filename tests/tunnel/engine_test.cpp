#include "tunnel/engine.hpp"

#include <gtest/gtest.h>

#include "tunnel_fixture.hpp"

namespace vexa::tunnel {
namespace {

using namespace test;

// Runs first in this binary and alone under ctest: the process-wide cells
// before anything installed an engine.
TEST(EngineCells, StartEmptySuspendedInRuleMode) {
  EXPECT_EQ(current_engine(), nullptr);
  EXPECT_EQ(tunnel_status(), TunnelStatus::Suspend);
  EXPECT_EQ(tunnel_mode(), TunnelMode::Rule);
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

TEST_F(EngineTest, StatusGate) {
  // Suspend drops every connection, Inner all but the tunnel's own; a
  // dropped connection gets no byte and never reaches the destination.
  Server echo([](int fd) { write_all(fd, read_n(fd, 4)); });
  auto engine = make_engine({match_to("DIRECT")});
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

}  // namespace
}  // namespace vexa::tunnel

/*
 * Checks how a tun section becomes a plan, when the self-capture warning is given, and what stays
 * in force when the TUN start is refused. The plan tests pass hand-filled sections straight to the
 * functions. The last one applies a whole document and then reads process-wide state, so it clears
 * the repair context first and closes the listeners at the end.
 */
#include "hub/apply_tun.hpp"

#include <gtest/gtest.h>

#include "applied.hpp"
#include "hub/reload_guard.hpp"
#include "inbound/registry.hpp"
#include "support/nginx_peer.hpp"
#include "tun/services.hpp"
#include "tunnel/status.hpp"

namespace vexa::hub {
namespace {

TEST(TunApplyPlan, ChecksTheSectionAndNormalisesTheHijackList) {
  config::RawTun raw;
  raw.file_descriptor = -1;
  auto refused = plan_tun(raw, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "tun.file-descriptor must be 0..=i32::MAX");

  raw.file_descriptor = 0;
  raw.enable = true;
  raw.dns_hijack = {"any:53", "tcp://8.8.8.8:53", "ANY:53", "8.8.8.8"};
  auto plan = plan_tun(raw, false);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->enable);
  EXPECT_EQ(plan->dns_hijack, (std::vector<base::SocketAddr>{*base::SocketAddr::parse("0.0.0.0:53"),
                                                             *base::SocketAddr::parse("8.8.8.8:53")}));
}

TEST(TunApplyPlan, WarnsWhenTheDaemonsOwnDialsWouldBeCaptured) {
  // Each later row changes one field of the first, so all three conditions are shown to be needed.
  const struct {
    bool enable, auto_route, detect;
    bool warns;
  } cases[] = {
      {true, true, false, true},
      {true, true, true, false},
      {true, false, false, false},
      {false, true, false, false},
  };
  for (const auto& c : cases) {
    config::RawTun raw;
    raw.enable = c.enable;
    raw.auto_route = c.auto_route;
    raw.auto_detect_interface = c.detect;
    EXPECT_EQ(self_capture_warning(raw).has_value(), c.warns) << c.enable << c.auto_route << c.detect;
  }
}

// A TUN the start refuses (here the user-space stack, refused before any
// device is opened) fails the apply, but the rest of the document is in
// force: its listeners serve and traffic is let through again.
TEST(TunApplyRefusal, LeavesTheRestOfTheConfigurationRunning) {
  test::Applied applied;
  applied.services.tun = std::make_shared<tun::TunServices>();
  tun_repair_context().with([](TunRepairState& s) { s = TunRepairState{}; });
  const auto port = testing::free_tcp_port();
  auto result = applied.apply("mixed-port: " + std::to_string(port) + "\ntun: {enable: true}\n");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "TUN Netstack startup failed: user-space stack not built yet");
  EXPECT_EQ(tunnel::tunnel_status(), tunnel::TunnelStatus::Running);
  EXPECT_NE(inbound::bound_port("DEFAULT-MIXED"), 0);
  // A refused start leaves no context behind, so a later repair has nothing to start from.
  EXPECT_FALSE(tun_repair_context().with([](const TunRepairState& s) { return s.context.has_value(); }));
  const auto status = applied.services.tun->owner.status();
  // The section's enable is still reported, while generation 0 and the absent owner show that
  // nothing started.
  EXPECT_TRUE(status.enabled);
  EXPECT_FALSE(status.owner_present);
  EXPECT_EQ(status.generation, 0u);
  inbound::close_all_listeners();
}

}  // namespace
}  // namespace vexa::hub

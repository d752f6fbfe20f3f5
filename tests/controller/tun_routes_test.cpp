// The TUN's health document and the repair request over a scripted stack.
#include <gtest/gtest.h>

#include <future>

#include "controller_fixture.hpp"
#include "hub/reload_guard.hpp"
#include "support/scripted_tun.hpp"
#include "tun/services.hpp"

namespace vexa::controller::test {
namespace {

class TunRoutes : public ControllerTest {
 protected:
  RouteContext context() override {
    auto svc = services();
    // The routes get the same owner that the tests start directly, so a repair requested over HTTP
    // replaces the generation a test began itself.
    svc.tun = tun;
    RouteContext c(std::move(svc));
    c.listener_port_source = inbound::bound_port;
    return c;
  }
  void SetUp() override { reset_repair_state(); }
  // The base teardown runs first. The reset then drops the remembered start context, which would
  // otherwise keep this test's starter and runtime pointer into the next test.
  void TearDown() override {
    ControllerTest::TearDown();
    reset_repair_state();
  }
  static void reset_repair_state() {
    // Assigning a fresh state clears every field at once, including the shutting_down flag that
    // one test sets.
    hub::tun_repair_context().with([](hub::TunRepairState& s) { s = hub::TunRepairState{}; });
  }
  // Runs generation 1 and remembers it for the repair.
  void run_first_generation() {
    hub::RememberedTun r;
    r.settings.start.stack = config::TunStack::System;
    r.settings.enable = true;
    r.start = tun::TunStartContext{starter, nullptr, rt_.runtime_ptr(), nullptr};
    // A failed assertion leaves only this helper: nothing is remembered then, and the calling test
    // runs on.
    ASSERT_TRUE(tun->owner.start(r.settings, r.start, false));
    hub::tun_repair_context().with([&](hub::TunRepairState& s) { s.context = r; });
  }
  std::string tun_member() {
    const auto body = request(port_, "GET", "/vexa/health", {kAuth}).body;
    // The cut falls before the comma that leads to the dns member, so the result keeps the
    // document's opening brace but not its closing one. The expected strings are unbalanced for
    // that reason. Without the marker, the whole body is returned.
    return body.substr(0, body.find(",\"dns\""));
  }

  // The old generation's teardown is given time enough under emulation: a
  // teardown taken as not converging blocks every later repair.
  tun::TunServicesPtr tun =
      std::make_shared<tun::TunServices>(tun::TunOwnerTimings{std::chrono::seconds(3), std::chrono::milliseconds(20)});
  std::shared_ptr<testing::ScriptedStarter> starter = std::make_shared<testing::ScriptedStarter>(rt_.runtime_ptr());
};

TEST_F(TunRoutes, HealthReportsTheFailureAndARepairReplacesIt) {
  run_first_generation();
  port_ = start();
  EXPECT_EQ(tun_member(), R"({"tun":{"state":"healthy","generation":1,"failure":null})");
  // The failure goes straight into the running generation's slot, and the next health request must
  // show it with its component and errno.
  starter->last().closer->slot->record("tun-system-reader", base::IoError::from_errno(77));
  EXPECT_EQ(
      tun_member(),
      R"({"tun":{"state":"failed","generation":1,"failure":{"component":"tun-system-reader","kind":"other","errno":77}})");
  const auto repaired = request(port_, "POST", "/vexa/tun/repair", {kAuth}, "ignored");
  EXPECT_EQ(repaired.status, 200);
  EXPECT_EQ(repaired.body, "{\"old_generation\":1,\"new_generation\":2}\n");
  EXPECT_EQ(tun_member(), R"({"tun":{"state":"healthy","generation":2,"failure":null})");
}

TEST_F(TunRoutes, ConcurrentRepairsConflictAndMissingContextFails) {
  // Nothing has been remembered yet, so this first repair has no context to start from and answers
  // 503.
  port_ = start();
  auto failed = request(port_, "POST", "/vexa/tun/repair", {kAuth});
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.body, "{\"message\":\"TUN repair failed\"}\n");

  run_first_generation();
  // The second asks once the first is inside its start, which then lasts
  // long enough for the answer to come back under emulation too.
  starter->start_delay = std::chrono::milliseconds(1500);
  // Counted after the first generation's start, so the loop below waits for the start made by the
  // repair.
  const int started = starter->entered_starts;
  auto first = std::async(std::launch::async, [&] { return request(port_, "POST", "/vexa/tun/repair", {kAuth}); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (starter->entered_starts == started && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_GT(starter->entered_starts, started);
  auto second = request(port_, "POST", "/vexa/tun/repair", {kAuth});
  const auto one = first.get();
  std::vector<int> statuses{one.status, second.status};
  // Either request may win, so the statuses are sorted before comparing and the loser is picked by
  // its 409.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 409}));
  const auto& conflict = one.status == 409 ? one : second;
  EXPECT_EQ(conflict.body, "{\"message\":\"TUN repair conflict\"}\n");

  hub::tun_repair_context().with([](hub::TunRepairState& s) { s.shutting_down = true; });
  EXPECT_EQ(request(port_, "POST", "/vexa/tun/repair", {kAuth}).status, 409);
  // Shutdown turns the reported state to stopped, while the generation stays at 2 from the one
  // repair that succeeded.
  EXPECT_EQ(tun_member(), R"({"tun":{"state":"stopped","generation":2,"failure":null})");
}

}  // namespace
}  // namespace vexa::controller::test

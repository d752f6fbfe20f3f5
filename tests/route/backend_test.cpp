// Installing and removing entries over a scripted kernel: what already
// exists or is already gone is tolerated, a rule refused after a new route
// takes the route back, and a failed take-back is reported as incomplete.
#include "route/ops.hpp"

#include <gtest/gtest.h>

#include "support/scripted_route_ops.hpp"

namespace vexa::route {
namespace {

using testing::ScriptedRouteOps;
using Op = ScriptedRouteOps::Op;

// One entry describes both halves of a capture: the destination, device, gateway and table make
// the route, the priority and table make the rule that leads lookups into it. The tests clear or
// change single fields to see which half the backend then acts on.
RouteEntry capture_entry() {
  RouteEntry e;
  e.linux_table = 2022;
  e.rule_priority = 9000;
  e.destination = "0.0.0.0/0";
  e.ifname = "tun0";
  e.gateway = base::IpAddr::v4(198, 18, 0, 1);
  return e;
}

// Puts an entry into the shape a kernel listing has for a route: no rule priority, and a protocol
// filled in. Seeding the scripted kernel with it makes the route one the backend accepts as its
// own; protocol 3 instead makes the same route foreign.
RouteEntry listed(RouteEntry e, std::uint8_t protocol = kProtocolStatic) {
  e.rule_priority.reset();
  e.protocol = protocol;
  return e;
}

struct BackendTest : ::testing::Test {
  std::shared_ptr<ScriptedRouteOps> kernel = std::make_shared<ScriptedRouteOps>();
  // Holds the same scripted kernel as the fixture, so a test can script failures and read the
  // resulting tables directly. Members are initialised in order of declaration, so this one has to
  // stay below the kernel.
  RouteBackend backend{kernel};
};

TEST(RouteErrors, TextsAndDebugForms) {
  // The code is kept negative, as netlink reports it, while the text shows the positive errno: -17
  // reads as os error 17.
  const NetlinkAckError eexist(-17);
  EXPECT_EQ(eexist.message(), "rtnetlink NACK: File exists (os error 17)");
  EXPECT_EQ(eexist.debug(), "NetlinkAckError { errno: -17 }");
  EXPECT_EQ(nack_code(eexist), -17);
  EXPECT_EQ(nack_code(base::TextError("x")), std::nullopt);
  // The first argument is why the install failed, the second why the cleanup failed. The message
  // joins both, and the source chain follows the cause only.
  const IncompleteRouteRollback incomplete(std::make_shared<NetlinkAckError>(-1), route_text_error("gone wrong"));
  EXPECT_EQ(incomplete.message(),
            "rtnetlink NACK: Operation not permitted (os error 1); route rollback incomplete: gone wrong");
  EXPECT_EQ(incomplete.debug(),
            "IncompleteRouteRollback { cause: NetlinkAckError { errno: -1 }, cleanup: \"gone wrong\" }");
  EXPECT_EQ(incomplete.source(), incomplete.cause().get());
  EXPECT_TRUE(is_incomplete_rollback(incomplete));
}

TEST_F(BackendTest, ExistingIdenticalRouteCountsAsPresent) {
  struct Row {
    const char* name;
    RouteEntry existing;
    bool accepted;
  };
  // A metric of 7 against none is still the same route to the backend; a different gateway, device
  // or protocol is a conflict.
  RouteEntry other_metric = listed(capture_entry());
  other_metric.metric = 7;
  RouteEntry other_gateway = listed(capture_entry());
  other_gateway.gateway = base::IpAddr::v4(198, 18, 0, 2);
  RouteEntry other_device = listed(capture_entry());
  other_device.ifname = "tun1";
  const Row rows[] = {
      {"identical", listed(capture_entry()), true},      {"differs in metric only", other_metric, true},
      {"differs in gateway", other_gateway, false},      {"differs in device", other_device, false},
      {"not static", listed(capture_entry(), 3), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kernel->routes = {row.existing};
    kernel->rules.clear();
    // The scripted kernel tells metrics apart; force the refusal the real
    // one gives for the same destination and table.
    kernel->fail_next(Op::AddRoute, -17);
    // On EEXIST the outcome rests on what the kernel already holds. A match lets the install go on
    // to its rule, hence one rule; a mismatch hands back the original refusal before any rule is
    // added.
    auto r = backend.apply_entry(capture_entry());
    EXPECT_EQ(r.has_value(), row.accepted);
    if (row.accepted) {
      EXPECT_EQ(kernel->rules.size(), 1u);
    } else {
      EXPECT_EQ(r.error()->message(), "rtnetlink NACK: File exists (os error 17)");
      EXPECT_TRUE(kernel->rules.empty());
    }
  }
}

TEST_F(BackendTest, RefusedRuleTakesANewRouteBack) {
  // The route goes in first and the rule second, so a refused rule would leave a route behind
  // unless it is deleted again.
  kernel->fail_next(Op::AddRule, -1);
  auto r = backend.apply_entry(capture_entry());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(nack_code(*r.error()), -1);
  EXPECT_TRUE(kernel->routes.empty());

  // A route that was there before stays.
  kernel->routes = {listed(capture_entry())};
  // The same refusal over a route that was already present must not delete it, because this
  // install did not create it.
  kernel->fail_next(Op::AddRule, -1);
  EXPECT_FALSE(backend.apply_entry(capture_entry()).has_value());
  EXPECT_EQ(kernel->routes.size(), 1u);
  EXPECT_EQ(kernel->count("delete_route"), 1u);  // only the first case's
}

TEST_F(BackendTest, FailedTakeBackIsIncomplete) {
  // Two failures are queued for different operations: the rule is refused with -1, then the
  // deletion of the new route with -16. Both codes have to survive in the error, since the route
  // really is still there.
  kernel->fail_next(Op::AddRule, -1);
  kernel->fail_next(Op::DeleteRoute, -16);
  auto r = backend.apply_entry(capture_entry());
  ASSERT_FALSE(r.has_value());
  const auto* incomplete = dynamic_cast<const IncompleteRouteRollback*>(r.error().get());
  ASSERT_NE(incomplete, nullptr);
  EXPECT_EQ(nack_code(*incomplete->cause()), -1);
  EXPECT_EQ(nack_code(*incomplete->cleanup()), -16);
  EXPECT_EQ(kernel->routes.size(), 1u);

  // A route already gone by then counts as taken back.
  kernel->routes.clear();
  kernel->fail_next(Op::AddRule, -1);
  kernel->fail_next(Op::DeleteRoute, -3);
  r = backend.apply_entry(capture_entry());
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(is_incomplete_rollback(*r.error()));
}

TEST_F(BackendTest, ExistingRuleIsToleratedOnlyWhenIdentical) {
  // The seeded rule is the capture entry as a listing would show it: without a device, and with
  // the static protocol. The refused duplicate then passes, and the route is still installed.
  RouteEntry rule = capture_entry();
  rule.ifname.reset();
  rule.protocol = kProtocolStatic;
  kernel->rules = {rule};
  ASSERT_TRUE(backend.apply_entry(capture_entry()).has_value());
  EXPECT_EQ(kernel->routes.size(), 1u);

  kernel->routes.clear();
  kernel->rules[0].protocol = 0;  // someone else's rule at our priority
  auto r = backend.apply_entry(capture_entry());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(nack_code(*r.error()), -17);
  EXPECT_TRUE(kernel->routes.empty());  // the new route went back

  kernel->rules.clear();
  // When the rules can't be listed, nothing proves the existing rule identical. The install then
  // fails with the first refusal, -17, and not with the listing's error.
  kernel->fail_next(Op::AddRule, -17);
  kernel->fail_next(Op::ListRules, route_text_error("listing failed"));
  r = backend.apply_entry(capture_entry());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(nack_code(*r.error()), -17);
}

TEST_F(BackendTest, UndoRemovesTheRuleOnlyAndToleratesItsAbsence) {
  // An entry with a priority is undone by deleting its rule alone.
  ASSERT_TRUE(backend.apply_entry(capture_entry()).has_value());
  EXPECT_TRUE(backend.undo_entry(capture_entry()).has_value());
  EXPECT_TRUE(kernel->rules.empty());
  EXPECT_EQ(kernel->routes.size(), 1u);                          // the route stays
  EXPECT_TRUE(backend.undo_entry(capture_entry()).has_value());  // ENOENT the second time

  // Without a priority the table number decides, and the route itself is deleted.
  RouteEntry route_only = capture_entry();
  route_only.rule_priority.reset();
  EXPECT_TRUE(backend.undo_entry(route_only).has_value());
  EXPECT_TRUE(kernel->routes.empty());
  EXPECT_TRUE(backend.undo_entry(route_only).has_value());  // ESRCH

  // Only a missing entry is tolerated; a refusal such as -1 reaches the caller.
  kernel->fail_next(Op::DeleteRule, -1);
  auto refused = backend.undo_entry(capture_entry());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(nack_code(*refused.error()), -1);

  // Device and gateway are still set here, yet without a priority or table there is nothing to
  // identify for removal.
  RouteEntry neither = capture_entry();
  neither.rule_priority.reset();
  neither.linux_table.reset();
  auto unknown = backend.undo_entry(neither);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error()->message(), "vexa-tun-route: 删除动作既无规则优先级也无路由表号（未知动作）");
  EXPECT_TRUE(backend.apply_entry(neither).has_value());  // nothing to install
}

TEST_F(BackendTest, RuleWithAnInputInterfaceHasNoRoute) {
  // The entry still carries a device and gateway, so it is the input interface alone that keeps
  // the backend from adding a route.
  RouteEntry bypass = capture_entry();
  bypass.linux_table = kMainTable;
  bypass.rule_priority = 8999;
  bypass.rule_iif = "tun0";
  ASSERT_TRUE(backend.apply_entry(bypass).has_value());
  EXPECT_TRUE(kernel->routes.empty());
  ASSERT_EQ(kernel->rules.size(), 1u);
  EXPECT_EQ(kernel->rules[0].rule_iif, "tun0");
  ASSERT_TRUE(backend.apply_entry(bypass).has_value());  // EEXIST, identical
  EXPECT_TRUE(backend.undo_entry(bypass).has_value());
  EXPECT_TRUE(kernel->rules.empty());
}

TEST_F(BackendTest, ListingsDropTheProtocolAndDefaultTheMetric) {
  // Both listings start from the same two routes: the metric of 50 is kept in each, while the
  // absent one stays absent in the first and becomes 0 in the second.
  RouteEntry with_metric = listed(capture_entry());
  with_metric.metric = 50;
  RouteEntry without = listed(capture_entry());
  without.destination = "::/0";
  without.family = Family::V6;
  kernel->routes = {with_metric, without};
  auto plain = backend.list_entries();
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)[0].protocol, std::nullopt);
  EXPECT_EQ((*plain)[1].metric, std::nullopt);
  auto defaulted = backend.list_entries_defaulted();
  ASSERT_TRUE(defaulted.has_value());
  EXPECT_EQ((*defaulted)[0].metric, 50u);
  EXPECT_EQ((*defaulted)[1].metric, 0u);
}

}  // namespace
}  // namespace vexa::route

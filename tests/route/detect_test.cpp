// Choosing the default interfaces from a route listing, the lease that
// publishes them to the dialer's state, and the listeners of changes.
#include "route/detect.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>

namespace vexa::route {
namespace {

// The family follows from the gateway, and the destination from the family: fe80::1 gives an IPv6
// entry for ::/0. The gateway text has to parse, as the result is dereferenced unchecked.
RouteEntry default_route(std::string ifname, std::optional<std::uint32_t> metric, std::string gateway = "10.0.0.1") {
  RouteEntry e;
  e.gateway = *base::IpAddr::parse(gateway);
  e.family = e.gateway.is_v4() ? Family::V4 : Family::V6;
  e.destination = e.family == Family::V4 ? "0.0.0.0/0" : "::/0";
  e.ifname = std::move(ifname);
  e.metric = metric;
  e.linux_table = kMainTable;
  return e;
}

TEST(SelectDefaultInterface, SmallestMetricOfUsableDefaults) {
  // Both helpers take the entry by value and return the changed copy, so they can be nested inside
  // the table of rows below.
  auto in_table = [](RouteEntry e, std::optional<std::uint32_t> t) {
    e.linux_table = t;
    return e;
  };
  auto with_rule = [](RouteEntry e) {
    e.rule_priority = 9000;
    return e;
  };
  RouteEntry other_destination = default_route("eth5", 0);
  other_destination.destination = "10.0.0.0/8";
  // Only the gateway is replaced after the entry was built, so the family and destination still
  // say IPv4. Such a mixed entry must not be chosen.
  RouteEntry v6_gateway_on_v4 = default_route("eth6", 0);
  v6_gateway_on_v4.gateway = *base::IpAddr::parse("fe80::1");
  struct Row {
    const char* name;
    RouteEntries entries;
    std::optional<std::string> v4;
  };
  // Entries ruled out mostly have metric 0, so they would win if their filter failed: tun0, utun3
  // and the TUN address at 0 still lose to wan at 9. A tie counts only at the smallest metric and
  // between different names, so eth0 and eth1 at 5 don't matter once eth2 has 1.
  const Row rows[] = {
      {"smaller metric wins", {default_route("eth0", 100), default_route("wlan0", 50)}, "wlan0"},
      {"tie between two names", {default_route("eth0", 0), default_route("eth1", 0)}, std::nullopt},
      {"tie broken by a smaller one later",
       {default_route("eth0", 5), default_route("eth1", 5), default_route("eth2", 1)},
       "eth2"},
      {"same name twice", {default_route("eth0", 3), default_route("eth0", 3)}, "eth0"},
      {"absent metric is 0", {default_route("eth0", 1), default_route("eth1", std::nullopt)}, "eth1"},
      {"TUN names and addresses never",
       {default_route("tun0", 0), default_route("utun3", 0), default_route("eth9", 0, "198.18.0.1"),
        default_route("wan", 9)},
       "wan"},
      {"main table or none only",
       {in_table(default_route("eth0", 0), 100), in_table(default_route("eth1", 5), std::nullopt)},
       "eth1"},
      {"table 254 counts", {in_table(default_route("eth0", 0), 254)}, "eth0"},
      {"names are trimmed, blank ones skipped", {default_route("  ", 0), default_route(" eth3\t", 4)}, "eth3"},
      {"rules, other destinations, other families, no name",
       {with_rule(default_route("eth0", 0)), other_destination, v6_gateway_on_v4, default_route("eth7", 0, "fe80::1")},
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(select_default_interface(row.entries, Family::V4), row.v4);
  }
  // A missing name is skipped just as a blank one is, which leaves no candidate here.
  RouteEntry no_name = default_route("x", 0);
  no_name.ifname.reset();
  EXPECT_EQ(select_default_interface({no_name}, Family::V4), std::nullopt);
  // For IPv6, eth0 is of the other family, and eth8 at 1 and vx0 at 0 have TUN addresses as
  // gateways. That leaves eth7, although its metric of 2 is the largest.
  EXPECT_EQ(select_default_interface(
                {default_route("eth0", 0), default_route("eth7", 2, "fe80::1"),
                 default_route("eth8", 1, "fdfe:dcba:9876::1"), default_route("vx0", 0, "fdfe:dcba:9876::2")},
                Family::V6),
            "eth7");
}

// Each test has its own state record, as the manager is given one.
struct LeaseTest : ::testing::Test {
  base::InterfaceStateCell cell;
  // Returns a copy made under the shared lock, so the checks read one consistent state after the
  // lock is gone.
  base::DefaultInterfaceState load() {
    std::shared_lock lock(cell.mutex);
    return cell.state;
  }
  bool active() { return load().ipv4_interface.state != base::AutoDetectedInterface::State::Off; }
};

TEST_F(LeaseTest, OwnerPublishesAndReleaseMakesTheStateInactive) {
  // This field is set before the lease exists, to show that neither publishing nor releasing
  // touches it.
  cell.state.interface_name = "wan";
  {
    auto lease = InterfaceLease::acquire(cell, {"eth0", std::nullopt});
    EXPECT_EQ(lease->owner(), 1u);
    EXPECT_TRUE(active());
    EXPECT_EQ(load().ipv4_interface.name, "eth0");
    EXPECT_EQ(lease->snapshot(), (AutoDetectInterfaces{"eth0", std::nullopt}));
    // A family without an interface becomes Unknown while the lease is held, not Off. Off would
    // mean that no detection is active.
    EXPECT_TRUE(lease->update({std::nullopt, "eth1"}));
    EXPECT_EQ(load().ipv4_interface.state, base::AutoDetectedInterface::State::Unknown);  // the dialer refuses IPv4
    EXPECT_EQ(load().ipv6_interface, "eth1");
  }
  EXPECT_FALSE(active());
  EXPECT_EQ(load().ipv6_interface, std::nullopt);
  EXPECT_EQ(load().interface_name, "wan");  // the controller's, not the lease's
}

TEST_F(LeaseTest, FailClosedKeepsTheStateOwnedWithoutNames) {
  auto lease = InterfaceLease::acquire(cell, {"eth0", "eth1"});
  // Failing closed ends the lease but leaves its mark: IPv4 stays Unknown, the names are gone, and
  // later updates return false. An ordinary release would have set the state to Off.
  lease->fail_closed();
  EXPECT_TRUE(lease->released());
  EXPECT_TRUE(active());
  EXPECT_EQ(load().ipv4_interface.state, base::AutoDetectedInterface::State::Unknown);
  EXPECT_EQ(load().ipv6_interface, std::nullopt);
  EXPECT_FALSE(lease->update({"eth2", std::nullopt}));
  lease.reset();
  EXPECT_TRUE(active());  // a failed-closed lease leaves the refusal in place when dropped
}

TEST_F(LeaseTest, SupersededLeaseChangesNothing) {
  // Taking a second lease moves the owner from 1 to 2. From then on the first one no longer
  // matches, so its update, fail-closed and release must all leave the names eth5 and eth6 alone.
  auto old = InterfaceLease::acquire(cell, {"eth0", std::nullopt});
  auto now = InterfaceLease::acquire(cell, {"eth5", "eth6"});
  EXPECT_EQ(now->owner(), 2u);
  EXPECT_EQ(old->snapshot(), AutoDetectInterfaces{});
  EXPECT_FALSE(old->update({"eth9", std::nullopt}));
  old->fail_closed();
  old.reset();
  EXPECT_EQ(now->snapshot(), (AutoDetectInterfaces{"eth5", "eth6"}));
  // The counter never goes back, even when the state is reset.
  now.reset();
  // The counter sits in the cell beside the state, so clearing the state does not restart it and
  // the third lease gets 3. A reused number would let a stale lease pass for the current owner.
  cell.state = {};
  EXPECT_EQ(InterfaceLease::acquire(cell, {"eth0", std::nullopt})->owner(), 3u);
}

TEST(InterfaceListeners, LoggingListenerLogsThenForwards) {
  // The log sink and the callback write to one list, which makes their order visible.
  std::vector<std::string> events;
  LoggingInterfaceListener listener(
      [&](const AutoDetectInterfaces& old, const AutoDetectInterfaces& now) {
        events.push_back("callback " + old.ipv4.value_or("-") + " " + now.ipv4.value_or("-"));
      },
      [&](std::string line) { events.push_back(std::move(line)); });
  listener.on_interface_change({"vr0", std::nullopt}, {"vr1", std::nullopt});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0],
            "[TUN] interface change AutoDetectInterfaces { ipv4: Some(\"vr0\"), ipv6: None } -> AutoDetectInterfaces { "
            "ipv4: Some(\"vr1\"), ipv6: None } (dns_reset=true)");
  EXPECT_EQ(events[1], "callback vr0 vr1");
  // Names are quoted and escaped, so a quote inside a name can't be taken for its end.
  EXPECT_EQ(debug_text({std::nullopt, "a\"b"}), "AutoDetectInterfaces { ipv4: None, ipv6: Some(\"a\\\"b\") }");
  // An empty callback yields the silent listener, a callable one the logging listener.
  EXPECT_NE(dynamic_cast<SilentInterfaceListener*>(make_interface_listener({}).get()), nullptr);
  EXPECT_NE(dynamic_cast<LoggingInterfaceListener*>(make_interface_listener([](auto&, auto&) {}).get()), nullptr);
}

}  // namespace
}  // namespace vexa::route

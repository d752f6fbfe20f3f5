// The route manager against the kernel, in a network namespace of this
// test process's own (it goes when the process ends, whatever the exit):
// install, the rule and route listings, the sweep of a leftover, EEXIST
// tolerated and reported, the watcher hearing a replaced default route,
// and the teardown.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "route/manager.hpp"
#include "route/netlink.hpp"
#include "support/emulation.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/scripted_route_ops.hpp"

namespace vexa::route {
namespace {

using testing::RouteLogLines;

// SetUp calls unshare again for each test, so a test sees none of the links, routes or rules an
// earlier one made. Managers built here write into the shared cell and logs, which outlive the
// locals of a test body.
class NamespaceRoutes : public ::testing::Test {
 protected:
  // Each skip returns from SetUp, and gtest then leaves the test body out. The checks come before
  // unshare, so a machine that lacks something skips without having changed namespace.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    ip_ = testing::find_program("ip").value_or("");
    if (ip_.empty()) GTEST_SKIP() << "no ip program";
    if (auto reason = testing::rule_requests_unsupported()) GTEST_SKIP() << *reason;
    // Every thread and child started from here on lives in the namespace.
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace";
    for (const char* line : {
             "link set lo up",
             "tuntap add tun0 mode tun",
             "addr add 198.18.0.1/30 dev tun0",
             "-6 addr add fdfe:dcba:9876::1/126 dev tun0 nodad",
             "link set tun0 up",
             "link add vr0 type veth peer name vp0",
             "link add vr1 type veth peer name vp1",
             "addr add 10.231.0.1/29 dev vr0",
             "addr add 10.232.0.1/29 dev vr1",
             "link set vr0 up",
             "link set vp0 up",
             "link set vr1 up",
             "link set vp1 up",
             "route add default via 10.231.0.2",
             // What an earlier run through another TUN left behind.
             "tuntap add tun9 mode tun",
             "addr add 198.18.0.5/30 dev tun9",
             "link set tun9 up",
             "route add default via 198.18.0.6 dev tun9 table 2022 proto static",
         }) {
      // A fatal failure in SetUp also keeps the test body from running, so no test works on a
      // half-built network.
      ASSERT_EQ(ip(line).status, 0) << line << ": " << ip(line).err;
    }
  }

  // Splits on single spaces and knows no quoting, so an argument cannot hold a space and a double
  // space would pass an empty one. After the last word, find gives npos, min turns that into the
  // line's size, and at moves past the end to stop the loop.
  testing::CommandResult ip(const std::string& line) {
    std::vector<std::string> argv = {ip_};
    for (std::size_t at = 0; at < line.size();) {
      const auto end = std::min(line.find(' ', at), line.size());
      argv.push_back(line.substr(at, end - at));
      at = end + 1;
    }
    return testing::run_command(argv);
  }

  // The listener records its lines at level 1, which is the "1 " in front of the expected text.
  // Its lambda holds this, so it must not be called after the fixture is gone.
  std::unique_ptr<RouteManager> manager() {
    auto listener = std::make_shared<LoggingInterfaceListener>(InterfaceChangeCallback{},
                                                               [this](std::string l) { logs.fn()(1, std::move(l)); });
    return std::make_unique<RouteManager>(listener, RouteManagerDeps{nullptr, {}, &cell, logs.fn()});
  }
  // Takes the lock because the watcher changes the cell from its own thread. Every state but Known
  // gives an empty string, so this cannot tell Off from the others.
  std::string ipv4_name() {
    std::shared_lock lock(cell.mutex);
    return cell.state.ipv4_interface.state == base::AutoDetectedInterface::State::Known ? cell.state.ipv4_interface.name
                                                                                        : "";
  }

  static RouteSetup setup() { return RouteSetup{"tun0", kDefaultInet4, kDefaultInet6, 0, 0, true, true}; }

  std::string ip_;
  base::InterfaceStateCell cell;
  RouteLogLines logs;
};

TEST_F(NamespaceRoutes, InstallSweepWatchAndTeardown) {
  // The manager is a temporary that dies with this statement; the guard and the running watcher
  // live on in outcome.
  auto outcome = manager()->install(setup());
  ASSERT_TRUE(outcome.has_value()) << outcome.error()->message();
  EXPECT_TRUE(outcome->watcher_running);
  // The one orphan is the default route through tun9 that SetUp put in table 2022.
  EXPECT_TRUE(logs.has(
      "1 [vexa-tun-route] linux sweep: cleaned 1 orphan route(s)（0 本身是有价值的诊断信息，说明本次无残留）"));

  const std::string rules = ip("rule show").out;
  // The kernel tries lower priorities first, so traffic arriving from tun0 looks in main at 8999
  // before the catch-all at 9000 sends the rest to table 2022.
  EXPECT_NE(rules.find("9000:\tfrom all lookup 2022 proto static"), std::string::npos) << rules;
  EXPECT_NE(rules.find("8999:\tfrom all iif tun0 lookup main proto static"), std::string::npos) << rules;
  const std::string table = ip("route show table 2022").out;
  EXPECT_NE(table.find("default via 198.18.0.1 dev tun0 proto static"), std::string::npos) << table;
  EXPECT_EQ(table.find("tun9"), std::string::npos) << table;
  const std::string rules6 = ip("-6 rule show").out;
  EXPECT_NE(rules6.find("9000:\tfrom all lookup 2022 proto static"), std::string::npos) << rules6;
  EXPECT_NE(rules6.find("8999:\tfrom all iif tun0 lookup main proto static"), std::string::npos) << rules6;
  const std::string table6 = ip("-6 route show table 2022").out;
  // The IPv6 gateway is ::2, the neighbour of tun0's own ::1 in the /126, while the IPv4 route
  // above names tun0's own address.
  EXPECT_NE(table6.find("default via fdfe:dcba:9876::2 dev tun0 proto static"), std::string::npos) << table6;
  // Two IPv4 default routes exist by now, main's through vr0 and table 2022's through tun0;
  // detection must name the uplink and not the TUN.
  EXPECT_EQ(ipv4_name(), "vr0");

  // The kernel's own listings read back what went in.
  KernelRouteOps ops;
  auto listed = ops.list_routes();
  ASSERT_TRUE(listed.has_value()) << listed.error()->message();
  bool found_route = false;
  for (const auto& e : *listed) {
    found_route = found_route || (e.linux_table == 2022u && e.destination == "0.0.0.0/0" && e.ifname == "tun0" &&
                                  e.protocol == kProtocolStatic && e.gateway == base::IpAddr::v4(198, 18, 0, 1));
  }
  EXPECT_TRUE(found_route);
  auto listed_rules = ops.list_rules();
  ASSERT_TRUE(listed_rules.has_value()) << listed_rules.error()->message();
  RouteEntry capture;
  for (const auto& e : *listed_rules) {
    // The IPv6 capture rule has priority 9000 too, so the family has to be checked as well.
    if (e.rule_priority == 9000u && e.family == Family::V4) capture = e;
  }
  EXPECT_EQ(capture.linux_table, 2022u);
  EXPECT_EQ(capture.protocol, kProtocolStatic);
  // A second add of the same rule is the kernel's EEXIST, as a NACK.
  auto again = ops.add_rule(capture);
  ASSERT_FALSE(again.has_value());
  // The plain operation hands the duplicate back as an error; whether to accept one is left to its
  // caller.
  EXPECT_EQ(again.error()->message(), "rtnetlink NACK: File exists (os error 17)");

  // The default route moves to the second uplink: the watcher hears it.
  ASSERT_EQ(ip("route replace default via 10.232.0.2 dev vr1").status, 0);
  // The watcher works on its own thread, so the new name is polled for. A replace leaves no moment
  // without a default route, which is why the change logged below goes straight from vr0 to vr1.
  EXPECT_TRUE(testing::eventually([&] { return ipv4_name() == "vr1"; }));
  EXPECT_TRUE(
      logs.has("1 [TUN] interface change AutoDetectInterfaces { ipv4: Some(\"vr0\"), ipv6: None } -> "
               "AutoDetectInterfaces { ipv4: Some(\"vr1\"), ipv6: None } (dns_reset=true)"));

  // Teardown takes out the rules and leaves the routes. With no rule pointing at table 2022, what
  // remains there steers no traffic.
  outcome->guard->teardown();
  const std::string after = ip("rule show").out;
  EXPECT_EQ(after.find("lookup 2022"), std::string::npos) << after;
  EXPECT_EQ(after.find("iif tun0"), std::string::npos) << after;
  EXPECT_NE(ip("route show table 2022").out.find("dev tun0"), std::string::npos);  // routes stay
  {
    // Reads the state itself, since ipv4_name() would return an empty string for more than Off.
    std::shared_lock lock(cell.mutex);
    EXPECT_EQ(cell.state.ipv4_interface.state, base::AutoDetectedInterface::State::Off);
  }

  // A later install meets its own route still there and takes it as present.
  auto second = manager()->install(setup());
  ASSERT_TRUE(second.has_value()) << second.error()->message();
  EXPECT_NE(ip("rule show").out.find("9000:\tfrom all lookup 2022 proto static"), std::string::npos);
  EXPECT_EQ(ipv4_name(), "vr1");
}

TEST_F(NamespaceRoutes, NoDefaultRouteRefusesDetection) {
  // This empties main of default routes. Table 2022 still holds the one through tun9 when install
  // starts, and that must not pass for an uplink.
  ASSERT_EQ(ip("route del default").status, 0);
  auto r = manager()->install(setup());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error()->message(), "vexa-tun-route: auto-detect-interface 初始快照没有可绑定的 IPv4 或 IPv6 默认接口");
  // A refused install must leave no capture rule behind, or traffic would be sent to table 2022
  // with no manager to undo it.
  EXPECT_EQ(ip("rule show").out.find("lookup 2022"), std::string::npos);
}

// Thousands of changes while nobody reads overflow the notification
// socket; the source reports a change (one listing catches up) and keeps
// going instead of ending the watcher.
TEST_F(NamespaceRoutes, OverflowedNotificationsStillReportAChange) {
  // The source is opened before the batch runs, so its socket collects notifications that nobody
  // reads until next_event() below.
  auto events = open_kernel_route_events(logs.fn());
  ASSERT_TRUE(events.has_value()) << events.error()->message();
  testing::TempDir dir;
  const std::string batch = dir.path() + "/routes";
  {
    std::string lines;
    for (int i = 0; i < 6000; ++i) {
      lines += "route add 10." + std::to_string(100 + i / 250) + "." + std::to_string(i % 250) + ".0/24 dev vr0\n";
    }
    std::FILE* f = std::fopen(batch.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(lines.c_str(), f);
    std::fclose(f);
  }
  ASSERT_EQ(ip("-batch " + batch).status, 0);
  EXPECT_TRUE(events->source->next_event());
  // The second call shows that the source still delivers after the overflow.
  EXPECT_TRUE(events->source->next_event());
  EXPECT_FALSE(logs.has("3 [vexa-tun-route] route listener failed: No buffer space available"));
  // A wake makes next_event() return false, its sign to end, even if route notifications are still
  // queued.
  events->waker->wake();
  EXPECT_FALSE(events->source->next_event());
}

TEST_F(NamespaceRoutes, MissingInterfaceIsRefusedBeforeTheRequest) {
  RouteEntry e;
  e.linux_table = 2022;
  e.destination = "0.0.0.0/0";
  e.ifname = "nosuch0";
  e.gateway = base::IpAddr::v4(198, 18, 0, 1);
  auto r = KernelRouteOps().add_route(e);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error()->message(), "vexa-tun-route: 出接口 nosuch0 不存在（无法解析 ifindex）");
  auto links = list_links();
  ASSERT_TRUE(links.has_value());
  bool has_tun0 = false;
  // Finding tun0 in a listing from the same namespace shows that the refusal was about the name
  // nosuch0 and not about an empty link list.
  for (const auto& l : *links) has_tun0 = has_tun0 || l.name == "tun0";
  EXPECT_TRUE(has_tun0);
}

}  // namespace
}  // namespace vexa::route

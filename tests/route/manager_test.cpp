// The route manager over a scripted kernel: what an install puts in and in
// which order, the orphan sweep, rollback and fail-closed after failures,
// the watcher's start, and the teardown.
#include "route/manager.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <shared_mutex>

#include "rt/sockopt.hpp"
#include "support/eventually.hpp"
#include "support/scripted_route_ops.hpp"

namespace vexa::route {
namespace {

using testing::RouteLogLines;
using testing::ScriptedRouteEvents;
using testing::ScriptedRouteOps;
using Op = ScriptedRouteOps::Op;
using State = base::AutoDetectedInterface::State;

// The leading digit is the level, which the log recorder puts before the text. The line is written
// even when the count is 0.
const char* const kCleanedNone =
    "1 [vexa-tun-route] linux sweep: cleaned 0 orphan route(s)（0 本身是有价值的诊断信息，说明本次无残留）";

// Builds a route as the kernel would list it. The family is taken from the gateway only, so the
// caller has to pass a destination of the same family.
RouteEntry kernel_route(std::string destination, std::optional<std::string> ifname, std::uint32_t table,
                        std::string gateway) {
  RouteEntry e;
  e.destination = std::move(destination);
  e.ifname = std::move(ifname);
  e.linux_table = table;
  e.gateway = *base::IpAddr::parse(gateway);
  e.family = e.gateway.is_v4() ? Family::V4 : Family::V6;
  e.protocol = kProtocolStatic;
  return e;
}

// The kernel, event source and interface state are shared between the manager under test and the
// test body, which scripts them before a call and reads them after it. The cell belongs to the
// fixture, so most tests leave the process-wide state alone.
struct ManagerTest : ::testing::Test {
  base::InterfaceStateCell cell;
  std::shared_ptr<ScriptedRouteOps> kernel = std::make_shared<ScriptedRouteOps>();
  std::shared_ptr<ScriptedRouteEvents> events = std::make_shared<ScriptedRouteEvents>();
  RouteLogLines logs;
  std::vector<std::string> heard;
  // Guards the list of heard changes, because a running watcher can call the listener while the
  // test reads it.
  std::mutex heard_mutex;

  // Each call builds a new manager around the current kernel. The tests use it as a temporary, so
  // the guard in the outcome has to work after the manager is gone. The listener captures the
  // fixture, which outlives the outcomes held in the test bodies.
  RouteManager manager() {
    auto listener = std::make_shared<LoggingInterfaceListener>(
        [this](const AutoDetectInterfaces& old, const AutoDetectInterfaces& now) {
          std::lock_guard lock(heard_mutex);
          heard.push_back(old.ipv4.value_or("-") + " -> " + now.ipv4.value_or("-"));
        },
        [this](std::string line) { logs.fn()(1, std::move(line)); });
    return RouteManager(listener, RouteManagerDeps{kernel, events->factory(), &cell, logs.fn()});
  }
  // The zeros leave table and rule priority to their defaults, which come out as 2022 and 9000 in
  // the installed rules.
  static RouteSetup setup(bool detect = false) {
    return RouteSetup{"tun0", kDefaultInet4, kDefaultInet6, 0, 0, true, detect};
  }
  // Copies the state under the lock, as a watcher may be publishing to it at the same time.
  base::DefaultInterfaceState state() {
    std::shared_lock lock(cell.mutex);
    return cell.state;
  }
  // Renders the rules in the order the kernel holds them, so a comparison also checks the order of
  // installation.
  std::vector<std::string> rules() {
    std::vector<std::string> out;
    for (const auto& r : kernel->rules) out.push_back(ScriptedRouteOps::describe_rule(r));
    return out;
  }
  std::vector<std::string> routes() {
    std::vector<std::string> out;
    for (const auto& r : kernel->routes) out.push_back(ScriptedRouteOps::describe_route(r));
    return out;
  }
  // Adds the one route detection can pick: an IPv4 default in the main table with an ordinary
  // device name. Detection tests need it before the install.
  void with_uplink() { kernel->routes.push_back(kernel_route("0.0.0.0/0", "vr0", kMainTable, "10.231.0.2")); }
};

TEST_F(ManagerTest, InstallsBypassCaptureAndRoutePerFamilyAndTeardownRemovesTheRules) {
  // Each family gets a bypass rule one below the capture priority, 8999 against 9000. Linux tries
  // smaller numbers first, so packets coming in from tun0 are looked up in the main table, 254,
  // before the capture rule could send them back into the TUN.
  auto outcome = manager().install(setup());
  ASSERT_TRUE(outcome.has_value()) << outcome.error()->message();
  EXPECT_TRUE(outcome->routes_installed);
  EXPECT_FALSE(outcome->watcher_running);
  EXPECT_TRUE(outcome->ipv4_installed);
  EXPECT_TRUE(outcome->ipv6_installed);
  EXPECT_EQ(rules(), (std::vector<std::string>{"0.0.0.0/0 8999 254 iif tun0", "0.0.0.0/0 9000 2022",
                                               "::/0 8999 254 iif tun0", "::/0 9000 2022"}));
  EXPECT_EQ(routes(), (std::vector<std::string>{"0.0.0.0/0 tun0 2022", "::/0 tun0 2022"}));
  EXPECT_EQ(kernel->routes[0].gateway, base::IpAddr::v4(198, 18, 0, 1));
  // IPv6 takes the hop after its own address: the kernel refuses a local one.
  EXPECT_EQ(kernel->routes[1].gateway, *base::IpAddr::parse("fdfe:dcba:9876::2"));
  EXPECT_TRUE(logs.has(kCleanedNone));
  EXPECT_EQ(state().ipv4_interface.state, State::Off);  // no detection asked for

  outcome->guard->teardown();
  EXPECT_TRUE(kernel->rules.empty());
  EXPECT_EQ(kernel->routes.size(), 2u);  // the routes stay; without the rules nothing looks there
  // The last four calls show removal in the reverse order of installation: IPv6 before IPv4, and
  // within a family the capture rule before its bypass. Removing the bypass first would leave a
  // moment in which capture also takes packets from the TUN.
  const auto calls = kernel->calls();
  const std::vector<std::string> deletes(calls.end() - 4, calls.end());
  EXPECT_EQ(deletes,
            (std::vector<std::string>{"delete_rule ::/0 9000 2022", "delete_rule ::/0 8999 254 iif tun0",
                                      "delete_rule 0.0.0.0/0 9000 2022", "delete_rule 0.0.0.0/0 8999 254 iif tun0"}));
  // The call count is compared across a second teardown and the destruction of the guard; neither
  // may reach the kernel again.
  const auto before = kernel->calls().size();
  outcome->guard->teardown();
  outcome->guard.reset();
  EXPECT_EQ(kernel->calls().size(), before);  // once only, also when dropped
}

TEST_F(ManagerTest, ConfiguredTableAndPriority) {
  RouteSetup s = setup();
  // The bypass follows the configured priority, here 100 - 1 = 99, and it still points at the main
  // table and not at 300.
  s.linux_table = 300;
  s.linux_rule_priority = 100;
  auto outcome = manager().install(s);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(rules(), (std::vector<std::string>{"0.0.0.0/0 99 254 iif tun0", "0.0.0.0/0 100 300", "::/0 99 254 iif tun0",
                                               "::/0 100 300"}));
}

TEST_F(ManagerTest, WithoutAutoRouteOnlyTheSweepRuns) {
  kernel->routes = {kernel_route("0.0.0.0/0", "tun9", 2022, "198.18.0.5")};
  // Detection is asked for as well, but without automatic routes it is not started: the owner
  // counter stays 0, so no lease was ever taken.
  RouteSetup s = setup(true);
  s.auto_route = false;
  auto outcome = manager().install(s);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->routes_installed);
  EXPECT_FALSE(outcome->watcher_running);
  EXPECT_FALSE(outcome->ipv4_installed);
  EXPECT_TRUE(kernel->routes.empty());
  EXPECT_TRUE(kernel->rules.empty());
  EXPECT_EQ(state().ipv4_interface.state, State::Off);
  EXPECT_EQ(cell.owner_counter, 0u);
  outcome->guard->teardown();
  EXPECT_EQ(kernel->count("delete_rule"), 0u);
}

TEST_F(ManagerTest, SweepRemovesOnlyLeftoversOfOtherTuns) {
  // A leftover has to be a default route in the capture table, and its name or gateway must point
  // to a TUN other than the current one. Five of the nine routes qualify; the others each miss one
  // of these conditions.
  RouteEntry no_name = kernel_route("::/0", std::nullopt, 2022, "fdfe:dcba:9876::1");
  kernel->routes = {
      kernel_route("0.0.0.0/0", "tun9", 2022, "198.18.0.5"),   // by name
      kernel_route("0.0.0.0/0", "eth9", 2022, "198.18.0.1"),   // by the default address
      kernel_route("::/0", "utun3", 2022, "fe80::1"),          // by name
      kernel_route("::/0", "vx0", 2022, "fdfe:dcba:9876::2"),  // by the IPv6 hop
      no_name,                                                 // by address, no name
      kernel_route("0.0.0.0/0", "tun0", 2022, "198.18.0.1"),   // ours now
      kernel_route("0.0.0.0/0", "tun7", 100, "198.18.0.1"),    // another table
      kernel_route("10.0.0.0/8", "tun7", 2022, "198.18.0.1"),  // another destination
      kernel_route("0.0.0.0/0", "eth0", 2022, "10.0.0.1"),     // no TUN
  };
  // A bypass rule left by an earlier device is swept too, although the logged count of 5 covers
  // routes only.
  RouteEntry old_bypass;
  old_bypass.destination = "0.0.0.0/0";
  old_bypass.linux_table = kMainTable;
  old_bypass.rule_priority = 8999;
  old_bypass.rule_iif = "tun9";
  old_bypass.protocol = kProtocolStatic;
  kernel->rules = {old_bypass};
  RouteSetup s = setup();
  // Turning automatic routes off keeps this install's own entries out of the tables, so what
  // remains is the work of the sweep alone.
  s.auto_route = false;
  ASSERT_TRUE(manager().install(s).has_value());
  EXPECT_EQ(routes(), (std::vector<std::string>{"0.0.0.0/0 tun0 2022", "0.0.0.0/0 tun7 100", "10.0.0.0/8 tun7 2022",
                                                "0.0.0.0/0 eth0 2022"}));
  EXPECT_TRUE(logs.has(
      "1 [vexa-tun-route] linux sweep: cleaned 5 orphan route(s)（0 本身是有价值的诊断信息，说明本次无残留）"));
  EXPECT_TRUE(kernel->rules.empty());
  // One listing finds the leftovers, the second reads back whether they are gone.
  EXPECT_EQ(kernel->count("list_routes"), 2u);
}

TEST_F(ManagerTest, SweepFailuresAreLoggedAndNeverStopTheInstall) {
  kernel->routes = {kernel_route("0.0.0.0/0", "tun9", 2022, "198.18.0.5"),
                    kernel_route("::/0", "tun9", 2022, "fdfe:dcba:9876::5")};
  // The refusal hits the first of two leftovers. The sweep has to go on to the second, so it
  // reports one cleaned and the read-back finds one still there.
  kernel->fail_next(Op::DeleteRoute, -1);
  RouteSetup s = setup();
  s.auto_route = false;
  ASSERT_TRUE(manager().install(s).has_value());
  EXPECT_TRUE(
      logs.has("3 [vexa-tun-route] linux sweep: delete orphan route 0.0.0.0/0 failed（继续清扫其余条目）: "
               "rtnetlink NACK: Operation not permitted (os error 1)"));
  EXPECT_TRUE(
      logs.has("2 [vexa-tun-route] linux sweep: 1 orphan route(s) still present after delete + read-back confirm"));
  EXPECT_TRUE(logs.has(
      "1 [vexa-tun-route] linux sweep: cleaned 1 orphan route(s)（0 本身是有价值的诊断信息，说明本次无残留）"));

  kernel->routes.clear();
  // Without a listing the sweep can do nothing, but this is logged and the install still succeeds.
  kernel->fail_next(Op::ListRoutes, route_text_error("dump refused"));
  ASSERT_TRUE(manager().install(setup()).has_value());
  EXPECT_TRUE(logs.has("3 [vexa-tun-route] linux sweep_orphan_routes failed（不阻断本次装配）: dump refused"));
}

TEST_F(ManagerTest, UnusableIpv6InstallsIpv4Alone) {
  RouteSetup s = setup();
  s.inet6 = "";
  auto outcome = manager().install(s);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(
      logs.has("2 [vexa-tun-route] linux IPv6 网关地址解析失败，跳过 IPv6 装配（加固项，不阻断整体装配）: "
               "vexa-tun-route: invalid address "));
  EXPECT_EQ(rules(), (std::vector<std::string>{"0.0.0.0/0 8999 254 iif tun0", "0.0.0.0/0 9000 2022"}));
  EXPECT_TRUE(outcome->ipv4_installed);
  EXPECT_FALSE(outcome->ipv6_installed);

  // A refused IPv6 route keeps IPv4 and leaves no IPv6 rule behind.
  outcome->guard.reset();
  kernel->rules.clear();
  kernel->routes.clear();
  // A null error uses up one scripted call and lets it through. That moves the -22 to the second
  // added route, which is the IPv6 one. Its bypass rule is in by then and has to come out again.
  kernel->fail_next(Op::AddRoute, nullptr);  // IPv4 goes through
  kernel->fail_next(Op::AddRoute, -22);
  outcome = manager().install(setup());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(
      logs.has("2 [vexa-tun-route] linux IPv6 route ::/0 装配失败（加固项，不阻断整体装配，不回滚已装的 IPv4）: "
               "rtnetlink NACK: Invalid argument (os error 22)"));
  EXPECT_EQ(rules(), (std::vector<std::string>{"0.0.0.0/0 8999 254 iif tun0", "0.0.0.0/0 9000 2022"}));
  EXPECT_EQ(routes(), (std::vector<std::string>{"0.0.0.0/0 tun0 2022"}));
  EXPECT_FALSE(outcome->ipv6_installed);
}

TEST_F(ManagerTest, InvalidInet4FailsBeforeAnythingIsInstalled) {
  // With only three octets the address doesn't parse. IPv4 is required, so this fails the whole
  // install, where a bad IPv6 address only costs that family.
  RouteSetup s = setup();
  s.inet4 = "198.18.0/30";
  auto r = manager().install(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error()->message(), "vexa-tun-route: invalid address 198.18.0/30");
  // The prefix counts added rules and added routes together.
  EXPECT_EQ(kernel->count("add_"), 0u);
}

TEST_F(ManagerTest, AutoDetectPublishesWatchesAndReleases) {
  // The uplink has an IPv4 default only, so IPv4 becomes Known while IPv6 stays without a name.
  with_uplink();
  auto outcome = manager().install(setup(true));
  ASSERT_TRUE(outcome.has_value()) << outcome.error()->message();
  EXPECT_TRUE(outcome->watcher_running);
  EXPECT_EQ(state().ipv4_interface.state, State::Known);
  EXPECT_EQ(state().ipv4_interface.name, "vr0");
  EXPECT_EQ(state().ipv6_interface, std::nullopt);
  EXPECT_EQ(state().owner, cell.owner_counter);

  // The uplink was seeded before the install, so it is still the first route. The watcher is
  // running by now, so the changed list is handed over whole through set_routes, and the pushed
  // event then makes the watcher look again.
  auto routes_now = kernel->routes;
  routes_now[0].ifname = "vr1";
  kernel->set_routes(routes_now);
  events->push(true);
  ASSERT_TRUE(testing::eventually([&] { return state().ipv4_interface.name == "vr1"; }));
  EXPECT_TRUE(testing::eventually([&] {
    return logs.has(
        "1 [TUN] interface change AutoDetectInterfaces { ipv4: Some(\"vr0\"), ipv6: None } -> "
        "AutoDetectInterfaces { ipv4: Some(\"vr1\"), ipv6: None } (dns_reset=true)");
  }));
  // The listener logs before it calls back, so the callback is waited for too.
  EXPECT_TRUE(testing::eventually([&] {
    std::lock_guard lock(heard_mutex);
    return heard == std::vector<std::string>{"vr0 -> vr1"};
  }));

  outcome->guard->teardown();
  EXPECT_TRUE(events->shut());  // the watcher was stopped
  EXPECT_EQ(state().ipv4_interface.state, State::Off);
  EXPECT_TRUE(kernel->rules.empty());
}

TEST_F(ManagerTest, AutoDetectWithoutADefaultRouteTouchesNothing) {
  // Each route fails one condition: the first has a TUN name, the second lies outside the main
  // table. Detection comes before the lease and the first added entry, so a failed snapshot leaves
  // the counter at 0 and nothing to roll back.
  kernel->routes = {kernel_route("0.0.0.0/0", "tun5", kMainTable, "10.0.0.1"),
                    kernel_route("0.0.0.0/0", "eth0", 100, "10.0.0.1")};
  auto r = manager().install(setup(true));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error()->message(), "vexa-tun-route: auto-detect-interface 初始快照没有可绑定的 IPv4 或 IPv6 默认接口");
  EXPECT_EQ(kernel->count("add_"), 0u);
  EXPECT_EQ(state().ipv4_interface.state, State::Off);
  EXPECT_EQ(cell.owner_counter, 0u);
}

TEST_F(ManagerTest, FailedInstallReleasesOrFailsClosedByWhatMayRemain) {
  struct Row {
    const char* name;
    // Failures are queued per operation and used up in order; code 0 lets that call pass. The
    // rules go in as IPv4 bypass, IPv4 capture, IPv6 bypass and IPv6 capture, so a fourth AddRule
    // entry is the IPv6 capture rule.
    std::vector<std::pair<Op, std::int32_t>> failures;
    const char* error;
    State after;  // Off: released; Unknown: failed closed
  };
  // The state afterwards depends on the cleanup, not on the first error. If all was taken back,
  // the lease is released; if a route or rule may remain, it fails closed. A stuck IPv6 route
  // therefore fails the whole install, while a plainly refused one would keep IPv4.
  const Row rows[] = {
      {"IPv4 rule refused, route taken back",
       {{Op::AddRule, 0}, {Op::AddRule, -1}},
       "rtnetlink NACK: Operation not permitted (os error 1)",
       State::Off},
      {"IPv4 rule refused, route stuck",
       {{Op::AddRule, 0}, {Op::AddRule, -1}, {Op::DeleteRoute, -16}},
       "rtnetlink NACK: Operation not permitted (os error 1); route rollback incomplete: rtnetlink NACK: Device or "
       "resource busy (os error 16)",
       State::Unknown},
      {"IPv4 route refused, bypass rule stuck",
       {{Op::AddRoute, -1}, {Op::DeleteRule, -16}},
       "rtnetlink NACK: Operation not permitted (os error 1)",
       State::Unknown},
      {"IPv6 rule refused, route stuck: IPv4 goes too",
       {{Op::AddRule, 0}, {Op::AddRule, 0}, {Op::AddRule, 0}, {Op::AddRule, -1}, {Op::DeleteRoute, -16}},
       "rtnetlink NACK: Operation not permitted (os error 1); route rollback incomplete: rtnetlink NACK: Device or "
       "resource busy (os error 16)",
       State::Unknown},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new kernel for each row drops entries and unused failures of the row before. The manager
    // is built after this, so it gets the new one.
    kernel = std::make_shared<ScriptedRouteOps>();
    with_uplink();
    for (const auto& [op, code] : row.failures) {
      kernel->fail_next(op, code == 0 ? nullptr : std::make_shared<NetlinkAckError>(code));
    }
    auto r = manager().install(setup(true));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error()->message(), row.error);
    EXPECT_EQ(state().ipv4_interface.state, row.after);
    EXPECT_EQ(state().ipv6_interface, std::nullopt);
    // Every capture rule that went in came out again.
    for (const auto& rule : kernel->rules) EXPECT_TRUE(rule.rule_iif.has_value()) << rule.destination;
  }
}

TEST_F(ManagerTest, FailedRemovalAtTeardownFailsClosed) {
  with_uplink();
  auto outcome = manager().install(setup(true));
  ASSERT_TRUE(outcome.has_value());
  // Teardown starts with the last rule installed, so the refusal hits the IPv6 capture rule. The
  // other three are still removed, and the state stays owned as Unknown instead of being released.
  kernel->fail_next(Op::DeleteRule, -1);
  outcome->guard->teardown();
  EXPECT_TRUE(
      logs.has("3 [vexa-tun-route] linux delete route ::/0 failed（保留 fail-closed 自动接口 owner）: "
               "rtnetlink NACK: Operation not permitted (os error 1)"));
  EXPECT_EQ(kernel->rules.size(), 1u);  // the one refused; the others went on
  EXPECT_EQ(state().ipv4_interface.state, State::Unknown);
  EXPECT_EQ(state().owner, cell.owner_counter);

  // The next install takes the state over.
  kernel->rules.clear();
  // A new lease replaces the failed-closed state and raises the owner from 1 to 2, so the refusal
  // ends without any separate reset.
  auto again = manager().install(setup(true));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(state().ipv4_interface.name, "vr0");
  EXPECT_EQ(state().owner, 2u);
}

// Through the process's own state, as the dialer reads it.
TEST_F(ManagerTest, DialerRefusesAfterAFailedRemovalUntilTheNextInstall) {
  // The null cell in the dependencies below makes the manager publish to this process-wide state,
  // the one the socket options consult.
  auto& process = base::default_interface_state();
  with_uplink();
  RouteManager m(std::make_shared<SilentInterfaceListener>(),
                 RouteManagerDeps{kernel, events->factory(), nullptr, logs.fn()});
  auto outcome = m.install(setup(true));
  ASSERT_TRUE(outcome.has_value());
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const auto destination = base::SocketAddr::parse("192.0.2.1:53");
  kernel->fail_next(Op::DeleteRule, -1);
  outcome->guard->teardown();
  // The result is taken first and checked after the socket is closed, because a failing ASSERT
  // returns at once and would leak the descriptor.
  auto refused = rt::apply_socket_options(fd, "", 0, destination);
  ::close(fd);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "auto-detect-interface: IPv4 route unavailable");
  // The exclusive lock is needed for the write that follows. Resetting the state keeps the refusal
  // from reaching later tests in the same process; the guard was already torn down, so dropping it
  // changes nothing more.
  std::unique_lock lock(process.mutex);
  EXPECT_NE(process.state.ipv4_interface.state, State::Off);
  process.state = {};
}

}  // namespace
}  // namespace vexa::route

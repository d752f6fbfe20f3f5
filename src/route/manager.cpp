/*
 * Installs, guards and undoes the policy routing that sends traffic into a TUN. An install first
 * sweeps leftovers, then, if routes are wanted, publishes the default interfaces when asked to,
 * adds the IPv4 entries, tries the IPv6 ones and starts the watcher thread. Entries are collected
 * in the order they went in, so that a failure or a teardown can undo them newest first. The lease
 * on the interface state is shared with the watcher and the guard, and is failed closed when an
 * undo does not complete.
 */
#include "route/manager.hpp"

#include <pthread.h>

#include <string>
#include <set>

#include "log/log.hpp"

namespace vexa::route {
namespace {

RouteLogFn default_log() {
  return [](int level, std::string message) { log::emit_log(static_cast<log::LogLevel>(level), std::move(message)); };
}

// A route left by an earlier run: a default route in our table through a
// TUN (by its name or the default TUN address) that is not ours now.
bool is_orphan_route(const RouteEntry& e, std::uint32_t table, const std::set<std::string>& own) {
  // Table and destination must both match before the name or the gateway counts, so a TUN default
  // route in another table is left alone: with table 2022, one in 254 is spared.
  if (!e.linux_table || *e.linux_table != table) return false;
  if (e.destination != kDefaultDestinationV4 && e.destination != kDefaultDestinationV6) return false;
  const std::string name = e.ifname.value_or("");
  const bool via_tun = is_default_tun_gateway(e.gateway) || name.starts_with("utun") || name.starts_with("tun");
  return via_tun && !own.contains(name);
}

// A rule sending a TUN's own packets to the main table, left by an earlier
// run through another TUN.
bool is_orphan_iif_rule(const RouteEntry& e, std::uint32_t priority, const std::set<std::string>& own) {
  // An optional equals a plain value only when it is set, so an entry lacking a priority or a
  // table is turned away here too.
  if (!e.rule_iif || e.rule_priority != priority || e.linux_table != kMainTable) return false;
  const std::string& name = *e.rule_iif;
  return (name.starts_with("utun") || name.starts_with("tun")) && !own.contains(name);
}

// Priority of the rule one before the capture rule.
std::uint32_t iif_priority(std::uint32_t capture) { return capture == 0 ? 0 : capture - 1; }

// Handed out when automatic routing is off: nothing was installed, yet the caller gets a guard it
// can tear down like any other.
class NoRouteGuard final : public RouteGuard {
 public:
  void teardown() override {}
};

class InstalledRouteGuard final : public RouteGuard {
 public:
  InstalledRouteGuard(RouteEntries installed, std::shared_ptr<RouteBackend> backend,
                      std::unique_ptr<WatcherHandle> watcher, std::shared_ptr<InterfaceLease> lease, RouteLogFn log)
      : installed_(std::move(installed)),
        backend_(std::move(backend)),
        watcher_(std::move(watcher)),
        lease_(std::move(lease)),
        log_(std::move(log)) {}
  ~InstalledRouteGuard() override { teardown(); }

  void teardown() override {
    // The exchange lets one caller through. A later or concurrent call returns at once, perhaps
    // before the first has finished, and the destructor's call does nothing after an explicit
    // teardown.
    if (done_.exchange(true)) return;
    // The watcher goes first, since it shares the backend and the lease and would otherwise still
    // be running while the routes are removed. The handle is moved out under the lock so that
    // stop() runs without holding it.
    std::unique_ptr<WatcherHandle> watcher;
    {
      std::lock_guard lock(watcher_mutex_);
      watcher = std::move(watcher_);
    }
    if (watcher) watcher->stop();
    watcher.reset();
    bool complete = true;
    // Newest first, so a family's capture entry goes before its bypass rule: packets from the TUN
    // keep their way to the main table as long as the capture rule stands. A failed undo does not
    // stop the others.
    for (auto it = installed_.rbegin(); it != installed_.rend(); ++it) {
      if (auto r = backend_->undo_entry(*it); !r) {
        complete = false;
        log_(3, ("[vexa-tun-route] linux delete route " + std::string(it->destination) +
                 " failed（保留 fail-closed 自动接口 owner）: " + std::string(r.error()->message())));
      }
    }
    std::shared_ptr<InterfaceLease> lease;
    {
      std::lock_guard lock(lease_mutex_);
      lease = std::move(lease_);
    }
    if (lease && !complete) lease->fail_closed();
  }

 private:
  RouteEntries installed_;
  std::shared_ptr<RouteBackend> backend_;
  std::mutex watcher_mutex_;
  std::unique_ptr<WatcherHandle> watcher_;
  std::mutex lease_mutex_;
  std::shared_ptr<InterfaceLease> lease_;
  RouteLogFn log_;
  std::atomic<bool> done_{false};
};

class Installer {
 public:
  Installer(RouteBackend& backend, const RouteLogFn& log) : backend_(backend), log_(log) {}

  // Lists, deletes, then lists again: the reported count rests on the second listing, not on the
  // results of the deletions. Failures are logged and the install goes on, but if either listing
  // fails the rule sweep is skipped as well.
  void sweep(std::uint32_t table, std::uint32_t priority, const std::set<std::string>& own) {
    auto listed = backend_.list_entries();
    if (!listed) return sweep_failed(listed.error());
    RouteEntries kept;
    for (const auto& e : *listed) {
      if (is_orphan_route(e, table, own)) kept.push_back(e);
    }
    for (const auto& e : kept) {
      if (auto r = backend_.undo_entry(e); !r) {
        log_(3, ("[vexa-tun-route] linux sweep: delete orphan route " + std::string(e.destination) +
                 " failed（继续清扫其余条目）: " + std::string(r.error()->message())));
      }
    }
    auto again = backend_.list_entries();
    if (!again) return sweep_failed(again.error());
    std::size_t still = 0;
    for (const auto& e : kept) {
      for (const auto& now : *again) {
        if (now.destination == e.destination && now.ifname == e.ifname) {
          // The break lets each kept entry count at most once, so the subtraction below cannot go
          // under zero: 3 kept with 1 still listed reports 2 cleaned.
          ++still;
          break;
        }
      }
    }
    if (still > 0) {
      log_(2, ("[vexa-tun-route] linux sweep: " + std::to_string(still) +
               " orphan route(s) still present after delete + read-back confirm"));
    }
    log_(1, ("[vexa-tun-route] linux sweep: cleaned " + std::to_string(kept.size() - still) +
             " orphan route(s)（0 本身是有价值的诊断信息，说明本次无残留）"));
    sweep_iif_rules(iif_priority(priority), own);
  }

  // Undoes the entries newest first; true when every undo succeeded.
  bool rollback(const RouteEntries& installed) {
    bool complete = true;
    for (auto it = installed.rbegin(); it != installed.rend(); ++it) {
      if (auto r = backend_.undo_entry(*it); !r) {
        complete = false;
        log_(2, ("[vexa-tun-route] linux rollback delete " + std::string(it->destination) +
                 " failed（继续回滚其余条目）: " + std::string(r.error()->message())));
      }
    }
    return complete;
  }

 private:
  void sweep_failed(const base::ErrorPtr& error) {
    log_(3, "[vexa-tun-route] linux sweep_orphan_routes failed（不阻断本次装配）: " + error->message());
  }

  // Leftover rules are not counted with the routes: the route count says
  // what an earlier run left in the table.
  void sweep_iif_rules(std::uint32_t priority, const std::set<std::string>& own) {
    auto rules = backend_.list_rule_entries();
    if (!rules) return sweep_failed(rules.error());
    for (const auto& e : *rules) {
      if (!is_orphan_iif_rule(e, priority, own)) continue;
      if (auto r = backend_.undo_entry(e); !r) {
        log_(3, ("[vexa-tun-route] linux sweep: delete orphan rule iif " + std::string(*e.rule_iif) +
                 " failed（继续清扫其余条目）: " + std::string(r.error()->message())));
      } else {
        log_(1, ("[vexa-tun-route] linux sweep: cleaned orphan rule iif " + std::string(*e.rule_iif) + " lookup main"));
      }
    }
  }

  RouteBackend& backend_;
  const RouteLogFn& log_;
};

}  // namespace

RouteResult<base::IpAddr> parse_prefix_address(std::string_view text) {
  const std::string_view address = text.substr(0, text.find('/'));
  if (auto v4 = base::IpAddr::parse_v4(address)) return *v4;
  if (auto v6 = base::IpAddr::parse_v6(address)) return *v6;
  return route_fail(route_text_error("vexa-tun-route: invalid address " + std::string(text)));
}

RouteManager::RouteManager(std::shared_ptr<InterfaceChangeListener> listener, RouteManagerDeps deps)
    : backend_(std::make_shared<RouteBackend>(deps.ops ? std::move(deps.ops) : std::make_shared<KernelRouteOps>())),
      events_(std::move(deps.events)),
      state_(deps.state != nullptr ? deps.state : &base::default_interface_state()),
      log_(deps.log ? std::move(deps.log) : default_log()),
      listener_(listener ? std::move(listener) : std::make_shared<SilentInterfaceListener>()) {
  // events_ is declared before log_ and so initialised first; its default is set here in the body,
  // where log_ already holds a usable function to copy.
  if (!events_) {
    events_ = [log = log_]() { return open_kernel_route_events(log); };
  }
}

RouteResult<RouteInstallOutcome> RouteManager::install(const RouteSetup& setup) {
  // Zero means the default for both numbers. They are resolved once, so the sweep looks for the
  // same table and priority that the new entries get.
  const std::uint32_t table = setup.linux_table == 0 ? kDefaultTable : setup.linux_table;
  const std::uint32_t priority = setup.linux_rule_priority == 0 ? kDefaultRulePriority : setup.linux_rule_priority;
  const std::set<std::string> own = {setup.ifname};
  Installer installer(*backend_, log_);
  installer.sweep(table, priority, own);
  if (!setup.auto_route) return RouteInstallOutcome{false, false, std::make_shared<NoRouteGuard>()};

  RouteEvents events;
  std::shared_ptr<InterfaceLease> lease;
  if (setup.auto_detect_interface) {
    // The event source is opened before the snapshot, so a change between the two can still reach
    // the watcher. The snapshot in turn comes before our own routes go in, so it shows the
    // defaults without them.
    auto created = events_();
    if (!created) return route_fail(std::move(created.error()));
    events = std::move(*created);
    auto snapshot = backend_->list_entries_defaulted();
    if (!snapshot) return route_fail(std::move(snapshot.error()));
    const AutoDetectInterfaces names{select_default_interface(*snapshot, Family::V4),
                                     select_default_interface(*snapshot, Family::V6)};
    if (!names.ipv4 && !names.ipv6) {
      return route_fail(
          route_text_error("vexa-tun-route: auto-detect-interface 初始快照没有可绑定的 IPv4 或 IPv6 默认接口"));
    }
    lease = InterfaceLease::acquire(*state_, names);
    if (!lease->update(names)) {
      return route_fail(route_text_error("vexa-tun-route: auto-detect-interface 初始 lease 更新被拒绝"));
    }
  }
  // The lease, present only with auto-detection, is failed closed when either the rollback done
  // here or one inside the failed step left something behind. The error is tested before it is
  // moved into the result.
  auto fail_after = [&](base::ErrorPtr error, bool complete) {
    if (lease && (!complete || is_incomplete_rollback(*error))) lease->fail_closed();
    return route_fail(std::move(error));
  };

  auto inet4 = parse_prefix_address(setup.inet4);
  if (!inet4) return route_fail(std::move(inet4.error()));

  // One entry describes both a route and its rule: the table is where the route is put and where
  // the rule looks, and setting rule_priority is what asks for the rule.
  auto capture = [&](Family family, const char* destination, const base::IpAddr& gateway) {
    RouteEntry e;
    e.linux_table = table;
    e.rule_priority = priority;
    e.destination = destination;
    e.ifname = setup.ifname;
    e.gateway = gateway;
    e.family = family;
    return e;
  };
  // Packets arriving from the TUN are looked up in the main table: replies
  // the program writes for forwarded clients must not be captured again.
  auto bypass = [&](Family family, const char* destination, const base::IpAddr& gateway) {
    // With 9000 for the capture rule this gives priority 8999 and table 254, matched on the TUN as
    // input interface. Linux tries lower priorities first, so this rule is met before the capture
    // rule.
    RouteEntry e = capture(family, destination, gateway);
    e.linux_table = kMainTable;
    e.rule_priority = iif_priority(priority);
    e.ifname.reset();
    e.rule_iif = setup.ifname;
    return e;
  };

  // One family: the bypass rule, then the route with the capture rule;
  // what went in is appended to `into`.
  auto install_family = [&](const RouteEntry& first, const RouteEntry& second, RouteEntries& into) -> RouteResult<> {
    // The bypass rule goes first, so the capture rule does not stand without it even for a moment.
    // On failure `into` holds the entries that succeeded, which is what the caller has to roll
    // back.
    if (auto r = backend_->apply_entry(first); !r) return r;
    into.push_back(first);
    if (auto r = backend_->apply_entry(second); !r) return r;
    into.push_back(second);
    return {};
  };

  RouteEntries installed;
  if (auto r = install_family(bypass(Family::V4, kDefaultDestinationV4, *inet4),
                              capture(Family::V4, kDefaultDestinationV4, *inet4), installed);
      !r) {
    const bool complete = installer.rollback(installed);
    return fail_after(std::move(r.error()), complete);
  }

  auto inet6 = parse_prefix_address(setup.inet6);
  RouteEntries v6;
  bool ipv6_installed = false;
  if (!inet6) {
    log_(2, "[vexa-tun-route] linux IPv6 网关地址解析失败，跳过 IPv6 装配（加固项，不阻断整体装配）: " +
                inet6.error()->message());
  } else if (auto r = install_family(bypass(Family::V6, kDefaultDestinationV6, ipv6_tun_gateway(*inet6)),
                                     capture(Family::V6, kDefaultDestinationV6, ipv6_tun_gateway(*inet6)), v6);
             !r) {
    // The failed entry may itself be half installed, so this IPv6 failure can't be passed over:
    // both families are undone in one reverse pass, and the lease is failed closed whatever that
    // pass returns.
    if (is_incomplete_rollback(*r.error())) {
      installed.insert(installed.end(), v6.begin(), v6.end());
      installer.rollback(installed);
      return fail_after(std::move(r.error()), false);
    }
    log_(2, ("[vexa-tun-route] linux IPv6 route " + std::string(kDefaultDestinationV6) +
             " 装配失败（加固项，不阻断整体装配，不回滚已装的 IPv4）: " + std::string(r.error()->message())));
    // The IPv6 bypass rule alone steers nothing into the TUN: a failure to
    // remove it is logged and left.
    installer.rollback(v6);
  } else {
    installed.insert(installed.end(), v6.begin(), v6.end());
    ipv6_installed = true;
  }

  std::unique_ptr<WatcherHandle> watcher;
  if (setup.auto_detect_interface) {
    auto flags = std::make_shared<WatcherFlags>();
    std::thread thread;
    try {
      thread = std::thread(watch_interfaces, std::move(events.source), backend_, lease, listener_, flags, log_);
    } catch (const std::system_error& e) {
      // The routes are already in and no guard owns them yet, so they have to be undone here when
      // the thread cannot be started.
      const bool complete = installer.rollback(installed);
      return fail_after(route_os_error(e.code().value()), complete);
    }
    pthread_setname_np(thread.native_handle(), "tun-interface-watch");
    watcher = std::make_unique<WatcherHandle>(std::move(flags), std::move(events.waker), std::move(thread), log_);
  }
  auto guard =
      std::make_shared<InstalledRouteGuard>(std::move(installed), backend_, std::move(watcher), std::move(lease), log_);
  return RouteInstallOutcome{true, setup.auto_detect_interface, std::move(guard), true, ipv6_installed};
}

std::unique_ptr<RouteManager> new_route_manager(InterfaceChangeCallback callback) {
  return std::make_unique<RouteManager>(make_interface_listener(std::move(callback)));
}

}  // namespace vexa::route

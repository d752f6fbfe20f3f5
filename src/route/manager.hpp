// The route manager: steers the machine's traffic into the TUN with policy
// routing (a default route per family in a table of its own, a rule per
// family sending everything there), sweeps what an earlier run left, rolls
// back on failure, and with auto-detect-interface publishes and watches the
// real default interfaces so that the program's own dials bypass the TUN.
//
// Per family a second rule, one priority before the capture rule, sends
// packets arriving from the TUN to the main table: what the program writes
// into the TUN for a forwarded client must not meet the capture rule again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/iface_state.hpp"
#include "route/detect.hpp"
#include "route/ops.hpp"
#include "route/watcher.hpp"

namespace vexa::route {

struct RouteSetup {
  std::string ifname;                     // the TUN interface
  std::string inet4;                      // "198.18.0.1/30"
  std::string inet6;                      // "fdfe:dcba:9876::1/126"
  std::uint32_t linux_table = 0;          // 0: 2022
  std::uint32_t linux_rule_priority = 0;  // 0: 9000
  bool auto_route = false;
  bool auto_detect_interface = false;
};

// Undoes an install: stops the watcher, removes the rules newest first and
// releases the published interfaces (or fails them closed when a removal
// failed). Runs once; dropping the guard runs it too.
class RouteGuard {
 public:
  virtual ~RouteGuard() = default;
  virtual void teardown() = 0;
};

struct RouteInstallOutcome {
  bool routes_installed = false;
  bool watcher_running = false;
  std::shared_ptr<RouteGuard> guard;
  // Which families' route and rules went in (IPv6 is skipped or fails
  // without failing the install).
  bool ipv4_installed = false;
  bool ipv6_installed = false;
};

// What a manager talks to. The defaults are the kernel's and the process's.
struct RouteManagerDeps {
  std::shared_ptr<RouteOps> ops;              // default: KernelRouteOps
  RouteEventFactory events;                   // default: the kernel's route groups
  base::InterfaceStateCell* state = nullptr;  // default: the process's
  RouteLogFn log;                             // default: the log sink
};

class RouteManager {
 public:
  explicit RouteManager(std::shared_ptr<InterfaceChangeListener> listener, RouteManagerDeps deps = {});

  // Blocks for the rtnetlink exchanges; called once per manager.
  RouteResult<RouteInstallOutcome> install(const RouteSetup& setup);

 private:
  std::shared_ptr<RouteBackend> backend_;
  RouteEventFactory events_;
  base::InterfaceStateCell* state_;
  RouteLogFn log_;
  std::shared_ptr<InterfaceChangeListener> listener_;
};

// The manager the TUN start makes: the logging listener around the
// callback, or the silent one without.
std::unique_ptr<RouteManager> new_route_manager(InterfaceChangeCallback callback);

// The address part of "198.18.0.1/30" (the text before the first "/").
RouteResult<base::IpAddr> parse_prefix_address(std::string_view text);

}  // namespace vexa::route

// The interface watcher: the thread "tun-interface-watch" hears of kernel
// route changes, lists the routes again and publishes the default
// interfaces it finds.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "route/detect.hpp"
#include "route/ops.hpp"

namespace vexa::route {

using RouteLogFn = std::function<void(int level, std::string message)>;

// Where route changes come from. next_event blocks until a route was added
// or removed (true) or the source was shut down or failed (false).
class RouteEventSource {
 public:
  virtual ~RouteEventSource() = default;
  virtual bool next_event() = 0;
};

// Shuts its source down and wakes a next_event that is blocked.
class WatcherWaker {
 public:
  virtual ~WatcherWaker() = default;
  virtual void wake() = 0;
};

struct RouteEvents {
  std::unique_ptr<RouteEventSource> source;
  std::shared_ptr<WatcherWaker> waker;
};

// Creates the source and its waker, or the OS error.
using RouteEventFactory = std::function<RouteResult<RouteEvents>()>;

// The kernel's: a netlink socket joined to the IPv4 and IPv6 route groups,
// and a pipe to wake it.
RouteResult<RouteEvents> open_kernel_route_events(RouteLogFn log);

struct WatcherFlags {
  std::atomic<bool> stop{false};
  std::atomic<bool> exited{false};
};

// Publishes `now` when it differs from what the lease shows, then tells the
// listener.
void publish_interfaces(InterfaceLease& lease, InterfaceChangeListener& listener, const AutoDetectInterfaces& now,
                        const RouteLogFn& log);

// The thread body.
void watch_interfaces(std::unique_ptr<RouteEventSource> source, std::shared_ptr<RouteBackend> backend,
                      std::shared_ptr<InterfaceLease> lease, std::shared_ptr<InterfaceChangeListener> listener,
                      std::shared_ptr<WatcherFlags> flags, RouteLogFn log);

// The running watcher. stop sets the stop flag, wakes the source and waits
// up to a second for the thread; one that does not end is detached (it can
// no longer change anything: the lease refuses it once released or
// superseded). Dropping the handle stops it.
class WatcherHandle {
 public:
  WatcherHandle(std::shared_ptr<WatcherFlags> flags, std::shared_ptr<WatcherWaker> waker, std::thread thread,
                RouteLogFn log);
  WatcherHandle(const WatcherHandle&) = delete;
  WatcherHandle& operator=(const WatcherHandle&) = delete;
  ~WatcherHandle();
  void stop();

 private:
  std::shared_ptr<WatcherFlags> flags_;
  std::shared_ptr<WatcherWaker> waker_;
  std::thread thread_;
  RouteLogFn log_;
};

}  // namespace vexa::route

// The six kernel operations of the route code, and the backend that
// installs and removes whole entries over them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "route/entry.hpp"

namespace vexa::route {

// Add, delete and list routes and rules. The kernel's implementation talks
// rtnetlink; tests script one. Every operation blocks the calling thread.
class RouteOps {
 public:
  virtual ~RouteOps() = default;
  virtual RouteResult<> add_route(const RouteEntry& entry) = 0;
  virtual RouteResult<> delete_route(const RouteEntry& entry) = 0;
  virtual RouteResult<> add_rule(const RouteEntry& entry) = 0;
  virtual RouteResult<> delete_rule(const RouteEntry& entry) = 0;
  // Routes with a gateway, IPv4 first, with `protocol` set.
  virtual RouteResult<RouteEntries> list_routes() = 0;
  // Rules of both families that carry a priority, with `protocol` set.
  virtual RouteResult<RouteEntries> list_rules() = 0;
};

// The operations over rtnetlink, one socket per exchange; the only state is
// the sequence counter.
class KernelRouteOps final : public RouteOps {
 public:
  RouteResult<> add_route(const RouteEntry& entry) override;
  RouteResult<> delete_route(const RouteEntry& entry) override;
  RouteResult<> add_rule(const RouteEntry& entry) override;
  RouteResult<> delete_rule(const RouteEntry& entry) override;
  RouteResult<RouteEntries> list_routes() override;
  RouteResult<RouteEntries> list_rules() override;

 private:
  std::atomic<std::uint32_t> seq_{0};
};

// Installs and removes entries, tolerating what is already there or
// already gone. Shared by the manager, its guard and the watcher.
class RouteBackend {
 public:
  explicit RouteBackend(std::shared_ptr<RouteOps> ops) : ops_(std::move(ops)) {}

  // The route (when the entry has a table and no input interface), then the
  // rule (when it has a priority). A rule refused after a new route removes
  // the route again; when that fails too: IncompleteRouteRollback.
  RouteResult<> apply_entry(const RouteEntry& entry);
  // The rule only when the entry has one, else the route; what is already
  // gone counts as removed.
  RouteResult<> undo_entry(const RouteEntry& entry);
  // The routes without their protocol.
  RouteResult<RouteEntries> list_entries();
  // The same with absent metrics as 0.
  RouteResult<RouteEntries> list_entries_defaulted();
  // The rules without their protocol.
  RouteResult<RouteEntries> list_rule_entries();

  RouteOps& ops() { return *ops_; }

 private:
  RouteResult<> add_rule_tolerant(const RouteEntry& entry);
  std::shared_ptr<RouteOps> ops_;
};

}  // namespace vexa::route

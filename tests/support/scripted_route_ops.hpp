// A kernel routing table in memory behind the route code's RouteOps: adds
// refuse what is there (EEXIST), deletes what is not (ESRCH, ENOENT), as the
// kernel does; a test queues failures per operation and reads the calls.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "route/ops.hpp"
#include "route/watcher.hpp"

namespace vexa::testing {

class ScriptedRouteOps final : public route::RouteOps {
 public:
  enum class Op { AddRoute, DeleteRoute, AddRule, DeleteRule, ListRoutes, ListRules };

  // Kernel state, as listed (protocol set).
  route::RouteEntries routes;
  route::RouteEntries rules;

  // Replaces the listed routes while another thread may list them.
  void set_routes(route::RouteEntries now) {
    std::lock_guard lock(mutex_);
    routes = std::move(now);
  }

  // The next call of `op` fails with `error` instead of acting.
  void fail_next(Op op, base::ErrorPtr error) {
    std::lock_guard lock(mutex_);
    failures_[op].push_back(std::move(error));
  }
  void fail_next(Op op, std::int32_t nack) { fail_next(op, std::make_shared<route::NetlinkAckError>(nack)); }

  // "add_route 0.0.0.0/0 tun0 2022", "delete_rule ::/0 9000 2022", ...
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t count(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    return std::count_if(calls_.begin(), calls_.end(), [&](const std::string& c) { return c.starts_with(prefix); });
  }

  route::RouteResult<> add_route(const route::RouteEntry& e) override {
    std::lock_guard lock(mutex_);
    if (auto f = take(Op::AddRoute, "add_route " + describe_route(e))) return route::route_fail(f);
    if (find_route(e) != routes.end()) return nack(-17);
    route::RouteEntry stored = e;
    stored.protocol = route::kProtocolStatic;
    routes.push_back(stored);
    return {};
  }
  route::RouteResult<> delete_route(const route::RouteEntry& e) override {
    std::lock_guard lock(mutex_);
    if (auto f = take(Op::DeleteRoute, "delete_route " + describe_route(e))) return route::route_fail(f);
    auto it = find_route(e);
    if (it == routes.end()) return nack(-3);
    routes.erase(it);
    return {};
  }
  route::RouteResult<> add_rule(const route::RouteEntry& e) override {
    std::lock_guard lock(mutex_);
    if (auto f = take(Op::AddRule, "add_rule " + describe_rule(e))) return route::route_fail(f);
    if (find_rule(e) != rules.end()) return nack(-17);
    route::RouteEntry stored = e;
    stored.protocol = route::kProtocolStatic;
    stored.ifname.reset();
    stored.metric.reset();
    rules.push_back(stored);
    return {};
  }
  route::RouteResult<> delete_rule(const route::RouteEntry& e) override {
    std::lock_guard lock(mutex_);
    if (auto f = take(Op::DeleteRule, "delete_rule " + describe_rule(e))) return route::route_fail(f);
    auto it = find_rule(e);
    if (it == rules.end()) return nack(-2);
    rules.erase(it);
    return {};
  }
  route::RouteResult<route::RouteEntries> list_routes() override {
    std::lock_guard lock(mutex_);
    if (auto f = take(Op::ListRoutes, "list_routes")) return route::route_fail(f);
    return routes;
  }
  route::RouteResult<route::RouteEntries> list_rules() override {
    std::lock_guard lock(mutex_);
    if (auto f = take(Op::ListRules, "list_rules")) return route::route_fail(f);
    return rules;
  }

  static std::string describe_route(const route::RouteEntry& e) {
    return e.destination + " " + e.ifname.value_or("-") + " " + std::to_string(e.linux_table.value_or(0));
  }
  static std::string describe_rule(const route::RouteEntry& e) {
    return e.destination + " " + std::to_string(e.rule_priority.value_or(0)) + " " +
           std::to_string(e.linux_table.value_or(0)) + (e.rule_iif ? " iif " + *e.rule_iif : "");
  }

 private:
  static route::RouteResult<> nack(std::int32_t code) {
    return route::route_fail(std::make_shared<route::NetlinkAckError>(code));
  }
  base::ErrorPtr take(Op op, std::string call) {
    calls_.push_back(std::move(call));
    auto& queue = failures_[op];
    if (queue.empty()) return nullptr;
    auto e = queue.front();
    queue.pop_front();
    return e;
  }
  // The kernel tells routes apart by family, destination, table and metric
  // (and the device where one is named); rules by family, priority, table
  // and selectors.
  route::RouteEntries::iterator find_route(const route::RouteEntry& e) {
    return std::find_if(routes.begin(), routes.end(), [&](const route::RouteEntry& r) {
      return r.family == e.family && r.destination == e.destination && r.linux_table == e.linux_table &&
             r.metric.value_or(0) == e.metric.value_or(0);
    });
  }
  route::RouteEntries::iterator find_rule(const route::RouteEntry& e) {
    return std::find_if(rules.begin(), rules.end(), [&](const route::RouteEntry& r) {
      return r.family == e.family && r.rule_priority == e.rule_priority && r.linux_table == e.linux_table &&
             r.rule_iif == e.rule_iif;
    });
  }

  mutable std::mutex mutex_;
  std::map<Op, std::deque<base::ErrorPtr>> failures_;
  std::vector<std::string> calls_;
};

// Route-change events pushed by the test: next_event blocks until one comes
// or the waker shuts the source down. Each source (with the waker made after
// it) has a shut flag of its own, so that a watcher started after another
// one stopped is not ended by the old stop.
class ScriptedRouteEvents : public std::enable_shared_from_this<ScriptedRouteEvents> {
 public:
  void push(bool change) {
    std::lock_guard lock(mutex_);
    queue_.push_back(change);
    cv_.notify_all();
  }
  // Whether the latest source was shut.
  bool shut() {
    std::lock_guard lock(mutex_);
    return *shut_;
  }
  std::unique_ptr<route::RouteEventSource> source() {
    std::lock_guard lock(mutex_);
    shut_ = std::make_shared<bool>(false);
    return std::make_unique<Source>(shared_from_this(), shut_);
  }
  // Shuts the latest source made.
  std::shared_ptr<route::WatcherWaker> waker() {
    std::lock_guard lock(mutex_);
    return std::make_shared<Waker>(shared_from_this(), shut_);
  }
  // The factory a manager takes.
  route::RouteEventFactory factory() {
    return [self = shared_from_this()]() -> route::RouteResult<route::RouteEvents> {
      return route::RouteEvents{self->source(), self->waker()};
    };
  }

 private:
  class Source final : public route::RouteEventSource {
   public:
    Source(std::shared_ptr<ScriptedRouteEvents> e, std::shared_ptr<bool> shut)
        : e_(std::move(e)), shut_(std::move(shut)) {}
    bool next_event() override {
      std::unique_lock lock(e_->mutex_);
      e_->cv_.wait(lock, [&] { return *shut_ || !e_->queue_.empty(); });
      if (*shut_) return false;
      const bool change = e_->queue_.front();
      e_->queue_.pop_front();
      return change;
    }

   private:
    std::shared_ptr<ScriptedRouteEvents> e_;
    std::shared_ptr<bool> shut_;
  };
  class Waker final : public route::WatcherWaker {
   public:
    Waker(std::shared_ptr<ScriptedRouteEvents> e, std::shared_ptr<bool> shut)
        : e_(std::move(e)), shut_(std::move(shut)) {}
    void wake() override {
      std::lock_guard lock(e_->mutex_);
      *shut_ = true;
      e_->cv_.notify_all();
    }

   private:
    std::shared_ptr<ScriptedRouteEvents> e_;
    std::shared_ptr<bool> shut_;
  };

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<bool> queue_;
  std::shared_ptr<bool> shut_ = std::make_shared<bool>(false);
};

// The route code's log lines, "<level> <text>", from any thread.
class RouteLogLines {
 public:
  route::RouteLogFn fn() {
    return [this](int level, std::string text) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::to_string(level) + " " + std::move(text));
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool has(const std::string& line) const {
    std::lock_guard lock(mutex_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace vexa::testing

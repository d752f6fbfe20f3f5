// Rule providers: named rule sets that RULE-SET rules ask by name.
//
// RuleSetProvider takes its content from a vehicle (a local file, or a
// download cached in a file) through its fetcher, and keeps the finished
// strategy in a slot that each new load replaces whole; a failed load keeps
// what was there. InlineRuleProvider's
// entries are written in the configuration and never change.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "fetch/fetcher.hpp"
#include "rules/payload.hpp"
#include "rules/rule_set.hpp"
#include "rules/strategy.hpp"

namespace vexa::rules {

using fetch::FileVehicle;
using fetch::Vehicle;
using fetch::VehiclePtr;
using fetch::VehicleType;

// The operations the apply step and the controller use beyond matching.
class NamedRuleProvider : public RuleProvider {
 public:
  virtual const std::string& name() const = 0;
  virtual std::uint32_t rule_count() const = 0;
  // None for inline providers.
  virtual std::optional<RuleFormat> format() const = 0;
  virtual VehicleType vehicle_type() const = 0;
  // Unix seconds of the last successful load; none before it.
  virtual std::optional<std::uint64_t> updated_at() const = 0;
  virtual std::optional<std::string> path() const = 0;
  virtual std::vector<std::string> payload() const = 0;
  // The first load; its error, if any. Blocking.
  virtual std::optional<std::string> initial() = 0;
  // A load now; its error, if any. Blocking.
  virtual std::optional<std::string> update() = 0;
  // update() as a task: a download's transfer runs on it (an abort ends
  // it), the rest on `runtime`'s blocking pool. `hold` is let go of once
  // the last of that work has ended, even after an abort.
  virtual io::Task<std::optional<std::string>> refresh(io::Runtime& runtime, std::shared_ptr<void> hold) = 0;
  // Stops background work; matching goes on.
  virtual void close() = 0;
};

using StrategyPtr = std::shared_ptr<const RuleStrategy>;

class InlineRuleProvider final : public NamedRuleProvider {
 public:
  // Non-empty entries are inserted as written.
  InlineRuleProvider(std::string name, RuleBehavior behavior, std::vector<std::string> payload, std::uint64_t now);
  RuleBehavior behavior() const override { return behavior_; }
  bool match(Metadata& metadata) const override { return strategy_->match(metadata); }
  bool match_with_helper(Metadata& metadata, const MatchHelper& helper) const override {
    return strategy_->match_with_helper(metadata, helper);
  }
  const std::string& name() const override { return name_; }
  std::uint32_t rule_count() const override { return strategy_->count(); }
  std::optional<RuleFormat> format() const override { return std::nullopt; }
  VehicleType vehicle_type() const override { return VehicleType::Inline; }
  std::optional<std::uint64_t> updated_at() const override { return update_at_.load(); }
  std::optional<std::string> path() const override { return std::nullopt; }
  std::vector<std::string> payload() const override { return payload_; }
  std::optional<std::string> initial() override { return std::nullopt; }
  std::optional<std::string> update() override;
  io::Task<std::optional<std::string>> refresh(io::Runtime&, std::shared_ptr<void>) override { co_return update(); }
  void close() override {}

 private:
  std::string name_;
  RuleBehavior behavior_;
  std::vector<std::string> payload_;
  std::unique_ptr<RuleStrategy> strategy_;
  std::atomic<std::uint64_t> update_at_;
};

// A strategy built from configured lines, as inline providers and the
// initial content of the others use.
std::unique_ptr<RuleStrategy> strategy_from_lines(RuleBehavior behavior, const std::vector<std::string>& lines);

// The slot a provider's matching reads and its fetcher's loads replace.
struct StrategySlot {
  mutable std::shared_mutex mutex;
  StrategyPtr strategy;

  StrategyPtr get() const {
    std::shared_lock lock(mutex);
    return strategy;
  }
  void set(StrategyPtr next) {
    StrategyPtr old;
    std::unique_lock lock(mutex);
    old = std::exchange(strategy, std::move(next));
  }
};

using RuleSetFetcher = fetch::Fetcher<const RuleStrategy>;

// Content to strategy. A download that is there but from which not one
// entry survived (a captive portal's page in place of a list) fails, so
// that it neither replaces the rules nor the cached file.
RuleSetFetcher::Parser rule_set_parser(RuleBehavior behavior, RuleFormat format);

// What a download's fetcher runs its background pulls with.
struct RuleSetBackground {
  std::uint64_t interval = 0;             // seconds between pulls; 0 = none
  io::RuntimePtr runtime;                 // needed by downloads only
  std::shared_ptr<fetch::PullGate> gate;  // none: the process's gate
};

class RuleSetProvider final : public NamedRuleProvider {
 public:
  using Clock = std::function<std::uint64_t()>;  // Unix seconds
  using Background = RuleSetBackground;

  RuleSetProvider(std::string name, RuleBehavior behavior, RuleFormat format, VehiclePtr vehicle, Clock clock,
                  std::unique_ptr<RuleStrategy> initial_content = nullptr,
                  RuleSetBackground background = RuleSetBackground());
  ~RuleSetProvider() override;

  RuleBehavior behavior() const override { return behavior_; }
  bool match(Metadata& metadata) const override;
  bool match_with_helper(Metadata& metadata, const MatchHelper& helper) const override;
  const std::string& name() const override { return name_; }
  std::uint32_t rule_count() const override;
  std::optional<RuleFormat> format() const override { return format_; }
  VehicleType vehicle_type() const override { return vehicle_->vehicle_type(); }
  std::optional<std::uint64_t> updated_at() const override;
  std::optional<std::string> path() const override { return vehicle_->path(); }
  std::vector<std::string> payload() const override { return {}; }
  std::optional<std::string> initial() override { return fetcher_->initial(); }
  std::optional<std::string> update() override;
  io::Task<std::optional<std::string>> refresh(io::Runtime& runtime, std::shared_ptr<void> hold) override;
  void close() override { fetcher_->close(); }

  const RuleSetFetcher& fetcher() const { return *fetcher_; }

 private:
  std::string name_;
  RuleBehavior behavior_;
  RuleFormat format_;
  VehiclePtr vehicle_;
  std::shared_ptr<StrategySlot> slot_;
  std::shared_ptr<RuleSetFetcher> fetcher_;
};

}  // namespace vexa::rules

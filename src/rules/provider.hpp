// Rule providers: named rule sets that RULE-SET rules ask by name.
//
// RuleSetProvider takes its content from a vehicle (a local file so far),
// parses it and keeps the finished strategy in a slot that each new load
// replaces whole; a failed load keeps what was there. InlineRuleProvider's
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

#include "base/md5.hpp"
#include "rules/payload.hpp"
#include "rules/rule_set.hpp"
#include "rules/strategy.hpp"

namespace vexa::rules {

enum class VehicleType : std::uint8_t { File = 0, Http = 1, Compatible = 2, Inline = 3 };

// Where a provider's content comes from.
class Vehicle {
 public:
  virtual ~Vehicle() = default;
  virtual VehicleType vehicle_type() const = 0;
  virtual const std::string& path() const = 0;
  // The whole content, or the error's text.
  virtual std::expected<std::vector<std::uint8_t>, std::string> read() = 0;
  // Writes the content to the path: a temporary file, synced, then renamed
  // over the old one, so a failure never leaves a cut file behind.
  virtual std::expected<void, std::string> save(std::span<const std::uint8_t> content) = 0;
};

// Reads and writes one file; blocking.
class FileVehicle final : public Vehicle {
 public:
  explicit FileVehicle(std::string path) : path_(std::move(path)) {}
  VehicleType vehicle_type() const override { return VehicleType::File; }
  const std::string& path() const override { return path_; }
  std::expected<std::vector<std::uint8_t>, std::string> read() override;
  std::expected<void, std::string> save(std::span<const std::uint8_t> content) override;

 private:
  std::string path_;
};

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

class RuleSetProvider final : public NamedRuleProvider {
 public:
  using Clock = std::function<std::uint64_t()>;  // Unix seconds
  RuleSetProvider(std::string name, RuleBehavior behavior, RuleFormat format, std::unique_ptr<Vehicle> vehicle,
                  Clock clock, std::unique_ptr<RuleStrategy> initial_content = nullptr);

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
  std::optional<std::string> initial() override;
  std::optional<std::string> update() override;
  void close() override {}

 private:
  enum class Outcome : std::uint8_t { Updated, Unchanged, Failed };
  // Parses and installs content unless its digest is the installed one;
  // downloads (`save`) are written to the vehicle's file once they parse.
  std::pair<Outcome, std::string> apply(std::span<const std::uint8_t> content, bool save);

  std::string name_;
  RuleBehavior behavior_;
  RuleFormat format_;
  std::unique_ptr<Vehicle> vehicle_;
  Clock clock_;
  mutable std::shared_mutex slot_mutex_;
  std::unique_ptr<RuleStrategy> strategy_;
  std::mutex apply_mutex_;
  base::Md5Digest content_hash_{};
  std::atomic<std::uint64_t> updated_at_{0};
  std::atomic<std::uint64_t> failures_{0};
};

}  // namespace vexa::rules

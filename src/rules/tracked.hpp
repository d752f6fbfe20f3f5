// The statistics wrapper around every rule of the main list: hit and miss
// counts with the time of the last of each, and a run-time switch.
#pragma once

#include <atomic>
#include <memory>

#include "rules/rule.hpp"

namespace vexa::rules {

class TrackedRule final : public Rule, public RuleExtra {
 public:
  explicit TrackedRule(std::unique_ptr<Rule> inner) : inner_(std::move(inner)) {}

  RuleType rule_type() const override { return inner_->rule_type(); }
  // While disabled: no match, nothing counted, the inner rule not asked.
  RuleMatch match(Metadata& metadata, const MatchHelper& helper) const override;
  const std::string& adapter() const override { return inner_->adapter(); }
  std::string payload() const override { return inner_->payload(); }
  std::vector<std::string> provider_names() const override { return inner_->provider_names(); }
  RuleExtra* extra() const override { return const_cast<TrackedRule*>(this); }

  void set_disabled(bool disabled) override { disabled_.store(disabled, std::memory_order_relaxed); }
  bool is_disabled() const override { return disabled_.load(std::memory_order_relaxed); }
  std::uint64_t hit_count() const override { return hits_.load(std::memory_order_relaxed); }
  std::chrono::nanoseconds hit_at() const override { return std::chrono::nanoseconds(hit_at_.load(std::memory_order_relaxed)); }
  std::uint64_t miss_count() const override { return misses_.load(std::memory_order_relaxed); }
  std::chrono::nanoseconds miss_at() const override {
    return std::chrono::nanoseconds(miss_at_.load(std::memory_order_relaxed));
  }
  const Rule& inner() const { return *inner_; }

 private:
  std::unique_ptr<Rule> inner_;
  mutable std::atomic<std::uint64_t> hits_{0};
  mutable std::atomic<std::int64_t> hit_at_{0};
  mutable std::atomic<std::uint64_t> misses_{0};
  mutable std::atomic<std::int64_t> miss_at_{0};
  std::atomic<bool> disabled_{false};
};

}  // namespace vexa::rules

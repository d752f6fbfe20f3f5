// The main rule list as it was kept before the packed table: every rule
// object inside a statistics wrapper of its own, which counts each hit and
// each miss where it happens. Kept here to check the table against it line
// by line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rules/rule.hpp"
#include "rules/tracked.hpp"  // PassClock

namespace vexa::testing {

class WrappedRule final : public rules::Rule, public rules::RuleExtra {
 public:
  explicit WrappedRule(std::unique_ptr<rules::Rule> inner) : inner_(std::move(inner)) {}

  rules::RuleType rule_type() const override { return inner_->rule_type(); }
  // While disabled: no match, nothing counted, the inner rule not asked.
  rules::RuleMatch match(constant::Metadata& metadata, const rules::MatchHelper& helper) const override {
    if (is_disabled()) return {};
    const rules::RuleMatch got = inner_->match(metadata, helper);
    const std::int64_t now = rules::PassClock::now();
    if (got.matched) {
      hits_.fetch_add(1, std::memory_order_relaxed);
      hit_at_.store(now, std::memory_order_relaxed);
    } else {
      misses_.fetch_add(1, std::memory_order_relaxed);
      std::int64_t seen = miss_at_.load(std::memory_order_relaxed);
      while (seen < now && !miss_at_.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
      }
    }
    return got;
  }
  const std::string& adapter() const override { return inner_->adapter(); }
  std::string payload() const override { return inner_->payload(); }
  std::vector<std::string> provider_names() const override { return inner_->provider_names(); }
  rules::RuleExtra* extra() const override { return const_cast<WrappedRule*>(this); }

  void set_disabled(bool disabled) override { disabled_.store(disabled, std::memory_order_relaxed); }
  bool is_disabled() const override { return disabled_.load(std::memory_order_relaxed); }
  std::uint64_t hit_count() const override { return hits_.load(std::memory_order_relaxed); }
  std::chrono::nanoseconds hit_at() const override { return std::chrono::nanoseconds(hit_at_.load()); }
  std::uint64_t miss_count() const override { return misses_.load(std::memory_order_relaxed); }
  std::chrono::nanoseconds miss_at() const override { return std::chrono::nanoseconds(miss_at_.load()); }

 private:
  std::unique_ptr<rules::Rule> inner_;
  std::atomic<bool> disabled_{false};
  mutable std::atomic<std::uint64_t> hits_{0};
  mutable std::atomic<std::int64_t> hit_at_{0};
  mutable std::atomic<std::uint64_t> misses_{0};
  mutable std::atomic<std::int64_t> miss_at_{0};
};

// Wraps every rule of `list`, in order.
inline rules::RuleList wrapped_rule_list(rules::RuleList list) {
  for (auto& rule : list) rule = std::make_unique<WrappedRule>(std::move(rule));
  return list;
}

}  // namespace vexa::testing

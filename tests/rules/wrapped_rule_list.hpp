// The main rule list as it was kept before the packed table: every rule
// object inside a statistics wrapper of its own, the misses in the list's
// shared counters. Kept here to check the table against it line by line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rules/rule.hpp"
#include "rules/tracked.hpp"

namespace vexa::testing {

class WrappedRule final : public rules::Rule, public rules::RuleExtra {
 public:
  // Rule `index` of a list whose misses `counters` holds.
  WrappedRule(std::unique_ptr<rules::Rule> inner, std::shared_ptr<rules::MissCounters> counters, std::size_t index)
      : inner_(std::move(inner)), counters_(std::move(counters)), index_(index) {}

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
      counters_->count(index_, now);
    }
    return got;
  }
  const std::string& adapter() const override { return inner_->adapter(); }
  std::string payload() const override { return inner_->payload(); }
  std::vector<std::string> provider_names() const override { return inner_->provider_names(); }
  rules::RuleExtra* extra() const override { return const_cast<WrappedRule*>(this); }

  void set_disabled(bool disabled) override { counters_->set_disabled(index_, disabled); }
  bool is_disabled() const override { return counters_->is_disabled(index_); }
  std::uint64_t hit_count() const override { return hits_.load(std::memory_order_relaxed); }
  std::chrono::nanoseconds hit_at() const override { return std::chrono::nanoseconds(hit_at_.load()); }
  std::uint64_t miss_count() const override { return counters_->misses(index_); }
  std::chrono::nanoseconds miss_at() const override { return std::chrono::nanoseconds(counters_->last_at(index_)); }

 private:
  std::unique_ptr<rules::Rule> inner_;
  std::shared_ptr<rules::MissCounters> counters_;
  std::size_t index_;
  mutable std::atomic<std::uint64_t> hits_{0};
  mutable std::atomic<std::int64_t> hit_at_{0};
};

// Wraps every rule of `list` over one set of counters, in order.
inline rules::RuleList wrapped_rule_list(rules::RuleList list) {
  const auto counters = std::make_shared<rules::MissCounters>(list.size());
  for (std::size_t i = 0; i < list.size(); ++i)
    list[i] = std::make_unique<WrappedRule>(std::move(list[i]), counters, i);
  return list;
}

}  // namespace vexa::testing

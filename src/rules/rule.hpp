// The interface every routing rule implements, and the hints a rule gives
// the matcher while it is asked.
//
// A rule object is built once from its configuration line and then shared
// read-only by every concurrent match; match() writes only into the record
// it is handed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "constant/metadata.hpp"
#include "rules/rule_type.hpp"

namespace vexa::rules {

using constant::Metadata;

// What a rule can tell the matcher while it is asked: that it would need the
// destination address, or process information. The matcher's first pass
// hands a helper that records the resolve hint; its second pass, and rule
// sets that must not trigger a look-up, hand the default helper, whose hints
// do nothing.
class MatchHelper {
 public:
  MatchHelper() = default;
  // resolve_hint sets *resolve_needed (which must outlive the helper).
  explicit MatchHelper(bool* resolve_needed) : resolve_needed_(resolve_needed) {}

  // Flags a look-up only when there is a host to resolve and no address yet,
  // so that a connection that arrived with an address never waits for DNS.
  void resolve_hint(const Metadata& metadata) const {
    if (resolve_needed_ != nullptr && !metadata.host.empty() && !metadata.destination_ip) *resolve_needed_ = true;
  }
  // Process information is looked up by the inbound; the hint changes nothing.
  void process_hint(const Metadata&) const {}

 private:
  bool* resolve_needed_ = nullptr;
};

// The answer of Rule::match. `adapter` names the target to route to when
// matched (for a sub-rule set, the target of its inner rule that matched);
// it views text owned by the rule and stays valid while the rule lives.
struct RuleMatch {
  bool matched = false;
  std::string_view adapter;
};

// Hit statistics and the run-time switch of a rule of the main list.
class RuleExtra {
 public:
  virtual ~RuleExtra() = default;
  virtual void set_disabled(bool disabled) = 0;
  virtual bool is_disabled() const = 0;
  virtual std::uint64_t hit_count() const = 0;
  // Since the Unix epoch; zero for never.
  virtual std::chrono::nanoseconds hit_at() const = 0;
  virtual std::uint64_t miss_count() const = 0;
  virtual std::chrono::nanoseconds miss_at() const = 0;
};

class Rule {
 public:
  virtual ~Rule() = default;
  virtual RuleType rule_type() const = 0;
  // Never fails: anything missing from the record means "not matched".
  virtual RuleMatch match(Metadata& metadata, const MatchHelper& helper) const = 0;
  // The target as written in the rule line.
  virtual const std::string& adapter() const = 0;
  virtual std::string payload() const = 0;
  // The rule providers this rule reads, in order, duplicates kept.
  virtual std::vector<std::string> provider_names() const { return {}; }
  // The statistics wrapper answers itself; bare kinds have none.
  virtual RuleExtra* extra() const { return nullptr; }
};

using RuleList = std::vector<std::unique_ptr<Rule>>;
// Rule lists that several holders share (sub-rule sets, rule sets); the
// rules in them are immutable.
using SharedRuleList = std::shared_ptr<const RuleList>;

// The host the domain kinds compare: the sniffed host when there is one.
inline const std::string& rule_host(const Metadata& metadata) {
  return metadata.sniff_host.empty() ? metadata.host : metadata.sniff_host;
}

// The part every kind shares: its target, stored unchanged.
class TargetedRule : public Rule {
 public:
  explicit TargetedRule(std::string target) : target_(std::move(target)) {}
  const std::string& adapter() const final { return target_; }

 protected:
  RuleMatch answer(bool matched) const { return {matched, target_}; }

 private:
  std::string target_;
};

}  // namespace vexa::rules

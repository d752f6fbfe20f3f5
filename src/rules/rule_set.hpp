// RULE-SET: asks a named rule provider, looked up at every match so that a
// reload's providers take effect for the next connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "io/slots.hpp"
#include "rules/rule.hpp"

namespace vexa::rules {

// What a rule set holds: domains, address ranges, or rule lines.
enum class RuleBehavior : std::uint8_t { Domain = 0, IpCidr = 1, Classical = 2 };

// The matching side of a rule provider, as RULE-SET uses it. Providers are
// registered with io::set_rule_providers and found by name.
class RuleProvider : public io::RuleProviderHandle {
 public:
  virtual RuleBehavior behavior() const = 0;
  // Domain and address sets ask nothing of the helper.
  virtual bool match(Metadata& metadata) const = 0;
  // Classical sets hand the helper to their rules.
  virtual bool match_with_helper(Metadata& metadata, const MatchHelper& helper) const = 0;
};

// The registered provider of that name, or null (none, or not a rule set).
std::shared_ptr<RuleProvider> find_rule_provider(std::string_view name);

// Exchanges the source and destination halves of the record: addresses, AS
// texts, ports and country lists. Host fields stay.
void swap_source_destination(Metadata& metadata);

class RuleSetRule final : public TargetedRule {
 public:
  RuleSetRule(std::string provider, std::string target, bool source, bool no_resolve);
  RuleType rule_type() const override { return RuleType::RuleSet; }
  RuleMatch match(Metadata& metadata, const MatchHelper& helper) const override;
  std::string payload() const override { return provider_; }
  std::vector<std::string> provider_names() const override { return {provider_}; }

 private:
  std::string provider_;
  bool source_;
  bool no_resolve_;
};

}  // namespace vexa::rules

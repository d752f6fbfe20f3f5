// MATCH: the catch-all rule that ends a list.
#pragma once

#include <string>

#include "rules/rule.hpp"

namespace vexa::rules {

class MatchRule final : public TargetedRule {
 public:
  explicit MatchRule(std::string target) : TargetedRule(std::move(target)) {}
  RuleType rule_type() const override { return RuleType::Match; }
  RuleMatch match(Metadata&, const MatchHelper&) const override { return answer(true); }
  std::string payload() const override { return {}; }
};

}  // namespace vexa::rules

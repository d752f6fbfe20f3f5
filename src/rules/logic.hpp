// AND, OR, NOT and SUB-RULE: one kind over a list of inner rules.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "rules/rule.hpp"
#include "rules/sub_rules.hpp"

namespace vexa::rules {

class LogicRule final : public TargetedRule {
 public:
  // And / Or / Not; `payload` is the rendered text of the inner rules.
  LogicRule(RuleType type, std::string payload, std::string target, RuleList inner);
  // SubRules: `inner` holds the condition, `target` names the set to run.
  // The table is held weakly: its sets hold SUB-RULE rules themselves, and
  // the matcher that owns the table outlives every match.
  LogicRule(std::string payload, std::string set_name, RuleList inner, std::weak_ptr<const SubRuleTable> table);

  RuleType rule_type() const override { return type_; }
  RuleMatch match(Metadata& metadata, const MatchHelper& helper) const override;
  std::string payload() const override { return payload_; }
  std::vector<std::string> provider_names() const override;

 private:
  RuleType type_;
  std::string payload_;
  RuleList inner_;
  std::weak_ptr<const SubRuleTable> table_;
};

// Runs the set of that name: the first rule that matches decides, with its
// own answer (a nested SUB-RULE answers with the target its set chose).
RuleMatch walk_sub_rule_set(Metadata& metadata, const MatchHelper& helper, std::string_view name,
                            const SubRuleTable& table);

}  // namespace vexa::rules

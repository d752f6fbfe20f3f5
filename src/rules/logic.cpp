/*
 * Combines the answers of inner rules. And, Or and Not answer for this rule itself, while SubRules
 * uses its first inner rule as a condition and then hands the record to walk_sub_rule_set, where
 * the first matching rule decides. Inner rules run in list order on the same metadata, and And and
 * Or stop as soon as the result is settled.
 */
#include "rules/logic.hpp"

namespace vexa::rules {

LogicRule::LogicRule(RuleType type, std::string payload, std::string target, RuleList inner)
    : TargetedRule(std::move(target)), type_(type), payload_(std::move(payload)), inner_(std::move(inner)) {}

LogicRule::LogicRule(std::string payload, std::string set_name, RuleList inner, std::weak_ptr<const SubRuleTable> table)
    : TargetedRule(std::move(set_name)),
      type_(RuleType::SubRules),
      payload_(std::move(payload)),
      inner_(std::move(inner)),
      table_(std::move(table)) {}

RuleMatch LogicRule::match(Metadata& metadata, const MatchHelper& helper) const {
  switch (type_) {
    case RuleType::And:
      // An empty list matches here but fails under Or.
      for (const auto& rule : inner_)
        if (!rule->match(metadata, helper).matched) return answer(false);
      return answer(true);
    case RuleType::Or:
      for (const auto& rule : inner_)
        if (rule->match(metadata, helper).matched) return answer(true);
      return answer(false);
    case RuleType::Not: return answer(!inner_.empty() && !inner_.front()->match(metadata, helper).matched);
    case RuleType::SubRules: {
      if (inner_.empty() || !inner_.front()->match(metadata, helper).matched) return {};
      // The lock keeps the table alive during the walk; an expired table gives the default answer.
      const auto table = table_.lock();
      if (!table) return {};
      return walk_sub_rule_set(metadata, helper, adapter(), *table);
    }
    default: return {};
  }
}

std::vector<std::string> LogicRule::provider_names() const {
  std::vector<std::string> names;
  for (const auto& rule : inner_) {
    auto inner = rule->provider_names();
    names.insert(names.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
  }
  return names;
}

RuleMatch walk_sub_rule_set(Metadata& metadata, const MatchHelper& helper, std::string_view name,
                            const SubRuleTable& table) {
  const SharedRuleList list = table.find(name);
  // An unknown set name gives the same default answer as a set without a match.
  if (!list) return {};
  for (const auto& rule : *list) {
    const RuleMatch got = rule->match(metadata, helper);
    if (got.matched) return got;
  }
  return {};
}

}  // namespace vexa::rules

/*
 * Looks up what the metadata says about the inbound in a list fixed at construction. The search is
 * linear and an empty list matches nothing; the payload is kept apart from the list for reporting.
 */
#include "rules/inbound.hpp"

#include <algorithm>

namespace vexa::rules {

InNameListRule::InNameListRule(RuleType type, std::vector<std::string> names, std::string payload, std::string target)
    : TargetedRule(std::move(target)), type_(type), names_(std::move(names)), payload_(std::move(payload)) {}

RuleMatch InNameListRule::match(Metadata& metadata, const MatchHelper&) const {
  // Any type but InUser reads the inbound name, so the constructor's type decides the field.
  const std::string& subject = type_ == RuleType::InUser ? metadata.inbound_user : metadata.inbound_name;
  return answer(std::ranges::find(names_, subject) != names_.end());
}

InTypeRule::InTypeRule(std::vector<constant::InboundType> types, std::string payload, std::string target)
    : TargetedRule(std::move(target)), types_(std::move(types)), payload_(std::move(payload)) {}

RuleMatch InTypeRule::match(Metadata& metadata, const MatchHelper&) const {
  return answer(std::ranges::find(types_, metadata.type) != types_.end());
}

}  // namespace vexa::rules

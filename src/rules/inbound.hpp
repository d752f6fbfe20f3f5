// IN-USER, IN-NAME and IN-TYPE: what the inbound recorded about itself.
#pragma once

#include <string>
#include <vector>

#include "rules/rule.hpp"

namespace vexa::rules {

// IN-USER and IN-NAME: the record's inbound user or inbound name equals one
// of the names (case-sensitive).
class InNameListRule final : public TargetedRule {
 public:
  // `type` is InUser or InName.
  InNameListRule(RuleType type, std::vector<std::string> names, std::string payload, std::string target);
  RuleType rule_type() const override { return type_; }
  RuleMatch match(Metadata& metadata, const MatchHelper& helper) const override;
  std::string payload() const override { return payload_; }

 private:
  RuleType type_;
  std::vector<std::string> names_;
  std::string payload_;
};

class InTypeRule final : public TargetedRule {
 public:
  InTypeRule(std::vector<constant::InboundType> types, std::string payload, std::string target);
  RuleType rule_type() const override { return RuleType::InType; }
  RuleMatch match(Metadata& metadata, const MatchHelper& helper) const override;
  std::string payload() const override { return payload_; }

 private:
  std::vector<constant::InboundType> types_;
  std::string payload_;
};

}  // namespace vexa::rules

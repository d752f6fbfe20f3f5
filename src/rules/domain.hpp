// DOMAIN and DOMAIN-SUFFIX: exact and suffix comparisons of the rule host
// (the sniffed host when there is one). Comparisons are byte-exact: the
// configuration and the sniffers lower-case names, the rules do not.
#pragma once

#include <string>

#include "rules/rule.hpp"

namespace vexa::rules {

class DomainRule final : public TargetedRule {
 public:
  DomainRule(std::string domain, std::string target);
  RuleType rule_type() const override { return RuleType::Domain; }
  RuleMatch match(Metadata& metadata, const MatchHelper& helper) const override;
  std::string payload() const override { return domain_; }

 private:
  std::string domain_;
};

// "b.c" matches "b.c" and "a.b.c", not "ab.c".
class DomainSuffixRule final : public TargetedRule {
 public:
  DomainSuffixRule(std::string suffix, std::string target);
  RuleType rule_type() const override { return RuleType::DomainSuffix; }
  RuleMatch match(Metadata& metadata, const MatchHelper& helper) const override;
  std::string payload() const override { return suffix_; }

 private:
  std::string suffix_;
};

}  // namespace vexa::rules

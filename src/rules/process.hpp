// PROCESS-NAME, PROCESS-PATH and their -REGEX and -WILDCARD forms. The
// record's process fields are what the inbound set; nothing looks processes
// up on its own.
#pragma once

#include <optional>
#include <string>

#include "regex/regex.hpp"
#include "rules/rule.hpp"

namespace vexa::rules {

class ProcessRule final : public TargetedRule {
 public:
  // `type` is one of ProcessName .. ProcessPathWildcard; `pattern` is set
  // for the two regex types.
  ProcessRule(RuleType type, std::string payload, std::optional<regex::Regex> pattern, std::string target);
  RuleType rule_type() const override { return type_; }
  RuleMatch match(Metadata& metadata, const MatchHelper& helper) const override;
  std::string payload() const override { return payload_; }

 private:
  RuleType type_;
  std::string payload_;
  std::optional<regex::Regex> pattern_;
};

}  // namespace vexa::rules

// IP-SUFFIX and SRC-IP-SUFFIX: whether the low bits of the address equal
// the rule's. "0.0.0.255/8" matches every address ending in 255.
#pragma once

#include <cstdint>
#include <string>

#include "base/ip.hpp"
#include "rules/rule.hpp"

namespace vexa::rules {

class IpSuffixRule final : public TargetedRule {
 public:
  // `bits` counts the low-order bits compared (at most the family's width).
  IpSuffixRule(base::IpAddr address, std::uint8_t bits, std::string payload, std::string target, bool source,
               bool no_resolve);
  RuleType rule_type() const override { return source_ ? RuleType::SrcIPSuffix : RuleType::IPSuffix; }
  RuleMatch match(Metadata& metadata, const MatchHelper& helper) const override;
  std::string payload() const override { return payload_; }

 private:
  base::IpAddr address_;
  std::uint8_t bits_;
  std::string payload_;
  bool source_;
  bool no_resolve_;
};

}  // namespace vexa::rules

// SRC-PORT, DST-PORT and IN-PORT: whether one of the record's ports lies in
// a list of ranges.
#pragma once

#include <cstdint>
#include <string>

#include "constant/int_ranges.hpp"
#include "rules/rule.hpp"

namespace vexa::rules {

class PortRule final : public TargetedRule {
 public:
  // `type` is SrcPort, DstPort or InPort; any other type never matches.
  // `payload` is the text the ranges were read from, shown unchanged.
  PortRule(RuleType type, constant::IntRanges<std::uint16_t> ranges, std::string payload, std::string target);
  RuleType rule_type() const override { return type_; }
  RuleMatch match(Metadata& metadata, const MatchHelper& helper) const override;
  std::string payload() const override { return payload_; }

 private:
  RuleType type_;
  constant::IntRanges<std::uint16_t> ranges_;
  std::string payload_;
};

}  // namespace vexa::rules

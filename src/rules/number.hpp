// DSCP and UID: whether a number of the record lies in a list of ranges.
#pragma once

#include <cstdint>
#include <string>

#include "constant/int_ranges.hpp"
#include "rules/rule.hpp"

namespace vexa::rules {

// An empty list (from "*") matches every value.
class DscpRule final : public TargetedRule {
 public:
  DscpRule(constant::IntRanges<std::uint8_t> ranges, std::string payload, std::string target);
  RuleType rule_type() const override { return RuleType::DSCP; }
  RuleMatch match(Metadata& metadata, const MatchHelper& helper) const override;
  std::string payload() const override { return payload_; }

 private:
  constant::IntRanges<std::uint8_t> ranges_;
  std::string payload_;
};

// A uid of 0 is unknown and never matches, not even "*".
class UidRule final : public TargetedRule {
 public:
  UidRule(constant::IntRanges<std::uint32_t> ranges, std::string payload, std::string target);
  RuleType rule_type() const override { return RuleType::Uid; }
  RuleMatch match(Metadata& metadata, const MatchHelper& helper) const override;
  std::string payload() const override { return payload_; }

 private:
  constant::IntRanges<std::uint32_t> ranges_;
  std::string payload_;
};

}  // namespace vexa::rules

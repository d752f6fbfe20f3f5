/*
 * Tests the record's DSCP value or uid against ranges parsed beforehand, and keeps the written
 * text for payload().
 */
#include "rules/number.hpp"

namespace vexa::rules {

DscpRule::DscpRule(constant::IntRanges<std::uint8_t> ranges, std::string payload, std::string target)
    : TargetedRule(std::move(target)), ranges_(std::move(ranges)), payload_(std::move(payload)) {}

RuleMatch DscpRule::match(Metadata& metadata, const MatchHelper&) const { return answer(ranges_.check(metadata.dscp)); }

UidRule::UidRule(constant::IntRanges<std::uint32_t> ranges, std::string payload, std::string target)
    : TargetedRule(std::move(target)), ranges_(std::move(ranges)), payload_(std::move(payload)) {}

RuleMatch UidRule::match(Metadata& metadata, const MatchHelper& helper) const {
  // The hint must run before uid is read, so that the test sees whatever it adds to the record.
  helper.process_hint(metadata);
  return answer(metadata.uid != 0 && ranges_.check(metadata.uid));
}

}  // namespace vexa::rules

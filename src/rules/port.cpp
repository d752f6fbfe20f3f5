/*
 * Picks one of the record's three ports by the rule's type and answers whether the rule's ranges
 * contain it.
 */
#include "rules/port.hpp"

#include <optional>

namespace vexa::rules {

PortRule::PortRule(RuleType type, constant::IntRanges<std::uint16_t> ranges, std::string payload, std::string target)
    : TargetedRule(std::move(target)), type_(type), ranges_(std::move(ranges)), payload_(std::move(payload)) {}

RuleMatch PortRule::match(Metadata& metadata, const MatchHelper&) const {
  std::optional<std::uint16_t> port;
  switch (type_) {
    case RuleType::SrcPort: port = metadata.source_port; break;
    case RuleType::DstPort: port = metadata.destination_port; break;
    case RuleType::InPort: port = metadata.inbound_port; break;
    default: break;
  }
  // For a type outside the three cases `port` stays empty, so the ranges are not asked.
  return answer(port && ranges_.check(*port));
}

}  // namespace vexa::rules

/*
 * Compares the record's network kind with the rule's and renders the payload from that kind, not
 * from the configured text.
 */
#include "rules/network.hpp"

namespace vexa::rules {

NetworkRule::NetworkRule(constant::NetworkKind network, std::string target)
    : TargetedRule(std::move(target)), network_(network) {}

RuleMatch NetworkRule::match(Metadata& metadata, const MatchHelper&) const {
  return answer(metadata.network == network_);
}

std::string NetworkRule::payload() const { return std::string(constant::to_string(network_)); }

}  // namespace vexa::rules

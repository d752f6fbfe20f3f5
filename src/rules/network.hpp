// NETWORK: whether the connection is TCP or UDP.
#pragma once

#include <string>

#include "rules/rule.hpp"

namespace vexa::rules {

class NetworkRule final : public TargetedRule {
 public:
  // `network` is Tcp or Udp.
  NetworkRule(constant::NetworkKind network, std::string target);
  RuleType rule_type() const override { return RuleType::Network; }
  RuleMatch match(Metadata& metadata, const MatchHelper& helper) const override;
  // "tcp" or "udp".
  std::string payload() const override;

 private:
  constant::NetworkKind network_;
};

}  // namespace vexa::rules

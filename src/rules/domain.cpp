#include "rules/domain.hpp"

#include <string_view>

namespace vexa::rules {

DomainRule::DomainRule(std::string domain, std::string target)
    : TargetedRule(std::move(target)), domain_(std::move(domain)) {}

RuleMatch DomainRule::match(Metadata& metadata, const MatchHelper&) const {
  return answer(rule_host(metadata) == domain_);
}

DomainSuffixRule::DomainSuffixRule(std::string suffix, std::string target)
    : TargetedRule(std::move(target)), suffix_(std::move(suffix)) {}

RuleMatch DomainSuffixRule::match(Metadata& metadata, const MatchHelper&) const {
  const std::string_view host = rule_host(metadata);
  if (host == suffix_) return answer(true);
  // Compared in place rather than by building "." + suffix: no allocation.
  const bool below = host.size() > suffix_.size() && host.ends_with(suffix_) &&
                     host[host.size() - suffix_.size() - 1] == '.';
  return answer(below);
}

}  // namespace vexa::rules

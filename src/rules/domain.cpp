#include "rules/domain.hpp"

#include <string_view>

#include "rules/wildcard.hpp"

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

DomainKeywordRule::DomainKeywordRule(std::string keyword, std::string target)
    : TargetedRule(std::move(target)), keyword_(std::move(keyword)) {}

RuleMatch DomainKeywordRule::match(Metadata& metadata, const MatchHelper&) const {
  return answer(std::string_view(rule_host(metadata)).find(keyword_) != std::string_view::npos);
}

DomainRegexRule::DomainRegexRule(regex::Regex pattern, std::string payload, std::string target)
    : TargetedRule(std::move(target)), pattern_(std::move(pattern)), payload_(std::move(payload)) {}

RuleMatch DomainRegexRule::match(Metadata& metadata, const MatchHelper&) const {
  return answer(pattern_.search(rule_host(metadata)));
}

DomainWildcardRule::DomainWildcardRule(std::string pattern, std::string target)
    : TargetedRule(std::move(target)), pattern_(std::move(pattern)) {}

RuleMatch DomainWildcardRule::match(Metadata& metadata, const MatchHelper&) const {
  return answer(wildcard_match(pattern_, metadata.host));
}

}  // namespace vexa::rules

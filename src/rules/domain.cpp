/*
 * Matches a connection by its host name: each rule hands the host and its stored text to one
 * comparison and wraps the result with answer. The match helper goes unused, so these rules never
 * ask for an address look-up.
 */
#include "rules/domain.hpp"

#include <string_view>

#include "rules/wildcard.hpp"

namespace vexa::rules {

DomainRule::DomainRule(std::string domain, std::string target)
    : TargetedRule(std::move(target)), domain_(std::move(domain)) {}

RuleMatch DomainRule::match(Metadata& metadata, const MatchHelper&) const {
  return answer(domain_matches(rule_host(metadata), domain_));
}

DomainSuffixRule::DomainSuffixRule(std::string suffix, std::string target)
    : TargetedRule(std::move(target)), suffix_(std::move(suffix)) {}

RuleMatch DomainSuffixRule::match(Metadata& metadata, const MatchHelper&) const {
  return answer(suffix_matches(rule_host(metadata), suffix_));
}

DomainKeywordRule::DomainKeywordRule(std::string keyword, std::string target)
    : TargetedRule(std::move(target)), keyword_(std::move(keyword)) {}

// An empty keyword is found at position 0 of any host, so it would match every connection.
RuleMatch DomainKeywordRule::match(Metadata& metadata, const MatchHelper&) const {
  return answer(keyword_matches(rule_host(metadata), keyword_));
}

// The pattern arrives already built; the payload is kept beside it only to be reported.
DomainRegexRule::DomainRegexRule(regex::Regex pattern, std::string payload, std::string target)
    : TargetedRule(std::move(target)), pattern_(std::move(pattern)), payload_(std::move(payload)) {}

RuleMatch DomainRegexRule::match(Metadata& metadata, const MatchHelper&) const {
  return answer(pattern_.search(rule_host(metadata)));
}

DomainWildcardRule::DomainWildcardRule(std::string pattern, std::string target)
    : TargetedRule(std::move(target)), pattern_(std::move(pattern)) {}

RuleMatch DomainWildcardRule::match(Metadata& metadata, const MatchHelper&) const {
  // The pattern comes first here, unlike the calls above; both are strings, so a swap would still
  // compile.
  return answer(wildcard_match(pattern_, metadata.host));
}

}  // namespace vexa::rules

// The domain kinds: DOMAIN, DOMAIN-SUFFIX, DOMAIN-KEYWORD and DOMAIN-REGEX
// compare the rule host (the sniffed host when there is one);
// DOMAIN-WILDCARD reads the host field only. Comparisons are byte-exact: the
// parser lower-cases the rule text, the rules do not touch the host.
#pragma once

#include <string>
#include <string_view>

#include "regex/regex.hpp"
#include "rules/rule.hpp"

namespace vexa::rules {

// The comparisons of DOMAIN, DOMAIN-SUFFIX and DOMAIN-KEYWORD on their own,
// for holders that keep the rule text elsewhere.
inline bool domain_matches(std::string_view host, std::string_view domain) { return host == domain; }
// "b.c" matches "b.c" and "a.b.c", not "ab.c". Compared in place rather
// than by building "." + suffix: no allocation.
inline bool suffix_matches(std::string_view host, std::string_view suffix) {
  if (host.size() == suffix.size()) return host == suffix;
  return host.size() > suffix.size() && host.ends_with(suffix) && host[host.size() - suffix.size() - 1] == '.';
}
inline bool keyword_matches(std::string_view host, std::string_view keyword) {
  return host.find(keyword) != std::string_view::npos;
}

class DomainRule final : public TargetedRule {
 public:
  DomainRule(std::string domain, std::string target);
  RuleType rule_type() const override { return RuleType::Domain; }
  RuleMatch match(Metadata& metadata, const MatchHelper& helper) const override;
  std::string payload() const override { return domain_; }

 private:
  std::string domain_;
};

// "b.c" matches "b.c" and "a.b.c", not "ab.c".
class DomainSuffixRule final : public TargetedRule {
 public:
  DomainSuffixRule(std::string suffix, std::string target);
  RuleType rule_type() const override { return RuleType::DomainSuffix; }
  RuleMatch match(Metadata& metadata, const MatchHelper& helper) const override;
  std::string payload() const override { return suffix_; }

 private:
  std::string suffix_;
};

class DomainKeywordRule final : public TargetedRule {
 public:
  DomainKeywordRule(std::string keyword, std::string target);
  RuleType rule_type() const override { return RuleType::DomainKeyword; }
  RuleMatch match(Metadata& metadata, const MatchHelper& helper) const override;
  std::string payload() const override { return keyword_; }

 private:
  std::string keyword_;
};

class DomainRegexRule final : public TargetedRule {
 public:
  DomainRegexRule(regex::Regex pattern, std::string payload, std::string target);
  RuleType rule_type() const override { return RuleType::DomainRegex; }
  RuleMatch match(Metadata& metadata, const MatchHelper& helper) const override;
  std::string payload() const override { return payload_; }

 private:
  regex::Regex pattern_;
  std::string payload_;
};

class DomainWildcardRule final : public TargetedRule {
 public:
  DomainWildcardRule(std::string pattern, std::string target);
  RuleType rule_type() const override { return RuleType::DomainWildcard; }
  RuleMatch match(Metadata& metadata, const MatchHelper& helper) const override;
  std::string payload() const override { return pattern_; }

 private:
  std::string pattern_;
};

}  // namespace vexa::rules

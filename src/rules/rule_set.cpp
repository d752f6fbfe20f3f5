/*
 * Answers a RULE-SET line by finding its provider by name at match time and putting the record to
 * it, with the ends swapped for a source rule and with the caller's helper only when resolving is
 * allowed.
 */
#include "rules/rule_set.hpp"

#include <utility>

namespace vexa::rules {

std::shared_ptr<RuleProvider> find_rule_provider(std::string_view name) {
  return std::dynamic_pointer_cast<RuleProvider>(io::rule_provider_by_name(name));
}

void swap_source_destination(Metadata& metadata) {
  std::swap(metadata.source_ip, metadata.destination_ip);
  std::swap(metadata.source_ip_asn, metadata.destination_ip_asn);
  std::swap(metadata.source_port, metadata.destination_port);
  std::swap(metadata.source_geo_ip, metadata.destination_geo_ip);
}

RuleSetRule::RuleSetRule(std::string provider, std::string target, bool source, bool no_resolve)
    : TargetedRule(std::move(target)), provider_(std::move(provider)), source_(source), no_resolve_(no_resolve) {}

RuleMatch RuleSetRule::match(Metadata& metadata, const MatchHelper& helper) const {
  const auto provider = find_rule_provider(provider_);
  // A name with no provider is a plain miss.
  if (!provider) return answer(false);
  const MatchHelper quiet;
  const bool classical = provider->behavior() == RuleBehavior::Classical;
  const auto ask = [&](const MatchHelper& h) {
    return classical ? provider->match_with_helper(metadata, h) : provider->match(metadata);
  };
  if (source_) {
    swap_source_destination(metadata);
    const bool hit = ask(quiet);
    // The second swap undoes the first, so the caller gets its record back as it was.
    swap_source_destination(metadata);
    return answer(hit);
  }
  if (no_resolve_) return answer(ask(quiet));
  // match() takes no helper, so an address set needs the hint beforehand; classical rules receive
  // the helper itself.
  if (provider->behavior() == RuleBehavior::IpCidr) helper.resolve_hint(metadata);
  return answer(ask(helper));
}

}  // namespace vexa::rules

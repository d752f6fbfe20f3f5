/*
 * Decides whether a name is resolved for real: a rule list that is not empty decides alone, and
 * only without one are the domain matchers asked.
 */
#include "dns/fake_ip_filter.hpp"

#include <algorithm>

namespace vexa::dns {

bool FakeIpFilter::passes(std::string_view name) const {
  if (!rules.empty()) {
    constant::Metadata md;
    md.host = std::string(name);
    for (const auto& rule : rules) {
      const rules::RuleMatch m = rule->match(md, rules::MatchHelper());
      if (m.matched) return m.adapter == "real-ip";
    }
    // A name that no rule matches gets a fake address.
    return false;
  }
  const bool matched = std::any_of(matchers.begin(), matchers.end(), [&](const auto& m) { return m->matches(name); });
  return filter_mode == FakeIpFilterMode::Whitelist ? !matched : matched;
}

}  // namespace vexa::dns

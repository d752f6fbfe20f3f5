// Which names get a real answer instead of a fake address in fake-ip mode.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "config/raw_dns.hpp"
#include "routing/matcher.hpp"
#include "rules/rule.hpp"

namespace vexa::dns {

using FakeIpFilterMode = config::FakeIpFilterMode;

// Two forms: a rule list (mode rule), whose first matching rule decides by
// its action "fake-ip" or "real-ip"; or a list of domain matchers, whose
// match means "real answer" in blacklist mode and "fake address" in
// whitelist mode.
struct FakeIpFilter {
  FakeIpFilterMode filter_mode = FakeIpFilterMode::Blacklist;
  rules::RuleList rules;  // when not empty it decides alone
  std::vector<std::shared_ptr<const routing::DomainMatcher>> matchers;

  // True when the name is to be resolved for real.
  bool passes(std::string_view name) const;
};

}  // namespace vexa::dns

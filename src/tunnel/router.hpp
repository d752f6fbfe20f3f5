// The rule matcher the DNS side routes its upstream queries with. The DNS
// resolver is built before the first engine is installed and outlives every
// configuration, so the router keeps nothing: each call forwards to the
// matcher of the engine installed at that moment.
#pragma once

#include <cstddef>
#include <vector>

#include "tunnel/matcher.hpp"

namespace vexa::tunnel {

class GlobalEngineRouter final : public RuleMatcher {
 public:
  // Fails with "GlobalEngineRouter: tunnel engine not installed
  // (proxy-routed DNS before apply_config)" before the first engine.
  io::Task<MatchResult> match_metadata(constant::Metadata& metadata) override;
  // match_metadata, then the protected UDP route check.
  io::Task<MatchResult> match_protected(constant::Metadata& metadata, bool protected_flow) override;
  // The router has no rules of its own.
  std::vector<RuleRecord> rules_snapshot() const override { return {}; }
  void set_rule_extra(std::size_t, bool) override {}
  // The installed engine's matcher gets the mode through its own slot.
  void set_mode(TunnelMode) override {}
};

}  // namespace vexa::tunnel

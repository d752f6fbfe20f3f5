// The rule matcher: turns one connection's metadata into the proxy that must
// carry it, with the rule that chose it, or an error.
//
// It applies, in this order: a fixed proxy set by the inbound (specialProxy),
// the hosts table, the routing mode, and the rule list (or the sub-rule set
// named by specialRules) in up to two passes. The second pass runs only when
// the first did not settle the match: after a rule asked for an address that
// the connection did not bring, the host is resolved once between the passes.
// Protected UDP flows (STUN and the like) additionally need a route that ends
// at a real protocol outbound able to carry UDP.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "constant/metadata.hpp"
#include "io/conn.hpp"
#include "io/slots.hpp"
#include "outbound/outbound.hpp"
#include "rules/rule.hpp"
#include "rules/rule_table.hpp"
#include "rules/sub_rules.hpp"
#include "tunnel/registry.hpp"
#include "tunnel/status.hpp"

namespace vexa::tunnel {

class HostsLookup;  // tunnel/dns_resolver.hpp

// A successful match. `rule` is absent when no rule chose the proxy (special
// proxy, global or direct mode, the DIRECT fallback); `payload` is then "".
struct RouteChoice {
  group::ProxyPtr proxy;
  std::optional<rules::RuleType> rule;
  std::string payload;
};

// Errors carry a message: "proxy {} not found", "protected UDP route
// unavailable", or whatever a forwarding matcher reports.
using MatchResult = base::Result<RouteChoice>;

// The statistics block of a rule record.
struct RuleExtraRecord {
  bool disabled = false;
  std::uint64_t hit_count = 0;
  std::chrono::nanoseconds hit_at{0};
  std::uint64_t miss_count = 0;
  std::chrono::nanoseconds miss_at{0};
};

// One rule of the main list as the controller shows it.
struct RuleRecord {
  std::size_t index = 0;
  rules::RuleType type = rules::RuleType::Match;
  std::string payload;
  std::string proxy;
  std::int64_t size = -1;
  // Absent for a rule without statistics.
  std::optional<RuleExtraRecord> extra{};
};

class RuleMatcher {
 public:
  virtual ~RuleMatcher() = default;

  // The record is read and amended (hosts address, resolved address); it
  // must stay alive until the returned task completes. Suspends only while
  // the lazy host resolution is pending.
  virtual io::Task<MatchResult> match_metadata(constant::Metadata& metadata) = 0;
  virtual io::Task<MatchResult> match_protected(constant::Metadata& metadata, bool protected_flow) = 0;
  // The main rule list in order (never a sub-rule set).
  virtual std::vector<RuleRecord> rules_snapshot() const = 0;
  // Switches one rule of the main list off or on; an index past the end, or
  // a rule without statistics, is ignored.
  virtual void set_rule_extra(std::size_t index, bool disabled) = 0;
  virtual void set_mode(TunnelMode mode) = 0;
};

using RuleMatcherPtr = std::shared_ptr<RuleMatcher>;

// For a protected flow, refuses a route whose proxy cannot carry UDP or whose
// unwrap chain does not end at a protocol outbound (adapter type 7 or above),
// with "protected UDP route unavailable". Other results pass unchanged.
MatchResult check_protected_udp_route(MatchResult result, const constant::Metadata& metadata, bool protected_flow);

// What a Matcher is built from; null sub-rule table, resolver or hosts mean
// "none of them" (no sets, no look-up result, no hosts entries).
struct MatcherOptions {
  // The configuration's list is built counted; a plain rule list converts.
  rules::RuleTable rules;
  std::shared_ptr<const rules::SubRuleTable> sub_rules;
  std::shared_ptr<io::IpResolver> resolver;
  std::shared_ptr<const HostsLookup> hosts;
  TunnelMode mode = TunnelMode::Rule;
};

// The matcher of one configuration. Shared read-only by every match in
// progress; only the mode word changes after construction.
class Matcher final : public RuleMatcher {
 public:
  explicit Matcher(MatcherOptions options);
  ~Matcher() override;

  io::Task<MatchResult> match_metadata(constant::Metadata& metadata) override;
  io::Task<MatchResult> match_protected(constant::Metadata& metadata, bool protected_flow) override;
  std::vector<RuleRecord> rules_snapshot() const override;
  void set_rule_extra(std::size_t index, bool disabled) override;
  void set_mode(TunnelMode mode) override;

 private:
  io::Task<MatchResult> match_rules(constant::Metadata& metadata, bool protected_flow);

  rules::RuleTable rules_;
  std::shared_ptr<const rules::SubRuleTable> sub_rules_;
  ProxyLookup proxies_;
  std::shared_ptr<io::IpResolver> resolver_;
  std::shared_ptr<const HostsLookup> hosts_;
  std::atomic<TunnelMode> mode_;
};

}  // namespace vexa::tunnel

// The two swappable parts of an engine. Each slot is itself the interface it
// holds: an operation takes a snapshot of the current object and calls it,
// so nothing is held across a wait and a swap never disturbs an operation
// already running on the old object.
#pragma once

#include <memory>

#include "base/published.hpp"
#include "io/slots.hpp"
#include "tunnel/matcher.hpp"

namespace vexa::tunnel {

class RuleMatcherSlot final : public RuleMatcher {
 public:
  explicit RuleMatcherSlot(RuleMatcherPtr matcher) : matcher_(std::move(matcher)) {}

  RuleMatcherPtr get() const;
  // Stores `matcher`; the one held before goes with its last reader.
  void replace(RuleMatcherPtr matcher);

  io::Task<MatchResult> match_metadata(constant::Metadata& metadata) override;
  io::Task<MatchResult> match_protected(constant::Metadata& metadata, bool protected_flow) override;
  std::vector<RuleRecord> rules_snapshot() const override;
  void set_rule_extra(std::size_t index, bool disabled) override;
  void set_mode(TunnelMode mode) override;

 private:
  base::Published<RuleMatcher> matcher_;
};

class DnsEnhancerSlot final : public io::DnsEnhancer {
 public:
  explicit DnsEnhancerSlot(std::shared_ptr<io::DnsEnhancer> dns) : dns_(std::move(dns)) {}

  std::shared_ptr<io::DnsEnhancer> get() const;
  void replace(std::shared_ptr<io::DnsEnhancer> dns);

  bool is_enabled() const override;
  std::optional<std::string> host_of(const base::IpAddr& ip) const override;
  bool is_fake_ip(const base::IpAddr& ip) const override;
  // One look at one mapping: a swap in the middle cannot mix two answers.
  io::ReverseLookup reverse_lookup(const base::IpAddr& ip) const override;
  bool is_fake_broadcast_ip(const base::IpAddr& ip) const override;

 private:
  base::Published<io::DnsEnhancer> dns_;
};

}  // namespace vexa::tunnel

/*
 * Forwards each operation to whichever matcher or DNS mapping the slot holds at that moment, while
 * replace() publishes a successor for later calls. The result of get() is dereferenced unchecked,
 * so a slot must hold a non-null object before it is used.
 */
#include "tunnel/engine_slots.hpp"

namespace vexa::tunnel {

RuleMatcherPtr RuleMatcherSlot::get() const { return matcher_.get(); }
void RuleMatcherSlot::replace(RuleMatcherPtr matcher) { matcher_.publish(std::move(matcher)); }

io::Task<MatchResult> RuleMatcherSlot::match_metadata(constant::Metadata& metadata) {
  // Kept in the coroutine frame: if replace() runs during the await, this reference keeps the old
  // matcher alive until its task completes.
  auto matcher = get();
  co_return co_await matcher->match_metadata(metadata);
}

io::Task<MatchResult> RuleMatcherSlot::match_protected(constant::Metadata& metadata, bool protected_flow) {
  auto matcher = get();
  co_return co_await matcher->match_protected(metadata, protected_flow);
}

std::vector<RuleRecord> RuleMatcherSlot::rules_snapshot() const { return get()->rules_snapshot(); }
void RuleMatcherSlot::set_rule_extra(std::size_t index, bool disabled) { get()->set_rule_extra(index, disabled); }
// Reaches only the matcher held now; one stored later by replace() brings its own mode.
void RuleMatcherSlot::set_mode(TunnelMode mode) { get()->set_mode(mode); }

std::shared_ptr<io::DnsEnhancer> DnsEnhancerSlot::get() const { return dns_.get(); }
void DnsEnhancerSlot::replace(std::shared_ptr<io::DnsEnhancer> dns) { dns_.publish(std::move(dns)); }

bool DnsEnhancerSlot::is_enabled() const { return get()->is_enabled(); }
std::optional<std::string> DnsEnhancerSlot::host_of(const base::IpAddr& ip) const { return get()->host_of(ip); }
bool DnsEnhancerSlot::is_fake_ip(const base::IpAddr& ip) const { return get()->is_fake_ip(ip); }
io::ReverseLookup DnsEnhancerSlot::reverse_lookup(const base::IpAddr& ip) const { return get()->reverse_lookup(ip); }
bool DnsEnhancerSlot::is_fake_broadcast_ip(const base::IpAddr& ip) const { return get()->is_fake_broadcast_ip(ip); }

}  // namespace vexa::tunnel

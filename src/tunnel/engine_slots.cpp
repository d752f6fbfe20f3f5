#include "tunnel/engine_slots.hpp"

#include <mutex>

namespace vexa::tunnel {
namespace {

template <class T>
std::shared_ptr<T> read_slot(std::shared_mutex& mutex, const std::shared_ptr<T>& value) {
  std::shared_lock lock(mutex);
  return value;
}

template <class T>
void write_slot(std::shared_mutex& mutex, std::shared_ptr<T>& value, std::shared_ptr<T> next) {
  {
    std::unique_lock lock(mutex);
    value.swap(next);
  }
  // `next` now holds the old object: its destructor runs here, unlocked.
}

}  // namespace

RuleMatcherPtr RuleMatcherSlot::get() const { return read_slot(mutex_, matcher_); }
void RuleMatcherSlot::replace(RuleMatcherPtr matcher) { write_slot(mutex_, matcher_, std::move(matcher)); }

io::Task<MatchResult> RuleMatcherSlot::match_metadata(constant::Metadata& metadata) {
  auto matcher = get();
  co_return co_await matcher->match_metadata(metadata);
}

io::Task<MatchResult> RuleMatcherSlot::match_protected(constant::Metadata& metadata, bool protected_flow) {
  auto matcher = get();
  co_return co_await matcher->match_protected(metadata, protected_flow);
}

std::vector<RuleRecord> RuleMatcherSlot::rules_snapshot() const { return get()->rules_snapshot(); }
void RuleMatcherSlot::set_rule_extra(std::size_t index, bool disabled) { get()->set_rule_extra(index, disabled); }
void RuleMatcherSlot::set_mode(TunnelMode mode) { get()->set_mode(mode); }

std::shared_ptr<io::DnsEnhancer> DnsEnhancerSlot::get() const { return read_slot(mutex_, dns_); }
void DnsEnhancerSlot::replace(std::shared_ptr<io::DnsEnhancer> dns) { write_slot(mutex_, dns_, std::move(dns)); }

bool DnsEnhancerSlot::is_enabled() const { return get()->is_enabled(); }
std::optional<std::string> DnsEnhancerSlot::host_of(const base::IpAddr& ip) const { return get()->host_of(ip); }
bool DnsEnhancerSlot::is_fake_ip(const base::IpAddr& ip) const { return get()->is_fake_ip(ip); }
io::ReverseLookup DnsEnhancerSlot::reverse_lookup(const base::IpAddr& ip) const { return get()->reverse_lookup(ip); }
bool DnsEnhancerSlot::is_fake_broadcast_ip(const base::IpAddr& ip) const { return get()->is_fake_broadcast_ip(ip); }

}  // namespace vexa::tunnel

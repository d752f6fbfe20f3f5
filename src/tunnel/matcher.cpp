#include "tunnel/matcher.hpp"

#include <string_view>
#include <utility>

#include "group/proxy.hpp"
#include "io/runtime.hpp"
#include "tunnel/dns_resolver.hpp"

namespace vexa::tunnel {

namespace {

using outbound::AdapterType;
using group::ProxyPtr;
using constant::Metadata;

constexpr std::string_view kProtectedUnavailable = "protected UDP route unavailable";

// Groups unwrap to members, which may be groups again. A configuration that
// makes a group reach itself would otherwise spin for ever; a chain this
// long is treated as unusable.
constexpr int kMaxUnwrapDepth = 64;

// What walking a proxy's unwrap chain (touch false) tells the checks.
struct UnwrapChain {
  bool has_pass = false;
  // The type of the last proxy on the chain; absent when the chain was cut
  // off as endless.
  std::optional<AdapterType> last;
};

UnwrapChain walk_unwrap(const ProxyPtr& start, const Metadata& metadata) {
  UnwrapChain chain;
  ProxyPtr current = start;
  for (int depth = 0; depth < kMaxUnwrapDepth; ++depth) {
    const AdapterType type = current->adapter_type();
    if (type == AdapterType::Pass) chain.has_pass = true;
    ProxyPtr next = current->unwrap(metadata, false);
    if (!next) {
      chain.last = type;
      return chain;
    }
    current = std::move(next);
  }
  return chain;
}

// Protected flows (STUN and the like) must leave through a protocol
// outbound that carries UDP: Direct, Reject, Pass, Dns, Relay and the other
// built-ins (types below Selector's 7) do not qualify.
bool fits_protected(const ProxyPtr& proxy, const UnwrapChain& chain) {
  return proxy->support_udp() && chain.last && *chain.last >= AdapterType::Selector;
}

MatchResult named_proxy(const ProxyLookup& proxies, std::string_view name) {
  if (ProxyPtr proxy = proxies.lookup_proxy(name)) return RouteChoice{std::move(proxy), std::nullopt, {}};
  return base::fail(base::BaseError::message("proxy " + std::string(name) + " not found"));
}

// Whether a rule that matched decides: its target exists and can carry
// this flow. Rules that cannot are skipped, not errors.
// `payload` gives the rule's payload, read only for the rule that decides.
template <class Payload>
std::optional<RouteChoice> choose(rules::RuleType type, const Payload& payload, const rules::RuleMatch& answer,
                                  const Metadata& metadata, bool protected_flow, const ProxyLookup& proxies) {
  ProxyPtr proxy = proxies.lookup_proxy(answer.adapter);
  if (!proxy) return std::nullopt;
  const UnwrapChain chain = walk_unwrap(proxy, metadata);
  if (chain.has_pass || !chain.last) return std::nullopt;
  if (metadata.network == constant::NetworkKind::Udp && !proxy->support_udp()) return std::nullopt;
  if (protected_flow && !fits_protected(proxy, chain)) return std::nullopt;
  return RouteChoice{std::move(proxy), type, payload()};
}

// One pass over a sub-rule set: the first matching rule that decides.
std::optional<RouteChoice> walk_rules(const rules::RuleList& list, Metadata& metadata, const rules::MatchHelper& helper,
                                      bool protected_flow, const ProxyLookup& proxies) {
  const rules::PassClock clock;
  for (const auto& rule : list) {
    const rules::RuleMatch answer = rule->match(metadata, helper);
    if (!answer.matched) continue;
    if (auto choice = choose(
            rule->rule_type(), [&] { return rule->payload(); }, answer, metadata, protected_flow, proxies))
      return choice;
  }
  return std::nullopt;
}

// The same over the main list.
std::optional<RouteChoice> walk_rules(const rules::RuleTable& table, Metadata& metadata,
                                      const rules::MatchHelper& helper, bool protected_flow,
                                      const ProxyLookup& proxies) {
  const rules::PassClock clock;
  std::optional<RouteChoice> choice;
  table.first(metadata, helper, [&](std::size_t index, const rules::RuleMatch& answer) {
    choice = choose(
        table.rule_type(index), [&] { return table.payload(index); }, answer, metadata, protected_flow, proxies);
    return choice.has_value();
  });
  return choice;
}

}  // namespace

MatchResult check_protected_udp_route(MatchResult result, const Metadata& metadata, bool protected_flow) {
  if (!protected_flow || !result) return result;
  if (!fits_protected(result->proxy, walk_unwrap(result->proxy, metadata))) {
    return base::fail(base::BaseError::message(std::string(kProtectedUnavailable)));
  }
  return result;
}

Matcher::Matcher(MatcherOptions options)
    : rules_(std::move(options.rules)),
      sub_rules_(std::move(options.sub_rules)),
      resolver_(std::move(options.resolver)),
      hosts_(std::move(options.hosts)),
      mode_(options.mode) {}

Matcher::~Matcher() = default;

io::Task<MatchResult> Matcher::match_metadata(Metadata& metadata) { return match_rules(metadata, false); }

io::Task<MatchResult> Matcher::match_protected(Metadata& metadata, bool protected_flow) {
  return match_rules(metadata, protected_flow);
}

io::Task<MatchResult> Matcher::match_rules(Metadata& metadata, bool protected_flow) {
  // An inbound that pins a proxy bypasses hosts, mode and rules alike.
  if (!metadata.special_proxy.empty()) {
    co_return check_protected_udp_route(named_proxy(proxies_, metadata.special_proxy), metadata, protected_flow);
  }

  if (hosts_) {
    const auto entry = hosts_->lookup(metadata.host, false);
    // An entry that carries no address (an alias) leaves the destination as
    // it was rather than erasing an address the connection brought.
    if (entry && entry->use && entry->address) metadata.destination_ip = *entry->address;
  }

  switch (mode_.load(std::memory_order_relaxed)) {
    case TunnelMode::Global:
      co_return check_protected_udp_route(named_proxy(proxies_, "GLOBAL"), metadata, protected_flow);
    case TunnelMode::Direct:
      co_return check_protected_udp_route(named_proxy(proxies_, "DIRECT"), metadata, protected_flow);
    case TunnelMode::Rule: break;
  }

  rules::SharedRuleList set;
  if (sub_rules_) set = sub_rules_->find(metadata.special_rules);
  const auto pass = [&](const rules::MatchHelper& helper) {
    return set ? walk_rules(*set, metadata, helper, protected_flow, proxies_)
               : walk_rules(rules_, metadata, helper, protected_flow, proxies_);
  };

  bool resolve_needed = false;
  if (auto first = pass(rules::MatchHelper(&resolve_needed)); first && !resolve_needed) {
    co_return std::move(*first);
  }
  // A rule asked for an address the connection did not bring: resolve once
  // and ask every rule again, so that an earlier address rule can win over
  // a later catch-all.
  if (resolve_needed && resolver_ && !metadata.host.empty() && !metadata.destination_ip) {
    const auto ip = co_await resolver_->lookup_ip(metadata.host);
    co_await io::throw_if_aborted();
    if (ip) metadata.destination_ip = *ip;
  }
  if (auto second = pass(rules::MatchHelper())) {
    co_return std::move(*second);
  }
  if (protected_flow) co_return base::fail(base::BaseError::message(std::string(kProtectedUnavailable)));
  co_return named_proxy(proxies_, "DIRECT");
}

std::vector<RuleRecord> Matcher::rules_snapshot() const {
  std::vector<RuleRecord> records;
  records.reserve(rules_.size());
  // Read in one sweep: a line's misses follow from the lines before it.
  const std::vector<rules::RuleTable::LineStats> stats =
      rules_.counted() ? rules_.statistics() : std::vector<rules::RuleTable::LineStats>{};
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    RuleRecord record{i, rules_.rule_type(i), rules_.payload(i), std::string(rules_.target(i)), -1, std::nullopt};
    if (rules_.counted()) {
      const rules::RuleTable::LineStats& line = stats[i];
      record.extra = RuleExtraRecord{line.disabled, line.hit_count, std::chrono::nanoseconds(line.hit_at),
                                     line.miss_count, std::chrono::nanoseconds(line.miss_at)};
    } else if (const rules::RuleExtra* extra = rules_.object(i) ? rules_.object(i)->extra() : nullptr) {
      record.extra = RuleExtraRecord{extra->is_disabled(), extra->hit_count(), extra->hit_at(), extra->miss_count(),
                                     extra->miss_at()};
    }
    records.push_back(std::move(record));
  }
  return records;
}

void Matcher::set_rule_extra(std::size_t index, bool disabled) {
  if (index >= rules_.size()) return;
  if (rules_.counted()) {
    rules_.set_disabled(index, disabled);
  } else if (rules::RuleExtra* extra = rules_.object(index) ? rules_.object(index)->extra() : nullptr) {
    extra->set_disabled(disabled);
  }
}

void Matcher::set_mode(TunnelMode mode) { mode_.store(mode, std::memory_order_relaxed); }

}  // namespace vexa::tunnel

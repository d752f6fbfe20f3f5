// The process-wide table of outbounds and proxy groups by name, and of proxy
// providers by name, as the last applied configuration built them.
//
// The configuration apply replaces the whole content at once; rule targets
// are resolved against it at every match, so a reload takes effect for the
// next connection while connections already routed keep their proxies.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "outbound/outbound.hpp"

namespace vexa::group {
// The proxy providers are built with the providers; the registry only stores
// and hands out shared references to them.
class ProxyProvider;
}  // namespace vexa::group

namespace vexa::tunnel {

// Heterogeneous look-up by string_view without building a key string.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
};

using ProxyMap = std::unordered_map<std::string, group::ProxyPtr, NameHash, std::equal_to<>>;
using ProviderMap = std::unordered_map<std::string, std::shared_ptr<group::ProxyProvider>, NameHash, std::equal_to<>>;

// Replaces proxies, providers and the configuration order of proxy names
// together. The replaced entries go with the last reader of the old table;
// no lock is held while an outbound's destructor runs.
void update_proxies(ProxyMap proxies, ProviderMap providers, std::vector<std::string> proxy_order);

// Copies (names copied, values shared); empty before the first update.
ProxyMap proxies_snapshot();
ProviderMap providers_snapshot();
// Proxy names in configuration order, as the controller lists them.
std::vector<std::string> proxy_order_snapshot();
// Both from one table, so the order belongs to the same proxies.
std::pair<ProxyMap, std::vector<std::string>> proxies_snapshot_ordered();

// The proxy registered under exactly that name (case-sensitive), or null.
group::ProxyPtr lookup_proxy(std::string_view name);

// The matcher's proxy source: the process-wide registry. Stateless; any
// number of copies behave the same.
class ProxyLookup {
 public:
  group::ProxyPtr lookup_proxy(std::string_view name) const { return tunnel::lookup_proxy(name); }
};

}  // namespace vexa::tunnel

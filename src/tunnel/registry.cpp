#include "tunnel/registry.hpp"

#include <utility>

#include "base/published.hpp"

namespace vexa::tunnel {

namespace {

// One table: the order always belongs to the proxies it came with.
struct Registry {
  ProxyMap proxies;
  ProviderMap providers;
  std::vector<std::string> order;
};

// Created on first use and never destroyed: connection tasks may still look
// proxies up while the process exits.
base::Published<const Registry>& registry() {
  static auto* const instance = new base::Published<const Registry>(std::make_shared<const Registry>());
  return *instance;
}

}  // namespace

void update_proxies(ProxyMap proxies, ProviderMap providers, std::vector<std::string> proxy_order) {
  registry().publish(
      std::make_shared<const Registry>(Registry{std::move(proxies), std::move(providers), std::move(proxy_order)}));
}

ProxyMap proxies_snapshot() { return registry().get()->proxies; }

ProviderMap providers_snapshot() { return registry().get()->providers; }

std::vector<std::string> proxy_order_snapshot() { return registry().get()->order; }

std::pair<ProxyMap, std::vector<std::string>> proxies_snapshot_ordered() {
  const auto r = registry().get();
  return {r->proxies, r->order};
}

group::ProxyPtr lookup_proxy(std::string_view name) {
  const auto r = registry().get();
  const auto it = r->proxies.find(name);
  return it == r->proxies.end() ? nullptr : it->second;
}

}  // namespace vexa::tunnel

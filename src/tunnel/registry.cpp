#include "tunnel/registry.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace vexa::tunnel {

namespace {

struct Registry {
  std::shared_mutex mutex;
  ProxyMap proxies;
  ProviderMap providers;
  std::vector<std::string> order;
};

// Created on first use and never destroyed: connection tasks may still look
// proxies up while the process exits.
Registry& registry() {
  static Registry* const instance = new Registry();
  return *instance;
}

}  // namespace

void update_proxies(ProxyMap proxies, ProviderMap providers, std::vector<std::string> proxy_order) {
  auto& r = registry();
  {
    std::unique_lock lock(r.mutex);
    std::swap(r.proxies, proxies);
    std::swap(r.providers, providers);
    std::swap(r.order, proxy_order);
  }
  // The previous content now sits in the arguments and is released here,
  // outside the lock.
}

ProxyMap proxies_snapshot() {
  auto& r = registry();
  std::shared_lock lock(r.mutex);
  return r.proxies;
}

ProviderMap providers_snapshot() {
  auto& r = registry();
  std::shared_lock lock(r.mutex);
  return r.providers;
}

std::vector<std::string> proxy_order_snapshot() {
  auto& r = registry();
  std::shared_lock lock(r.mutex);
  return r.order;
}

std::pair<ProxyMap, std::vector<std::string>> proxies_snapshot_ordered() {
  auto& r = registry();
  std::shared_lock lock(r.mutex);
  return {r.proxies, r.order};
}

group::ProxyPtr lookup_proxy(std::string_view name) {
  auto& r = registry();
  std::shared_lock lock(r.mutex);
  const auto it = r.proxies.find(name);
  return it == r.proxies.end() ? nullptr : it->second;
}

}  // namespace vexa::tunnel

// The routing half of the configuration apply: the built-in outbounds and
// the proxy registry, rules and sub-rule sets, the sniffer settings, and the
// tunnel engine around them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "config/raw_config.hpp"
#include "hub/build_providers.hpp"
#include "hub/build_rules.hpp"
#include "rt/runtime_services.hpp"
#include "sniffer/dispatcher.hpp"
#include "tunnel/registry.hpp"
#include "tunnel/status.hpp"

namespace vexa::hub {

// Everything built from one document before any of it is published.
struct RoutingBuild {
  tunnel::ProxyMap proxies;
  tunnel::ProviderMap providers;
  std::vector<std::string> proxy_order;
  std::vector<RuleProviderPtr> rule_providers;
  BuiltRules rules;
  sniffer::SnifferSettings sniffer;
  tunnel::TunnelMode mode = tunnel::TunnelMode::Rule;
};

// Builds without touching the running system; the first failure is the
// apply's error.
base::Result<RoutingBuild> build_routing(const config::RawConfig& raw, const rt::RuntimeServices& services);

// Publishes a build: the registry swapped whole, the engine installed (the
// first one stays; later ones hand over their matcher), the sniffing switch,
// the routing mode and the geodata mode.
io::Task<void> publish_routing(RoutingBuild build, const config::RawConfig& raw, const rt::RuntimeServices& services);

}  // namespace vexa::hub

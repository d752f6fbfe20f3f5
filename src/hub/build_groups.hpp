// The `proxy-groups:` entries built into group outbounds, in dependency
// order, into the proxy table of an apply; then the implicit GLOBAL group.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "config/raw_config.hpp"
#include "rt/runtime_services.hpp"
#include "tunnel/registry.hpp"

namespace vexa::hub {

struct GroupTables {
  tunnel::ProxyMap& proxies;
  tunnel::ProviderMap& providers;
  // Names in configuration order: the built-ins first, then `proxies`; the
  // group names are appended.
  std::vector<std::string>& order;
  // The names of the `proxies` entries, in configuration order.
  const std::vector<std::string>& proxy_names;
};

// Errors read "proxy group[<position>]: <reason>" (the position in the
// build order), or the ordering's texts, or "proxy group <g>: the duplicate
// name".
base::Result<void> build_proxy_groups(const config::RawConfig& raw, GroupTables tables,
                                      const rt::RuntimeServices& services);

}  // namespace vexa::hub

// The `proxy-groups:` entries built into group outbounds, in dependency
// order, into the proxy table of an apply; then the implicit GLOBAL group.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/raw_config.hpp"
#include "outbound/outbound.hpp"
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
  // The names of the `proxy-providers` entries, the ones
  // `include-all-providers` takes.
  const std::vector<std::string>& provider_names;
};

// What a group kind's builder gets, filled by the entry's build.
struct GroupBuild;

// One row per `type:` of a group entry, with the defaults of that kind.
struct GroupKind {
  std::string_view type;
  outbound::AdapterType adapter;
  // Seconds between health checks when the entry leaves `interval` at 0.
  std::int32_t default_interval;
  base::Result<outbound::OutboundAdapterPtr> (*build)(const GroupBuild&);
};

// Every kind, each once; a type text not among them is refused with
// "unsupported type: <type>".
std::span<const GroupKind> group_kinds();

// Errors read "proxy group[<position>]: <reason>" (the position in the
// build order), or the ordering's texts, or "proxy group <g>: the duplicate
// name".
base::Result<void> build_proxy_groups(const config::RawConfig& raw, GroupTables tables,
                                      const rt::RuntimeServices& services);

}  // namespace vexa::hub

// The apply steps of `proxy-providers`: each entry built into a provider
// (nothing read or downloaded yet), and the first loads once the new
// configuration is published.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "config/decode.hpp"
#include "config/node.hpp"
#include "constant/path.hpp"
#include "group/provider.hpp"
#include "hub/parse_proxy.hpp"
#include "io/runtime.hpp"
#include "rt/runtime_services.hpp"
#include "tunnel/registry.hpp"

namespace vexa::hub {

// What every provider of one apply is built with.
struct ProviderBuildInputs {
  const rt::RuntimeServices& services;
  const ParseProxyOptions& options;
  const constant::Path& path;
  bool unified_delay = false;
};

// One entry: an external provider over a file or a download, or an inline
// one over its `payload`; the refusal's text otherwise.
base::Result<group::ProxyProviderPtr> parse_proxy_providers(const std::string& name, const config::Node& entry,
                                                            const ProviderBuildInputs& in);

// Every entry in name order into `table`, each name appended to `names`;
// the first refusal reads "parse proxy provider {name} error: {text}", and
// the name "default" is refused as "can not defined a provider called
// `default`".
base::Result<void> add_proxy_providers(const config::NamedMap<config::Node>& entries, const ProviderBuildInputs& in,
                                       tunnel::ProviderMap& table, std::vector<std::string>& names);

// The first load of every provider in `fresh`, on the runtime's blocking
// pool, awaited (files are read there; a download without a cache goes on
// in the background); a failed load keeps the provider. The providers of
// `replaced` that `fresh` does not hold again are closed first: their
// refresh loops, pulls and health checks end.
io::Task<void> load_proxy_providers(tunnel::ProviderMap fresh, const tunnel::ProviderMap& replaced,
                                    io::RuntimePtr runtime);

}  // namespace vexa::hub

// The whole content of a proxy provider's file or download turned into its
// proxies: a YAML document with a `proxies` list, or else a subscription of
// share links, converted entry by entry.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "config/node.hpp"
#include "convert/value.hpp"
#include "group/proxy.hpp"
#include "hub/provider_proxies.hpp"

namespace vexa::hub {

// A document of the `proxies` shape builds its list as written (a missing
// or null list: "file must have a `proxies` field"). Any other content goes
// to the subscription converter; when that finds nothing the error reads
// "{yaml error}, {converter error}". A converted list loses only the
// entries the constructors refuse (one warning each).
base::Result<std::vector<group::ProxyPtr>> parse_provider_payload(const ProviderParseContext& ctx,
                                                                  std::span<const std::uint8_t> content);

// One converted value as a YAML node: mappings in key order, numbers as
// integers or finite floats when they read as such, bytes only when UTF-8
// ("convert v2ray subscribe error: non-utf8 bytes field
// [L-CONVERT-BRIDGE-NONUTF8-REJECT] (len={n})").
base::Result<config::Node> convert_value_to_yaml(const convert::ConvValue& value);

}  // namespace vexa::hub

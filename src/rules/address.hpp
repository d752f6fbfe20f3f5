// How the address kinds (IP-CIDR and, later, IP-SUFFIX, GEOIP, IP-ASN) pick
// the address they test.
#pragma once

#include <optional>

#include "base/ip.hpp"
#include "rules/rule.hpp"

namespace vexa::rules {

// The source address when `source` is set, else the destination address.
// A destination rule without no-resolve first asks for a look-up, so that a
// connection that came with only a host can still match on its second pass.
inline const std::optional<base::IpAddr>& rule_address(const Metadata& metadata, const MatchHelper& helper, bool source,
                                                       bool no_resolve) {
  if (!source && !no_resolve) helper.resolve_hint(metadata);
  return source ? metadata.source_ip : metadata.destination_ip;
}

}  // namespace vexa::rules

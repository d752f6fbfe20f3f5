// Whether the host has usable IPv6, asked once while a configuration is
// applied to decide whether IPv6 destinations are worth dialing.
#pragma once

#include <optional>
#include <string_view>

#include "base/ip.hpp"

namespace vexa::base {

// SKIP_SYSTEM_IPV6_CHECK set to a true value skips the interface scan and
// answers true; a failing scan also answers true.
bool system_ipv6_available();

// Whether a SKIP_SYSTEM_IPV6_CHECK value (absent when unset) turns the scan
// off: exactly "1", "t", "T", "TRUE", "true" or "True".
bool ipv6_check_skipped(std::optional<std::string_view> value);

// Whether an interface address gives global IPv6 reach: any IPv6 address but
// IPv4-mapped, link-local, multicast, unspecified and loopback ones.
// Site-local and unique-local addresses count. IPv4 addresses do not.
bool is_usable_ipv6(const IpAddr& ip);

}  // namespace vexa::base

// The apply step that turns the `sniffer` section into the settings of one
// SnifferDispatcher: protocols with their ports, and the four lists that
// force or skip sniffing.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/raw_sniffer.hpp"
#include "geodata/loader.hpp"
#include "sniffer/sniffer.hpp"
#include "sniffer/dispatcher.hpp"

namespace vexa::hub {

// "TLS", "HTTP" or "QUIC" in any case; otherwise "not find the sniffer[{}]"
// with the name as written.
base::Result<sniffer::SnifferKind> parse_sniffer_kind(std::string_view name);

// force-domain / skip-domain: "geosite:" codes, "rule-set:" providers, and
// plain domain patterns (tested last, as one trie). GeoSite lists come from
// `geo`, the process's geodata unless a test gives its own.
base::Result<std::vector<std::shared_ptr<const sniffer::DomainMatcher>>> build_domain_matchers(
    const std::vector<std::string>& entries, std::string_view list_name,
    geodata::GeoData& geo = geodata::GeoData::global());

// skip-src-address / skip-dst-address: "geoip:" codes, "rule-set:"
// providers, and plain address/length ranges (tested last, as one set).
base::Result<std::vector<std::shared_ptr<const sniffer::IpMatcher>>> build_ip_matchers(
    const std::vector<std::string>& entries, std::string_view list_name);

base::Result<sniffer::SnifferSettings> build_sniffer_settings(const config::RawSniffer& raw);

}  // namespace vexa::hub

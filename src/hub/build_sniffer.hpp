// The apply step that turns the `sniffer` section into the settings of one
// SnifferDispatcher: protocols with their ports, and the four lists that
// force or skip sniffing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/raw_sniffer.hpp"
#include "geodata/loader.hpp"
#include "geodata/matcher.hpp"
#include "routing/domain_trie.hpp"
#include "routing/ip_cidr_set.hpp"
#include "routing/matcher.hpp"
#include "sniffer/sniffer.hpp"
#include "sniffer/dispatcher.hpp"

namespace vexa::hub {

// "TLS", "HTTP" or "QUIC" in any case; otherwise "not find the sniffer[{}]"
// with the name as written.
base::Result<sniffer::SnifferKind> parse_sniffer_kind(std::string_view name);

// force-domain / skip-domain: "geosite:" codes, "rule-set:" providers, and
// plain domain patterns (tested last, as one trie). GeoSite lists come from
// `geo`, the process's geodata unless a test gives its own.
base::Result<std::vector<std::shared_ptr<const routing::DomainMatcher>>> build_domain_matchers(
    const std::vector<std::string>& entries, std::string_view list_name,
    geodata::GeoData& geo = geodata::GeoData::global());

// skip-src-address / skip-dst-address: "geoip:" codes, "rule-set:"
// providers, and plain address/length ranges (tested last, as one set).
base::Result<std::vector<std::shared_ptr<const routing::IpMatcher>>> build_ip_matchers(
    const std::vector<std::string>& entries, std::string_view list_name);

base::Result<sniffer::SnifferSettings> build_sniffer_settings(const config::RawSniffer& raw);

// The matcher kinds the sniffer lists share with the DNS section.
using DomainMatcherPtr = std::shared_ptr<const routing::DomainMatcher>;
using IpMatcherPtr = std::shared_ptr<const routing::IpMatcher>;
DomainMatcherPtr trie_domain_matcher(routing::DomainTrie<bool> trie);
// A list's GeoSite matcher answers no for the empty name; `plain` asks the
// GeoSite matcher with every name as it is.
DomainMatcherPtr geosite_domain_matcher(std::shared_ptr<const geodata::GeoSiteMatcher> matcher, bool plain = false);
// Asks the named rule provider, by host only; `list_name` is the target
// the rule is made with.
DomainMatcherPtr rule_set_domain_matcher(std::string provider, std::string list_name);
// The GEOIP rule's country test ("lan" for the private ranges).
IpMatcherPtr geoip_code_matcher(std::string code, std::string list_name);
IpMatcherPtr cidr_ip_matcher(routing::IpCidrSet set);

// The pieces of a "prefix:" entry (prefix compared ignoring ASCII case):
// the text after the first ':' up to the next ':', cut at ','.
std::optional<std::vector<std::string>> prefixed_pieces(std::string_view entry, std::string_view prefix);

// A domain list as the DNS section words its errors, seeded with a trie
// that may already hold names (`seeded`).
struct DomainListOptions {
  std::string rule_set_target;
  std::function<std::string(std::string_view code, const std::string& cause)> geosite_error;
  std::function<std::string(std::string_view entry)> invalid_domain_error;
  routing::DomainTrie<bool> trie;
  bool seeded = false;
};
base::Result<std::vector<DomainMatcherPtr>> build_domain_list(const std::vector<std::string>& entries,
                                                              DomainListOptions options, geodata::GeoData& geo);

}  // namespace vexa::hub

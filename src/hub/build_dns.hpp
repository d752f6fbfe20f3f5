// The apply steps that check the `dns` section and turn it into records:
// the nameserver groups with their policies and fallback filter, the
// fake-IP filter and ranges (the enhancer), and the `hosts` table.
//
// Nothing here touches the running system; every failure is the apply's
// error text.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "config/node.hpp"
#include "config/raw_config.hpp"
#include "dns/dns_config.hpp"
#include "dns/enhancer.hpp"
#include "dns/hosts.hpp"
#include "geodata/loader.hpp"
#include "hub/build_providers.hpp"
#include "hub/build_sniffer.hpp"

namespace vexa::hub {

// `nameserver-policy` / `proxy-server-nameserver-policy`, in key order.
base::Result<dns::NameserverPolicy> parse_nameserver_policy(const config::Node& mapping,
                                                            const dns::NameserverParseOptions& options,
                                                            geodata::GeoData& geo);
// A policy key's list: with a ',' the text is cut at its first ':', then
// split at every ',' (empty pieces kept).
std::vector<std::string> split_policy_list(std::string_view text);

struct FallbackFilter {
  std::vector<DomainMatcherPtr> domain;
  std::vector<IpMatcherPtr> ip;
};
// Empty without `fallback` servers; otherwise the domain trie then the
// GeoSite codes, and the GeoIP code then the CIDR set.
base::Result<FallbackFilter> build_fallback_filter(const config::RawDNS& dns, geodata::GeoData& geo);

// The groups of an enabled section, in the order the checks run; a
// disabled one gives {enable: false} without a look at the rest.
base::Result<dns::DnsConfig> build_dns_config(const config::RawConfig& raw,
                                              geodata::GeoData& geo = geodata::GeoData::global());

// `fake-ip-filter` in the form `fake-ip-filter-mode` asks for; rule sets
// named by RULE-SET lines are looked up in `providers`.
base::Result<dns::FakeIpFilter> build_fake_ip_filter(const config::RawDNS& dns,
                                                     const std::vector<RuleProviderPtr>& providers,
                                                     geodata::GeoData& geo);

// Builds one fake-IP pool over a range: the memory store by default; the
// apply hands in the cache-file store's factory when `store-fake-ip` is on.
using FakeIpPoolFactory = std::function<base::Result<std::shared_ptr<dns::FakeIpPool>>(const routing::IpPrefix&)>;
base::Result<std::shared_ptr<dns::FakeIpPool>> new_memory_fake_ip_pool(const routing::IpPrefix& range);

struct DnsEnhancerBuild {
  std::shared_ptr<io::DnsEnhancer> enhancer;  // the no-op one when DNS is off
  std::shared_ptr<dns::DnsEnhancer> mapping;  // the same object; none when DNS is off
};
base::Result<DnsEnhancerBuild> build_dns_enhancer(const config::RawConfig& raw,
                                                  const std::vector<RuleProviderPtr>& providers,
                                                  const FakeIpPoolFactory& new_pool = new_memory_fake_ip_pool,
                                                  geodata::GeoData& geo = geodata::GeoData::global());

// The `hosts` section: "localhost" -> 127.0.0.1 first, then the pairs in
// document order; an alias that leads back to its own name is refused.
base::Result<std::shared_ptr<dns::Hosts>> build_hosts(const config::Node& hosts);

}  // namespace vexa::hub

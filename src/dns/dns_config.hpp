// The checked `dns` section: what the apply builds the resolvers, the
// server and the enhancer from. Nameservers are records (nameserver.hpp);
// turning them into clients, each with its dialer, is the apply's.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dns/nameserver.hpp"
#include "dns/policy.hpp"
#include "routing/matcher.hpp"

namespace vexa::dns {

// One resolver's upstreams. Only the main group has fallback servers and
// filters; "RULES" stands in for a missing detour only there, and only
// the main group's detours are dialled (the others go out directly).
struct NameserverGroupConfig {
  std::vector<NameserverSpec> main;
  std::vector<NameserverSpec> fallback;
  NameserverPolicy policy;
  // Tested by the resolver when it chooses between main and fallback
  // answers: names against the domain filters, answer addresses against
  // the address filters (GeoIP code first, then the CIDR set).
  std::vector<std::shared_ptr<const routing::DomainMatcher>> fallback_domain_filters;
  std::vector<std::shared_ptr<const routing::IpMatcher>> fallback_ip_filters;
  std::chrono::nanoseconds timeout{0};  // `ipv6-timeout`; 0: not set
  std::uint32_t cache_size = 0;         // `cache-max-size`; 0: the resolver's default
};

struct DnsConfig {
  bool enable = false;                                      // false: nothing below is filled
  NameserverGroupConfig default_group;                      // `default-nameserver`: addresses only
  std::optional<NameserverGroupConfig> proxy_server_group;  // `proxy-server-nameserver`
  std::optional<NameserverGroupConfig> direct_group;        // `direct-nameserver`
  NameserverGroupConfig main_group;                         // `nameserver`, `fallback`
  bool ipv6 = false;
  bool use_hosts = true;
  bool prefer_h3 = false;
  bool respect_rules = false;
  std::string listen;
  bool listen_ipv6 = false;
};

}  // namespace vexa::dns

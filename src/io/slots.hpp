// Process-wide slots for objects that code reaches without being handed
// them: the name resolvers the dialer uses, the fake-IP mapper, the rule
// providers by name. Readers take a counted reference and keep using it
// after the slot has been replaced.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ip.hpp"
#include "io/conn.hpp"

namespace vexa::io {

// The resolver hook the dialer and the tunnel call to turn a host into an
// address. None stands for every failure.
class IpResolver {
 public:
  virtual ~IpResolver() = default;
  virtual Task<std::optional<base::IpAddr>> lookup_ip(std::string host) = 0;
};

// What the fake-IP and redir-host mappings know about one address.
struct ReverseLookup {
  std::optional<std::string> host;
  bool enabled = false;  // the mapping runs in fake-ip or redir-host mode
  bool fake = false;     // the address lies in the fake-IP range
};

// The fake-IP and hosts mapping the tunnel consults to give an address its
// host name back.
class DnsEnhancer {
 public:
  virtual ~DnsEnhancer() = default;
  // True in fake-ip or redir-host mode.
  virtual bool is_enabled() const = 0;
  // The host recorded for the address by the fake-IP pools or the mapping.
  virtual std::optional<std::string> host_of(const base::IpAddr& ip) const = 0;
  // True only in fake-ip mode for an address inside the fake-IP range.
  virtual bool is_fake_ip(const base::IpAddr& ip) const = 0;
  // {host_of, true, is_fake_ip} when enabled, else {none, false, false}.
  // Virtual so that a forwarding wrapper can answer with one look at its
  // current target.
  virtual ReverseLookup reverse_lookup(const base::IpAddr& ip) const {
    if (!is_enabled()) return {};
    return {host_of(ip), true, is_fake_ip(ip)};
  }
  // Whether the address is the special (broadcast) address of the fake-IP pool.
  virtual bool is_fake_broadcast_ip(const base::IpAddr& ip) const = 0;
};

// Rule providers are opaque here; the rules subsystem defines the interface.
class RuleProviderHandle {
 public:
  virtual ~RuleProviderHandle() = default;
};

std::shared_ptr<IpResolver> default_ip_resolver();
void set_default_ip_resolver(std::shared_ptr<IpResolver> r);
std::shared_ptr<IpResolver> secondary_ip_resolver();
void set_secondary_ip_resolver(std::shared_ptr<IpResolver> r);

void install_dns_enhancer(std::shared_ptr<DnsEnhancer> e);
bool is_fake_broadcast_ip(const base::IpAddr& ip);

void set_rule_providers(std::vector<std::pair<std::string, std::shared_ptr<RuleProviderHandle>>> providers);
std::shared_ptr<RuleProviderHandle> rule_provider_by_name(std::string_view name);

std::string vexa_salt();
void set_vexa_salt(std::string salt);

}  // namespace vexa::io

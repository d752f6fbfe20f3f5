// The matcher interfaces the configuration builds from host-name and
// address lists (the sniffer's force-domain / skip-domain and
// skip-src-address / skip-dst-address, the DNS fallback filters and
// nameserver policies, the fake-IP filter), so that their users need not
// know how a list is stored.
#pragma once

#include <string_view>

#include "base/ip.hpp"

namespace vexa::routing {

class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool matches(std::string_view host) const = 0;
};

class IpMatcher {
 public:
  virtual ~IpMatcher() = default;
  virtual bool matches(const base::IpAddr& ip) const = 0;
};

}  // namespace vexa::routing

// The hosts table: static answers for host names, searched before any
// nameserver, and the process-wide slot the running configuration
// publishes it in.
//
// This table holds exact names only; the wildcard patterns of the hosts
// section and the system hosts file are read by the DNS subsystem proper.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/ip.hpp"

namespace vexa::dns {

// The value of one hosts entry: an address list, or an alias of another name.
struct HostValue {
  std::vector<base::IpAddr> ips;
  std::string domain;  // the alias target; empty for an address list
  bool is_domain = false;

  static HostValue addresses(std::vector<base::IpAddr> ips) { return {std::move(ips), {}, false}; }
  static HostValue alias(std::string domain) { return {{}, std::move(domain), true}; }
};

struct HostsAnswer {
  HostValue value;
  // Whether the value is of the kind asked for (an alias for a CNAME
  // question, addresses otherwise).
  bool exact = false;
};

// Immutable once published; any number of tasks may search it at once.
class Hosts {
 public:
  // Names are compared ignoring ASCII case. A later insert of the same name
  // replaces the earlier value.
  void insert(std::string_view name, HostValue value);

  // `want_domain` asks for an alias target (a CNAME question) rather than
  // addresses. A question for addresses follows alias after alias and
  // answers the first value not found further; a CNAME question answers the
  // first alias met. Names not in the table give none.
  std::optional<HostsAnswer> lookup(std::string_view name, bool want_domain) const;

  bool empty() const { return entries_.empty(); }

 private:
  const HostValue* find(std::string_view name) const;

  std::unordered_map<std::string, HostValue> entries_;
};

// The published table, or a new empty table when none is published.
std::shared_ptr<const Hosts> global_hosts();
// Replaces the published table (null unpublishes it).
void set_global_hosts(std::shared_ptr<const Hosts> hosts);

}  // namespace vexa::dns

#include "tunnel/dns_resolver.hpp"

#include "dns/hosts.hpp"

namespace vexa::tunnel {

std::optional<HostsEntry> HostsLookup::lookup(std::string_view host, bool alias_only) const {
  // No table holds the empty name; most connections bring no name, and the
  // table's slot is behind a lock.
  if (host.empty()) return std::nullopt;
  const std::shared_ptr<const dns::Hosts> table = dns::global_hosts();
  std::optional<dns::HostsAnswer> answer = table->lookup(host, alias_only);
  if (!answer) return std::nullopt;
  dns::HostValue& value = answer->value;
  HostsEntry entry{std::move(value.domain), answer->exact, value.is_domain, std::nullopt};
  if (!value.is_domain && !value.ips.empty()) {
    const auto n = static_cast<std::int64_t>(value.ips.size());
    entry.address = value.ips[static_cast<std::size_t>(rand_->intn(n))];
  }
  return entry;
}

}  // namespace vexa::tunnel

#include "tunnel/destination.hpp"

#include "tunnel/dns_resolver.hpp"

namespace vexa::tunnel {

void unmap_metadata_addrs(constant::Metadata& md) {
  if (md.destination_ip && md.destination_ip->is_v4_mapped()) md.destination_ip = md.destination_ip->unmap();
  // Only a whole address literal moves: "[::1]" or "1.2.3.4:80" stay host
  // texts, so IpAddr::parse (which takes neither) is the exact test.
  if (md.host.empty()) return;
  if (auto ip = base::IpAddr::parse(md.host)) {
    md.destination_ip = ip->unmap();
    md.host.clear();
  }
}

std::optional<base::IpAddr> prepare_destination(constant::Metadata& md, const io::DnsEnhancer& dns,
                                                const HostsLookup& hosts) {
  if (md.host.empty() && md.destination_ip) {
    const auto ip = *md.destination_ip;
    auto answer = dns.reverse_lookup(ip);
    if (answer.enabled) {
      if (!answer.host) return answer.fake ? std::optional(ip) : std::nullopt;
      md.host = std::move(*answer.host);
      md.dns_mode = constant::DnsMode::Mapping;
      if (answer.fake) {
        md.dns_mode = constant::DnsMode::FakeIp;
        md.destination_ip.reset();
        return std::nullopt;
      }
      if (auto entry = hosts.lookup(md.host, false)) {
        if (entry->use) {
          // An entry without an address keeps the one the client used.
          if (entry->address) md.destination_ip = entry->address;
        } else if (entry->alias) {
          md.host = entry->name;
        }
      }
      return std::nullopt;
    }
  }
  if (auto entry = hosts.lookup(md.host, true); entry && entry->use) md.host = entry->name;
  return std::nullopt;
}

}  // namespace vexa::tunnel

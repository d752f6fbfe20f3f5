/*
 * Parses a dial's network and address texts and filters or reorders its candidate addresses, with
 * no I/O and no shared state.
 */
#include "rt/dial_plan.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace vexa::rt {

std::optional<DialNetwork> parse_dial_network(std::string_view network) {
  if (network == "tcp") return DialNetwork::Tcp;
  if (network == "tcp4") return DialNetwork::Tcp4;
  if (network == "tcp6") return DialNetwork::Tcp6;
  return std::nullopt;
}

std::optional<HostPort> injectable_host(std::string_view address) {
  const auto split = base::split_host_port(address, base::HostPortForm::LastColon);
  if (!split) return std::nullopt;
  const auto port = parse_port(split->port);
  if (!port || base::IpAddr::parse(split->host)) return std::nullopt;
  return HostPort{split->host, *port};
}

std::vector<base::SocketAddr> order_candidates(std::vector<base::SocketAddr> candidates, DialNetwork network,
                                               constant::DnsPrefer preference) {
  using constant::DnsPrefer;
  auto keep_only = [&](bool v6) {
    std::erase_if(candidates, [v6](const base::SocketAddr& a) { return a.ip.is_v6() != v6; });
  };
  auto put_first = [&](bool v6) {
    // Must be stable to keep the lookup's order within each family: with IPv4 first, v6 A, v4 B,
    // v6 C, v4 D becomes B, D, A, C.
    std::stable_partition(candidates.begin(), candidates.end(),
                          [v6](const base::SocketAddr& a) { return a.ip.is_v6() == v6; });
  };
  switch (network) {
    // An explicit family overrides the preference. Filtering can leave the list empty, which the
    // caller has to handle; the two prefer cases below only reorder and drop nothing.
    case DialNetwork::Tcp4: keep_only(false); break;
    case DialNetwork::Tcp6: keep_only(true); break;
    case DialNetwork::Tcp:
      switch (preference) {
        case DnsPrefer::Dual: break;
        case DnsPrefer::Ipv4: keep_only(false); break;
        case DnsPrefer::Ipv6: keep_only(true); break;
        case DnsPrefer::Ipv4Prefer: put_first(false); break;
        case DnsPrefer::Ipv6Prefer: put_first(true); break;
      }
      break;
  }
  return candidates;
}

}  // namespace vexa::rt

#include "rt/dial_plan.hpp"

#include <algorithm>

namespace vexa::rt {

std::optional<DialNetwork> parse_dial_network(std::string_view network) {
  if (network == "tcp") return DialNetwork::Tcp;
  if (network == "tcp4") return DialNetwork::Tcp4;
  if (network == "tcp6") return DialNetwork::Tcp6;
  return std::nullopt;
}

std::optional<HostPort> split_host_port(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_port(address.substr(colon + 1));
  if (!port) return std::nullopt;
  return HostPort{address.substr(0, colon), *port};
}

std::string_view strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::optional<HostPort> injectable_host(std::string_view address) {
  auto hp = split_host_port(address);
  if (!hp) return std::nullopt;
  hp->host = strip_brackets(hp->host);
  if (base::IpAddr::parse(hp->host)) return std::nullopt;
  return hp;
}

std::vector<base::SocketAddr> order_candidates(std::vector<base::SocketAddr> candidates, DialNetwork network,
                                               constant::DnsPrefer preference) {
  using constant::DnsPrefer;
  auto keep_only = [&](bool v6) {
    std::erase_if(candidates, [v6](const base::SocketAddr& a) { return a.ip.is_v6() != v6; });
  };
  auto put_first = [&](bool v6) {
    std::stable_partition(candidates.begin(), candidates.end(),
                          [v6](const base::SocketAddr& a) { return a.ip.is_v6() == v6; });
  };
  switch (network) {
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

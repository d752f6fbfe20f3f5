// The dialer of one upstream nameserver: its connections go out directly,
// through one named outbound, or through the outbound the tunnel's rules
// choose for the upstream ("RULES"). Nothing is cached: the proxy table and
// the rules are asked again on every connection, so a configuration apply
// changes later dials without rebuilding any dialer. These connections do
// not pass the tunnel's connection handler and are not tracked.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "dns/tunnel_resolver.hpp"
#include "group/proxy.hpp"
#include "rt/dialer.hpp"

namespace vexa::tunnel {

inline constexpr std::string_view kRulesProxyName = "RULES";

class DnsDialer final : public rt::Dialer {
 public:
  // `proxy_name`: empty for direct, "RULES" (exactly) for the rules, else an
  // outbound's name. `direct` dials when no outbound is chosen; `preset`,
  // when given, is used for every connection.
  DnsDialer(std::string proxy_name, dns::TunnelDnsResolverPtr resolver, rt::DialerPtr direct,
            group::ProxyPtr preset = nullptr);

  io::Task<rt::DialResult<io::StreamConnPtr>> dial_context(std::string network, std::string address) override;
  io::Task<rt::DialResult<net::NetPacketConnPtr>> listen_packet(std::string network, std::string address,
                                                                std::optional<base::SocketAddr> hint) override;

  const std::string& proxy_name() const { return proxy_name_; }

 private:
  std::string proxy_name_;
  dns::TunnelDnsResolverPtr resolver_;
  rt::DialerPtr direct_;
  group::ProxyPtr preset_;
};

// Makes the dialer of each nameserver of one resolver build.
class DnsDialerFactory {
 public:
  DnsDialerFactory(dns::TunnelDnsResolverPtr resolver, rt::DialerPtr direct)
      : resolver_(std::move(resolver)), direct_(std::move(direct)) {}
  rt::DialerPtr operator()(std::string proxy_name) const {
    return std::make_shared<DnsDialer>(std::move(proxy_name), resolver_, direct_);
  }

 private:
  dns::TunnelDnsResolverPtr resolver_;
  rt::DialerPtr direct_;
};

}  // namespace vexa::tunnel

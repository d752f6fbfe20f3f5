// The apply steps that turn the checked `dns` section into running DNS
// objects: a nameserver client per entry (each with its dialer and its
// client-subnet and type-filter wrappers), one resolver per nameserver
// group, the address resolvers the dialer, the tunnel and the outbounds
// use, and the publishing of all of them with the DNS server.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "config/raw_config.hpp"
#include "outbound/dns/dns_outbound.hpp"
#include "dns/dns_config.hpp"
#include "dns/enhancer.hpp"
#include "dns/resolver.hpp"
#include "dns/server.hpp"
#include "io/slots.hpp"
#include "rt/dialer.hpp"
#include "rt/runtime_services.hpp"
#include "tls/connector.hpp"

namespace vexa::hub {

// What a nameserver entry's client is built with.
struct NameserverBuildContext {
  // The dialer of an entry's detour (empty: direct, "RULES", or an
  // outbound's name).
  std::function<rt::DialerPtr(const std::string& detour)> dialer_for;
  std::shared_ptr<const dns::UnixClock> clock;
  // DoT and DoH.
  tls::TlsStreamConnectorPtr tls{};
};

// One client per usable entry, wrapped as the entry's parameters ask;
// entries whose transport is not built here are left out with a warning.
std::vector<dns::DnsClientPtr> build_nameserver_clients(const std::vector<dns::NameserverSpec>& specs,
                                                        const NameserverBuildContext& context);

struct DnsResolvers {
  bool enabled = false;
  dns::ResolverPtr resolver;  // the main group's
  std::shared_ptr<io::IpResolver> main_ip_resolver;
  // The proxy-server and direct groups' resolvers, or the main one when
  // the section has no such group.
  std::shared_ptr<io::IpResolver> proxy_server_ip_resolver;
  std::shared_ptr<io::IpResolver> direct_ip_resolver;
};

DnsResolvers build_dns_resolvers(const dns::DnsConfig& config, const rt::RuntimeServices& services);

// The address resolver handed to the tunnel's engine: asks whichever
// resolver is published at the moment of each lookup (the system's when
// DNS is off), so an engine kept across applies follows the new
// configuration's DNS.
class PublishedIpResolver final : public io::IpResolver {
 public:
  io::Task<std::optional<base::IpAddr>> lookup_ip(std::string host) override;
};

// The relay of `type: dns` outbounds: answers through the handler chain
// published last. One object for the life of the process.
outbound::dns::DnsRelayPtr handler_dns_relay(const io::RuntimePtr& runtime);

// The publish half of the DNS objects: with DNS on, the enhancer, the
// current resolver, the two address resolvers, the handler chain and the
// server on `listen` (kept when the listen text did not change); with DNS
// off, the server stopped and every slot emptied.
void publish_dns(const DnsResolvers& resolvers, std::shared_ptr<dns::DnsEnhancer> enhancer,
                 const config::RawDNS& section, const rt::RuntimeServices& services);

// The process stop's DNS steps: the fake-IP pools hand their allocator
// state to their stores, then the server lets its ports go.
void shut_down_dns();

}  // namespace vexa::hub

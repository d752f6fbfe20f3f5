/*
 * Builds the DNS clients and resolvers for a configuration, publishes them process-wide and starts
 * or stops the DNS server. build_dns_resolvers makes the default group first, because the main
 * group's dialers look names up through it, and publish_dns then fills the shared slots. Code that
 * outlives one apply, such as PublishedIpResolver and the DNS relay, reads those slots at each
 * call instead of holding a resolver. The handler slot is filled before the server is started with
 * the same handler.
 */
#include "hub/build_resolvers.hpp"

#include "base/published.hpp"
#include "base/socket_hook.hpp"
#include "dns/edns0_subnet.hpp"
#include "dns/filter.hpp"
#include "dns/rcode_client.hpp"
#include "dns/resolv_conf.hpp"
#include "dns/system_client.hpp"
#include "dns/tls_nameservers.hpp"
#include "dns/udp_tcp_client.hpp"
#include "dns/handler.hpp"
#include "log/log.hpp"
#include "net/listener.hpp"
#include "net/udp_group.hpp"
#include "rt/worker_loops.hpp"
#include "tunnel/dns_dialer.hpp"

namespace vexa::hub {
namespace {

using log::LogLevel;

// Returns the bare client for one entry, before any wrapper, or null when the entry cannot be
// used. The caller skips a null, so one bad entry does not stop the rest of its group.
dns::DnsClientPtr base_client(const dns::NameserverSpec& spec, const NameserverBuildContext& context) {
  using dns::NameserverScheme;
  switch (spec.scheme) {
    case NameserverScheme::Udp:
    case NameserverScheme::Tcp:
      // UDP and TCP share one client class; the last argument is true only for the TCP scheme.
      return std::make_shared<dns::UdpTcpClient>(spec.host, spec.port, context.dialer_for(spec.detour),
                                                 spec.scheme == NameserverScheme::Tcp);
    case NameserverScheme::System:
      return std::make_shared<dns::SystemClient>(context.dialer_for(spec.detour), context.clock,
                                                 [] { return dns::read_resolv_conf_nameservers(); });
    // No dialer is asked for here, unlike in the other cases. `create` can refuse the name, and
    // the entry is then logged and left out.
    case NameserverScheme::Rcode: {
      auto client = dns::RcodeClient::create(spec.rcode_name);
      if (!client) {
        log::emit_log(LogLevel::Warning,
                      "[exec-iii] DNS nameserver '" + spec.entry + "' rcode skipped: " + client.error());
        return nullptr;
      }
      return *client;
    }
    case NameserverScheme::Tls:
      return dns::make_dot_client(spec.host, spec.port, context.dialer_for(spec.detour), context.tls, spec.params);
    case NameserverScheme::Https:
      // Null (logged there) for an entry that needs QUIC.
      return dns::make_doh_client(spec.entry, spec.url, context.dialer_for(spec.detour), context.tls, spec.params);
  }
  // Every case above returns, so this is reached only with a scheme value that has no case; it is
  // skipped like any other unusable entry.
  return nullptr;
}

dns::ResolverPtr build_group(const dns::NameserverGroupConfig& group, const NameserverBuildContext& context,
                             const rt::RuntimeServices& services) {
  dns::ResolverConfig config;
  // duration_cast drops any fraction of a millisecond, so a timeout below one millisecond would
  // become 0.
  config.ipv6_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(group.timeout);
  config.main = build_nameserver_clients(group.main, context);
  config.fallback = build_nameserver_clients(group.fallback, context);
  config.fallback_domain_filters = group.fallback_domain_filters;
  config.fallback_ip_filters = group.fallback_ip_filters;
  config.policy.matchers = group.policy.matchers;
  // One client list is added per policy group, in the same order and even when all its entries
  // were skipped, so positions in `config.policy.groups` match those in `group.policy.groups`.
  for (const auto& specs : group.policy.groups)
    config.policy.groups.push_back(build_nameserver_clients(specs, context));
  config.cache_size = group.cache_size;
  return dns::Resolver::create(std::move(config), services.runtime, services.clock);
}

std::shared_ptr<io::IpResolver> ip_resolver_over(dns::ResolverPtr resolver, const rt::RuntimeServices& services) {
  return std::make_shared<dns::ResolverIpResolver>(std::move(resolver), services.rand);
}

}  // namespace

std::vector<dns::DnsClientPtr> build_nameserver_clients(const std::vector<dns::NameserverSpec>& specs,
                                                        const NameserverBuildContext& context) {
  std::vector<dns::DnsClientPtr> clients;
  // The result keeps the order of `specs` but can be shorter, or empty, since unusable entries
  // leave no gap. Positions in it therefore do not match positions in `specs`.
  for (const auto& spec : specs) {
    auto client = base_client(spec, context);
    if (!client) continue;
    // The client-subnet step is applied first and the filters last, so the filters see the client
    // that step returned. Swapping the two calls would change which one is outermost.
    client = dns::parse_ecs_params(std::move(client), spec.params);
    clients.push_back(dns::parse_nameserver_filters(std::move(client), spec.params));
  }
  return clients;
}

DnsResolvers build_dns_resolvers(const dns::DnsConfig& config, const rt::RuntimeServices& services) {
  // The returned object has `enabled` false and null pointers, which publish_dns takes as the
  // order to stop the server and empty the slots.
  if (!config.enable) return {};
  // Nameservers must never be looked up through the resolver they belong
  // to: the plain dialer asks the system for names.
  rt::DialerPtr plain =
      std::make_shared<rt::RuntimeDialer>(services.runtime, rt::RuntimeDialerOptions{.system_lookup_only = true});
  // The lambda ignores the detour: nameservers of the default, proxy-server and direct groups are
  // all reached through `plain`. Only the main group, built further down, honours a detour.
  const NameserverBuildContext direct{[plain](const std::string&) { return plain; }, services.clock,
                                      services.tls_connector};

  DnsResolvers out;
  out.enabled = true;
  auto default_resolver = build_group(config.default_group, direct, services);
  auto default_ip = ip_resolver_over(default_resolver, services);
  std::shared_ptr<io::IpResolver> proxy_server_ip;
  if (config.proxy_server_group)
    proxy_server_ip = ip_resolver_over(build_group(*config.proxy_server_group, direct, services), services);
  std::shared_ptr<io::IpResolver> direct_ip;
  if (config.direct_group) direct_ip = ip_resolver_over(build_group(*config.direct_group, direct, services), services);

  // Needs `default_ip`, so the default group has to be built before this point. The factory is
  // copied into the lambda below, and the context does not depend on this local.
  const tunnel::DnsDialerFactory dialers(default_ip, plain);
  const NameserverBuildContext main{[dialers](const std::string& detour) { return dialers(detour); }, services.clock,
                                    services.tls_connector};
  out.resolver = build_group(config.main_group, main, services);
  out.main_ip_resolver = ip_resolver_over(out.resolver, services);
  // The fallback needs `main_ip_resolver` set first. Without a proxy-server or direct group, both
  // fields share the main group's resolver object instead of getting one of their own.
  out.proxy_server_ip_resolver = proxy_server_ip ? proxy_server_ip : out.main_ip_resolver;
  out.direct_ip_resolver = direct_ip ? direct_ip : out.main_ip_resolver;
  return out;
}

io::Task<std::optional<base::IpAddr>> PublishedIpResolver::lookup_ip(std::string host) {
  // Read afresh for each lookup and kept in a local across the await, so a lookup finishes on the
  // resolver it began with. A null slot gives no address instead of an error.
  auto resolver = io::default_ip_resolver();
  if (!resolver) co_return std::nullopt;
  co_return co_await resolver->lookup_ip(std::move(host));
}

namespace {

base::Published<const dns::DnsHandler>& handler_slot() {
  // Allocated once and never freed, so the slot can still be used while other static objects are
  // being destroyed at exit.
  static auto* slot = new base::Published<const dns::DnsHandler>;
  return *slot;
}
dns::DnsHandlerPtr published_handler() { return handler_slot().get(); }
void publish_handler(dns::DnsHandlerPtr handler) { handler_slot().publish(std::move(handler)); }

// The handler is fetched per query: the next query sees a newly published one, while a query under
// way stays with the one it took. With an empty slot the query fails at once.
io::Task<dns::DnsResult<dns::Message>> serve_published(dns::Message query) {
  auto handler = published_handler();
  if (!handler) co_return dns::fail_with(base::BaseError::message("dns: no handler published"));
  co_return co_await handler->handle(std::move(query));
}

}  // namespace

outbound::dns::DnsRelayPtr handler_dns_relay(const io::RuntimePtr& runtime) {
  // The static is set up on the first call, so only that call's `runtime` is used and later calls
  // get the same relay whatever they pass. It still follows new configurations, because
  // serve_published reads the slot each time.
  static const outbound::dns::DnsRelayPtr relay =
      std::make_shared<outbound::dns::HandlerDnsRelay>(serve_published, runtime);
  return relay;
}

void publish_dns(const DnsResolvers& resolvers, std::shared_ptr<dns::DnsEnhancer> enhancer,
                 const config::RawDNS& section, const rt::RuntimeServices& services) {
  if (!resolvers.enabled) {
    log::emit_log_str(LogLevel::Info,
                      "[exec-iii] DNS disabled (NoopIpResolver + NoopDnsEnhancer): IP-rule / UDP-resolve / fake-ip "
                      "degraded ([L-EXEC-III-DNS-RESOLVER-NOOP])");
    // The server is stopped before the slots it depends on are emptied.
    dns::stop_dns_server();
    publish_handler(nullptr);
    dns::install_dns_enhancer(nullptr);
    dns::set_current_dns_resolver(nullptr);
    io::set_default_ip_resolver(nullptr);
    io::set_secondary_ip_resolver(nullptr);
    return;
  }
  log::emit_log_str(LogLevel::Info,
                    "[exec-iii] DNS resolver + enhancer wired (udp/tcp/tls/https/quic nameservers; fake-ip/redir-host "
                    "reverse-lookup; fake-ip filters/hosts/policy active)");
  dns::install_dns_enhancer(enhancer);
  dns::set_current_dns_resolver(resolvers.resolver);
  io::set_default_ip_resolver(resolvers.proxy_server_ip_resolver);
  io::set_secondary_ip_resolver(resolvers.direct_ip_resolver);
  // The enhancer and resolver slots are already set at this point; without both objects there is
  // no handler to build, and the published handler and the server are left as they are.
  if (!resolvers.resolver || !enhancer) return;
  auto handler = dns::build_dns_handler(resolvers.resolver, enhancer, section.ipv6);
  publish_handler(handler);
  const auto ex = services.listen_executor;
  auto loops = rt::worker_loops(services.runtime);
  // Guarantees at least one loop, so the binders have somewhere to run and the socket count below
  // is never 0.
  if (loops.empty()) loops.push_back(ex);
  // A socket per worker, and as many again for the IPv6 companion.
  const std::size_t udp_sockets = loops.size() * (section.listen_ipv6 ? 2 : 1);
  // The members are filled by position, and the two UDP binders have the same type, so swapping
  // them would still compile. The budget is worked out from the process's descriptor budget and
  // the socket count above.
  const dns::DnsServices server{std::make_shared<net::ReusePortUdpBinder>(loops, false),
                                std::make_shared<net::DefaultTcpListenFactory>(ex),
                                services.runtime,
                                std::make_shared<net::ReusePortUdpBinder>(loops, true),
                                std::make_shared<net::Ipv6OnlyTcpBinder>(ex),
                                std::make_shared<dns::QueryBudget>(
                                    dns::queries_in_flight_limit(base::socket_hook::descriptor_budget(), udp_sockets))};
  dns::start_dns_server(section.listen, std::move(handler), server, section.listen_ipv6);
}

void shut_down_dns() {
  // The published slots are not emptied here, unlike in publish_dns with DNS off.
  dns::store_fake_ip_state();
  dns::stop_dns_server();
}

}  // namespace vexa::hub

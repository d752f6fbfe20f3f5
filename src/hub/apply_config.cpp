#include "hub/apply_config.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "cachefile/cache_store.hpp"
#include "hub/apply_ca_roots.hpp"
#include "hub/apply_routing.hpp"
#include "mux/muxcool/session.hpp"
#include "mux/singmux/session.hpp"
#include "outbound/dns/dns_outbound.hpp"
#include "hub/build_dns.hpp"
#include "hub/build_resolvers.hpp"
#include "hub/fake_ip_cache_store.hpp"
#include "hub/reload_guard.hpp"
#include "hub/apply_listeners.hpp"
#include "hub/apply_tun.hpp"
#include "hub/running_settings.hpp"
#include "inbound/http_forward.hpp"
#include "base/ipv6_probe.hpp"
#include "log/log.hpp"
#include "net/listener.hpp"
#include "statistic/tracker.hpp"

namespace vexa::hub {

std::vector<std::string> legacy_port_warnings(const config::RawConfig& raw) {
  std::vector<std::string> lines;
  const std::pair<const char*, std::int64_t> ports[] = {{"redir-port", raw.redir_port},
                                                        {"tproxy-port", raw.tproxy_port}};
  for (const auto& [key, value] : ports) {
    if (value == 0) continue;
    lines.push_back("legacy top-level `" + std::string(key) + ": " + std::to_string(value) +
                    "` parsed but redir/tproxy inbound is platform-blocked (no syscall leaf; "
                    "[L-M6-REDIR-TPROXY-SYSCALL-DEFERRED] / [L-IIIG-LEGACY-PORTS])");
  }
  return lines;
}

std::optional<std::string_view> sniffing_deprecation_warning(const config::RawSniffer& sniffer) {
  if (!sniffer.sniff.empty() || sniffer.sniffing.empty() || !sniffer.enable) return std::nullopt;
  return "Deprecated: Use Sniff instead";
}

namespace {

base::Result<std::shared_ptr<dns::FakeIpPool>> new_cached_fake_ip_pool(const routing::IpPrefix& range) {
  // A reload over the running pool's range keeps that pool: the table's
  // mappings and offset are its own, and a reload refused later has then
  // written nothing to the cache file.
  if (auto running = dns::installed_fake_ip_pool(range, dns::FakeIpStoreType::CacheFile)) return running;
  return dns::FakeIpPool::with_persistent_store(
      range, std::make_unique<FakeIpCacheStore>(cachefile::default_cache_store(), !range.address.is_v4()));
}

// `roots_before`: the CA store installed before, once the steps have
// replaced it, for the rollback.
io::Task<base::Result<>> apply_config_steps(const config::RawConfig& raw, const rt::RuntimeServices& services,
                                            std::optional<tls::verify::RootCertStorePtr>& roots_before) {
  using log::LogLevel;
  for (auto& line : config::deprecation_warnings(raw)) log::emit_log(LogLevel::Warning, std::move(line));
  if (services.ca_roots) {
    roots_before = co_await apply_ca_roots(raw.tls.custom_certifactes, *services.ca_roots, *services.runtime);
  }
  // cache.db is read here, on the blocking pool: its first use would
  // otherwise read it on a worker or under the fake-IP pool's lock.
  std::move_only_function<void()> load_cache = [] { (void)cachefile::CacheFile::instance(); };
  co_await services.runtime->spawn_blocking(std::move(load_cache));
  cachefile::set_store_selected_enabled(raw.profile.store_selected);
  auto routing = build_routing(raw, services);
  if (!routing) co_return std::unexpected(std::move(routing.error()));
  auto dns_config = build_dns_config(raw);
  if (!dns_config) co_return std::unexpected(std::move(dns_config.error()));
  auto resolvers = std::make_shared<DnsResolvers>(build_dns_resolvers(*dns_config, services));
  record_apply_phase("dns_ip_resolver_built");
  // With `store-fake-ip` the pools keep their mappings in cache.db, so an
  // address handed out before a restart still means the same name.
  const FakeIpPoolFactory new_pool = raw.profile.store_fake_ip ? FakeIpPoolFactory(new_cached_fake_ip_pool)
                                                               : FakeIpPoolFactory(new_memory_fake_ip_pool);
  auto enhancer = build_dns_enhancer(raw, routing->rule_providers, new_pool);
  if (!enhancer) co_return std::unexpected(std::move(enhancer.error()));
  // Addresses handed out under the running configuration stay valid.
  if (enhancer->mapping) dns::copy_fake_ip_mappings(*enhancer->mapping);
  auto hosts = build_hosts(raw.hosts);
  if (!hosts) co_return std::unexpected(std::move(hosts.error()));
  // Checked whether or not the TUN is enabled, before anything is published.
  auto tun_plan = plan_tun(raw.tun, raw.ipv6 && base::system_ipv6_available());
  if (!tun_plan) co_return std::unexpected(std::move(tun_plan.error()));
  routing->dns_enhancer = enhancer->enhancer;
  routing->ip_resolver = std::make_shared<PublishedIpResolver>();
  routing->publish_dns = [&raw, &services, resolvers, mapping = enhancer->mapping, table = std::move(*hosts)] {
    dns::set_global_hosts(table);
    dns::set_ipv6_disabled(!raw.ipv6);
    dns::apply_system_hosts(services.runtime, raw.use_system_hosts);
    publish_dns(*resolvers, mapping, raw.dns, services);
    record_apply_phase("dns_server_ready");
  };
  if (auto line = sniffing_deprecation_warning(raw.sniffer)) log::emit_log_str(LogLevel::Warning, *line);
  for (auto& line : legacy_port_warnings(raw)) log::emit_log(LogLevel::Warning, std::move(line));
  if (auto r = apply_inbound_settings(raw); !r) co_return r;
  co_await publish_routing(std::move(*routing), raw, services);
  apply_running_settings(raw);
  // The engine stays across applies (a later one hands over its matcher), so
  // listeners kept from the last apply already follow the new rules.
  inbound::ListenDeps deps{std::make_shared<net::DefaultTcpListenFactory>(services.listen_executor),
                           std::make_shared<net::DefaultUdpListenFactory>(services.listen_executor),
                           services.runtime,
                           inbound::make_http_forwarder(),
                           inbound::kHandshakeTimeout,
                           services.head_bytes};
  if (services.dial_guard) deps.own_listeners = services.dial_guard->listeners();
  deps.server_tls = std::make_shared<tls::stream::ServerTlsFactory>(tls::keys::aws_lc_provider());
  deps.singmux =
      std::make_shared<mux::singmux::SingMuxServerFactory>(services.runtime, std::make_shared<rt::SystemRand>());
  deps.muxcool = std::make_shared<mux::muxcool::MuxCoolServerFactory>();
  if (auto r = apply_listeners(raw, tunnel::current_engine(), deps); !r) co_return r;
  statistic::start_traffic_ticker(services.runtime);
  // A TUN that cannot start leaves the rest of the new configuration
  // running; the error still fails the apply (and the start-up).
  if (auto line = self_capture_warning(raw.tun)) log::emit_log(LogLevel::Warning, std::move(*line));
  // Named first: GCC 12 mishandles temporaries of a conditional inside a
  // co_await's arguments.
  dns::ResolverPtr tun_resolver;
  if (resolvers->enabled) tun_resolver = resolvers->resolver;
  outbound::dns::DnsRelayPtr tun_relay;
  if (raw.dns.enable) tun_relay = outbound::dns::global_dns_relay();
  std::shared_ptr<tunnel::TunnelHandler> tun_handler = tunnel::current_engine();
  auto tun =
      co_await apply_tun(*tun_plan, services, std::move(tun_handler), std::move(tun_resolver), std::move(tun_relay));
  tun_repair_context().with([&](TunRepairState& s) {
    if (s.shutting_down) return;
    if (tun) s.context = std::move(*tun);
  });
  if (!tun) co_return base::fail(base::message(tun.error()->message()));
  co_return base::Result<>{};
}

}  // namespace

io::Task<base::Result<>> apply_config(const config::RawConfig& raw, const rt::RuntimeServices& services) {
  // `type: dns` outbounds are built over the relay slot; a failed apply
  // leaves it as the running configuration had it.
  auto relay_before = outbound::dns::global_dns_relay();
  outbound::dns::set_global_dns_relay(raw.dns.enable ? handler_dns_relay(services.runtime) : nullptr);
  std::optional<tls::verify::RootCertStorePtr> roots_before;
  auto result = co_await apply_config_steps(raw, services, roots_before);
  if (!result) {
    outbound::dns::set_global_dns_relay(std::move(relay_before));
    if (roots_before) services.ca_roots->set(std::move(*roots_before));
  }
  co_return result;
}

void return_free_heap() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace vexa::hub

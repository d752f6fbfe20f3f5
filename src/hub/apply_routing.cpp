/*
 * Turns a parsed document into routing tables and then makes them live, in two separate steps.
 * build_routing fills a RoutingBuild in dependency order: built-in outbounds, proxies, proxy
 * providers, groups, rule providers, rules and sniffer settings, each later step checking names
 * against the earlier ones, and it returns at the first failure. publish_routing has no error
 * result, so whatever must refuse a document belongs in the build. It suspends the tunnel, swaps
 * the registry, installs the engine and the global switches, loads the providers and only then
 * sets the tunnel running.
 */
#include "hub/apply_routing.hpp"

#include "outbound/builtin.hpp"
#include "group/proxy.hpp"
#include "dns/enhancer.hpp"
#include "group/provider.hpp"
#include "hub/build_groups.hpp"
#include "hub/build_proxy_providers.hpp"
#include "hub/parse_proxy.hpp"
#include "hub/build_sniffer.hpp"
#include "hub/reload_guard.hpp"
#include "hub/selections.hpp"
#include "io/slots.hpp"
#include "log/log.hpp"
#include "rt/dialer.hpp"
#include "geodata/settings.hpp"
#include "hub/geo_source.hpp"
#include "rules/geo.hpp"
#include "sniffer/sniffer.hpp"
#include "tunnel/dns_resolver.hpp"
#include "tunnel/engine.hpp"
#include "tunnel/matcher.hpp"

namespace vexa::hub {

namespace {

// Runs before the document's proxies are added, so these names stand first in proxy_order and are
// already taken when add_proxies looks for duplicates.
void add_builtins(RoutingBuild& build, const rt::RuntimeServices& services) {
  auto dialer = std::make_shared<rt::RuntimeDialer>(services.runtime, rt::RuntimeDialerOptions{});
  const outbound::OutboundAdapterPtr builtins[] = {
      outbound::builtin_direct(dialer, services.runtime, services.dial_guard),
      outbound::builtin_reject(dialer, services.runtime),
      outbound::builtin_reject_drop(dialer, services.runtime),
      outbound::builtin_compatible(dialer, services.runtime, services.dial_guard),
  };
  for (const auto& outbound : builtins) {
    std::string name(outbound->name());
    // The order list gets its copy first, because the next statement moves the name into the map
    // key.
    build.proxy_order.push_back(name);
    build.proxies[std::move(name)] = std::make_shared<group::ProxyWrapper>(outbound, services.clock, services.runtime,
                                                                           false, services.tls_connector);
  }
}

base::Result<void> add_proxies(RoutingBuild& build, const config::RawConfig& raw, const rt::RuntimeServices& services) {
  const ParseProxyOptions options = parse_options_of(raw);
  // Made once for the whole loop, so that the proxies of one build share the same derivation memo
  // and dialer share instead of each getting its own.
  const OutboundDeps deps{
      .runtime = services.runtime,
      .rand = services.rand,
      .clock = services.clock,
      .dial_guard = services.dial_guard,
      .derivations = std::make_shared<outbound::options::DerivationMemo>(),
      .dialers = std::make_shared<rt::DialerShare>(),
      .ca_roots = services.ca_roots,
  };
  for (std::size_t i = 0; i < raw.proxies.size(); ++i) {
    auto outbound = parse_proxy(raw.proxies[i], options, deps);
    // A proxy that fails to parse is reported by its zero-based position, since it may have no
    // usable name: the second entry fails as "proxy 1: ...".
    if (!outbound) {
      return base::fail(base::BaseError::message("proxy " + std::to_string(i) + ": " + outbound.error().message()));
    }
    std::string name = (*outbound)->name();
    // Compares with everything registered so far, built-ins included. Without the check, the map
    // assignment below would replace the earlier outbound while proxy_order listed the name twice.
    if (build.proxies.contains(name))
      return base::fail(base::BaseError::message("proxy " + name + " is the duplicate name"));
    build.proxy_order.push_back(name);
    build.proxies[std::move(name)] = std::make_shared<group::ProxyWrapper>(*outbound, services.clock, services.runtime,
                                                                           raw.unified_delay, services.tls_connector);
  }
  return {};
}

}  // namespace

base::Result<RoutingBuild> build_routing(const config::RawConfig& raw, const rt::RuntimeServices& services) {
  ensure_geo_source();
  RoutingBuild build;
  add_builtins(build, services);
  // Marks where the built-ins end in proxy_order. With 4 built-ins and 3 proxies the list holds 7
  // names, and the slice taken from index 4 below yields just the 3 from the document.
  const std::size_t builtin_count = build.proxy_order.size();
  if (auto added = add_proxies(build, raw, services); !added) return std::unexpected(std::move(added.error()));
  {
    const ParseProxyOptions options = parse_options_of(raw);
    std::vector<std::string> provider_names;
    auto providers = add_proxy_providers(
        raw.proxy_providers, ProviderBuildInputs{services, options, constant::Path::global(), raw.unified_delay},
        build.providers, provider_names);
    if (!providers) return std::unexpected(std::move(providers.error()));
    // The entries of `proxies:` follow the built-ins in the order list.
    std::vector<std::string> proxy_names(build.proxy_order.begin() + static_cast<std::ptrdiff_t>(builtin_count),
                                         build.proxy_order.end());
    // Needs the proxies and providers in place, as it is handed both tables with their name lists.
    // The result is looked at for its error only.
    auto groups = build_proxy_groups(
        raw, GroupTables{build.proxies, build.providers, build.proxy_order, proxy_names, provider_names}, services);
    if (!groups) return std::unexpected(std::move(groups.error()));
  }
  record_apply_phase("proxies_parsed");
  NameSet providers;
  for (const auto& [name, entry] : raw.rule_providers) {
    auto provider = build_rule_provider(name, entry, constant::Path::global(), services.runtime);
    if (!provider) return std::unexpected(std::move(provider.error()));
    build.rule_providers.push_back(std::move(*provider));
    // The names are gathered beside the providers because build_rule_lists takes a set of known
    // rule providers to work with.
    providers.insert(name);
  }
  record_apply_phase("rule_providers_parsed");
  NameSet proxies;
  // Collected after the group step, which is handed build.proxies, so the set shows the table as
  // that step leaves it.
  for (const auto& [name, proxy] : build.proxies) proxies.insert(name);
  auto rules = build_rule_lists(raw, proxies, providers);
  if (!rules) return std::unexpected(std::move(rules.error()));
  build.rules = std::move(*rules);
  record_apply_phase("rules_parsed");
  auto sniffer = build_sniffer_settings(raw.sniffer);
  if (!sniffer) return std::unexpected(std::move(sniffer.error()));
  build.sniffer = std::move(*sniffer);
  // A missing mode, or one that does not parse, is no error: build.mode keeps its default, Rule.
  if (raw.mode)
    if (auto mode = tunnel::parse_tunnel_mode(*raw.mode)) build.mode = *mode;
  return build;
}

// The build is taken by value and emptied piece by piece. The document and the services are
// references held across suspensions, so the caller must keep both alive until the task ends.
io::Task<void> publish_routing(RoutingBuild build, const config::RawConfig& raw, const rt::RuntimeServices& services) {
  using log::LogLevel;
  record_apply_phase("pre_apply_parse_done");
  tunnel::set_tunnel_status(tunnel::TunnelStatus::Suspend);
  // Before the groups carry traffic: they start on the member chosen last.
  restore_selections(build.proxies, cachefile::default_cache_store());
  // Must be read before update_proxies puts the new map in place; load_proxy_providers later
  // receives both the new and the replaced providers.
  const tunnel::ProviderMap replaced_providers = tunnel::providers_snapshot();
  // A copy, because the next statement moves build.providers away and the loading step near the
  // end still needs it.
  const tunnel::ProviderMap providers = build.providers;
  tunnel::update_proxies(std::move(build.proxies), std::move(build.providers), std::move(build.proxy_order));

  auto hosts = std::make_shared<const tunnel::HostsLookup>(services.rand);
  auto resolver = build.ip_resolver ? build.ip_resolver : io::default_ip_resolver();
  // The matcher gets the same resolver and hosts objects as the engine below, so both work from
  // one source.
  auto matcher = std::make_shared<tunnel::Matcher>(
      tunnel::MatcherOptions{std::move(build.rules.rules), build.rules.sub_rules, resolver, hosts, build.mode});
  // One dispatcher serves both the TCP and the UDP hook, so the two follow the same sniffer
  // settings.
  auto dispatcher = std::make_shared<sniffer::SnifferDispatcher>(std::move(build.sniffer), services.clock);
  auto engine = tunnel::Engine::create(tunnel::EngineOptions{
      matcher, build.dns_enhancer ? build.dns_enhancer : std::make_shared<dns::NoopDnsEnhancer>(), hosts,
      services.runtime, services.rand, services.clock, std::make_shared<sniffer::TcpSniffHook>(dispatcher), resolver,
      std::make_shared<sniffer::UdpSniffHook>(dispatcher, services.runtime)});
  tunnel::install_engine(std::move(engine));
  record_apply_phase("engine_installed");

  sniffer::set_sniffing_enabled(raw.sniffer.enable);
  log::emit_log_str(LogLevel::Info, raw.sniffer.enable ? "Sniffer is loaded and working" : "Sniffer is closed");
  tunnel::set_tunnel_mode(build.mode);
  // Goes through the current engine rather than the one created above, because an engine installed
  // by an earlier apply stays in place.
  if (auto current = tunnel::current_engine()) tunnel::set_matcher_mode(*current->matcher_slot(), build.mode);
  rules::set_geodata_mode(raw.geodata_mode);
  geodata::set_geodata_url(geodata::GeodataUrlSlot::GeoIpDat, raw.geox_url.geoip);
  geodata::set_geodata_url(geodata::GeodataUrlSlot::CountryMmdb, raw.geox_url.mmdb);
  geodata::set_geodata_url(geodata::GeodataUrlSlot::AsnMmdb, raw.geox_url.asn);
  geodata::set_geodata_url(geodata::GeodataUrlSlot::GeoSiteDat, raw.geox_url.geosite);
  geodata::set_geo_update_interval(raw.geo_update_interval);
  geodata::set_geo_auto_update(raw.geo_auto_update);
  if (build.publish_dns) build.publish_dns();

  // The status leaves Suspend before the provider loads are awaited, and reaches Running only when
  // both loads have returned.
  tunnel::set_tunnel_status(tunnel::TunnelStatus::Inner);
  co_await load_proxy_providers(providers, replaced_providers, services.runtime);
  record_apply_phase("proxy_providers_loaded");
  co_await install_rule_providers(std::move(build.rule_providers), services.runtime);
  record_apply_phase("rule_providers_loaded");
  tunnel::set_tunnel_status(tunnel::TunnelStatus::Running);
  // Connections that arrived during the publish wait for it; they go on now.
  if (auto current = tunnel::current_engine()) current->status_opened();
  record_apply_phase("apply_running");
}

}  // namespace vexa::hub

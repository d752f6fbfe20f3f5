/*
 * Turns the inbound part of a configuration into process-wide access settings and running
 * listeners. The two apply steps are called separately, settings first, and apply_config publishes
 * the routing between them. Each step does its parsing up front, so an error returns before that
 * step has changed a setting or a listener.
 */
#include "hub/apply_listeners.hpp"

#include "access/access.hpp"
#include "inbound/registry.hpp"
#include "inbound/tunnels.hpp"

namespace vexa::hub {

namespace {

base::Result<std::vector<access::IpPrefix>> prefixes(const std::vector<std::string>& texts, const char* key) {
  auto parsed = access::parse_prefix_list(texts);
  if (!parsed) return base::fail(base::BaseError::message(std::string("invalid ") + key + " CIDR " + parsed.error()));
  return std::move(*parsed);
}

}  // namespace

base::Result<std::vector<inbound::ListenerConfig>> plan_listeners(const config::RawConfig& raw) {
  auto set = inbound::build_listener_configs(raw.listeners);
  if (!set) return base::fail(base::BaseError::message(set.error()));
  inbound::add_legacy_listeners(
      *set, inbound::legacy_port_listeners(raw.port, raw.socks_port, raw.mixed_port, raw.allow_lan, raw.bind_address));
  return std::move(*set);
}

base::Result<> apply_inbound_settings(const config::RawConfig& raw) {
  const auto users = access::parse_auth_users(raw.authentication);
  // Only an absent list takes the defaults; one that is present but empty is used as it stands.
  auto allowed = raw.lan_allowed_ips ? prefixes(*raw.lan_allowed_ips, "lan-allowed-ips")
                                     : base::Result<std::vector<access::IpPrefix>>(access::default_lan_allowed_ips());
  if (!allowed) return base::fail(allowed.error());
  auto disallowed = prefixes(raw.lan_disallowed_ips, "lan-disallowed-ips");
  if (!disallowed) return base::fail(disallowed.error());
  auto skip = prefixes(raw.skip_auth_prefixes, "skip-auth-prefixes");
  if (!skip) return base::fail(skip.error());
  // The set is built just for its error and then dropped: a bad entry fails here, ahead of the
  // setters below, and apply_listeners builds the set again.
  if (auto set = inbound::build_listener_configs(raw.listeners); !set)
    return base::fail(base::BaseError::message(set.error()));
  // No error is returned from here on, so the settings are replaced together or not at all.
  access::global_authenticator_store()->set(access::new_authenticator(users));
  access::set_skip_auth_prefixes(std::move(*skip));
  access::set_lan_allowed_ips(std::move(*allowed));
  access::set_lan_disallowed_ips(std::move(*disallowed));
  access::set_bind_address(raw.bind_address);
  access::set_allow_lan(raw.allow_lan);
  return {};
}

base::Result<> apply_listeners(const config::RawConfig& raw, std::shared_ptr<tunnel::TunnelHandler> tunnel,
                               const inbound::ListenDeps& deps) {
  auto set = plan_listeners(raw);
  if (!set) return base::fail(set.error());
  inbound::start_listeners(std::move(*set), tunnel, deps);
  // The handler is moved only here, at its last use, because start_listeners needs it first.
  inbound::patch_tunnels(raw.tunnels, std::move(tunnel), deps);
  return {};
}

}  // namespace vexa::hub

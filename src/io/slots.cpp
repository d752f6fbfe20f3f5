/*
 * Keeps process-wide objects in function-local statics, each built on first use, so no
 * initialisation order between source files matters. Setters publish a whole new object into a
 * slot, and readers fetch the current one and work on that. Before anything is published, lookups
 * answer with null, false or an empty string.
 */
#include "io/slots.hpp"

#include <map>

#include "base/published.hpp"

namespace vexa::io {

namespace {

base::Published<IpResolver>& default_resolver_slot() {
  static base::Published<IpResolver> slot;
  return slot;
}

base::Published<IpResolver>& secondary_resolver_slot() {
  static base::Published<IpResolver> slot;
  return slot;
}

base::Published<DnsEnhancer>& enhancer_slot() {
  static base::Published<DnsEnhancer> slot;
  return slot;
}

using ProviderMap = std::map<std::string, std::shared_ptr<RuleProviderHandle>, std::less<>>;

// The map is const once published: a change means publishing another map, so readers can search
// theirs without a lock.
base::Published<const ProviderMap>& provider_slot() {
  static base::Published<const ProviderMap> slot;
  return slot;
}

base::Published<const std::string>& salt_slot() {
  static base::Published<const std::string> slot;
  return slot;
}

}  // namespace

std::shared_ptr<IpResolver> default_ip_resolver() { return default_resolver_slot().get(); }
void set_default_ip_resolver(std::shared_ptr<IpResolver> r) { default_resolver_slot().publish(std::move(r)); }
std::shared_ptr<IpResolver> secondary_ip_resolver() { return secondary_resolver_slot().get(); }
void set_secondary_ip_resolver(std::shared_ptr<IpResolver> r) { secondary_resolver_slot().publish(std::move(r)); }

void install_dns_enhancer(std::shared_ptr<DnsEnhancer> e) { enhancer_slot().publish(std::move(e)); }

bool is_fake_broadcast_ip(const base::IpAddr& ip) {
  // One snapshot answers the whole question, even if another is installed meanwhile.
  const auto e = enhancer_slot().get();
  return e != nullptr && e->is_fake_broadcast_ip(ip);
}

// Replaces the whole set, so names absent from the new list are no longer found. If a name occurs
// twice, the later handle wins.
void set_rule_providers(std::vector<std::pair<std::string, std::shared_ptr<RuleProviderHandle>>> providers) {
  auto map = std::make_shared<ProviderMap>();
  for (auto& [name, handle] : providers) (*map)[std::move(name)] = std::move(handle);
  provider_slot().publish(std::move(map));
}

// Null means no map yet, an unknown name or a name stored with a null handle. The map's
// std::less<> lets find take the string_view without building a string.
std::shared_ptr<RuleProviderHandle> rule_provider_by_name(std::string_view name) {
  const auto map = provider_slot().get();
  if (map == nullptr) return nullptr;
  auto it = map->find(name);
  return it == map->end() ? nullptr : it->second;
}

// Returns a copy, which a later set_vexa_salt does not affect.
std::string vexa_salt() {
  const auto salt = salt_slot().get();
  return salt ? *salt : std::string();
}

void set_vexa_salt(std::string salt) { salt_slot().publish(std::make_shared<const std::string>(std::move(salt))); }

}  // namespace vexa::io

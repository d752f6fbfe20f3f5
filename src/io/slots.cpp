#include "io/slots.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace vexa::io {

namespace {

// A process-wide handle replaced whole. Readers clone the handle under the
// lock and keep the object alive on their own after a replacement, so a
// writer never waits for them.
template <class T>
class Slot {
 public:
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(std::shared_ptr<T> v) {
    std::shared_ptr<T> old;
    {
      std::lock_guard lock(mutex_);
      old = std::exchange(value_, std::move(v));
    }
    // `old` is released here, outside the lock: its destructor may be slow
    // or touch other slots.
  }
  template <class F>
  auto with(F f) const {
    std::lock_guard lock(mutex_);
    return f(value_.get());
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

Slot<IpResolver>& default_resolver_slot() {
  static Slot<IpResolver> slot;
  return slot;
}

Slot<IpResolver>& secondary_resolver_slot() {
  static Slot<IpResolver> slot;
  return slot;
}

Slot<DnsEnhancer>& enhancer_slot() {
  static Slot<DnsEnhancer> slot;
  return slot;
}

using ProviderMap = std::map<std::string, std::shared_ptr<RuleProviderHandle>, std::less<>>;

Slot<const ProviderMap>& provider_slot() {
  static Slot<const ProviderMap> slot;
  return slot;
}

struct SaltSlot {
  std::shared_mutex mutex;
  std::string salt;
};

SaltSlot& salt_slot() {
  static SaltSlot slot;
  return slot;
}

}  // namespace

std::shared_ptr<IpResolver> default_ip_resolver() { return default_resolver_slot().get(); }
void set_default_ip_resolver(std::shared_ptr<IpResolver> r) { default_resolver_slot().set(std::move(r)); }
std::shared_ptr<IpResolver> secondary_ip_resolver() { return secondary_resolver_slot().get(); }
void set_secondary_ip_resolver(std::shared_ptr<IpResolver> r) { secondary_resolver_slot().set(std::move(r)); }

void install_dns_enhancer(std::shared_ptr<DnsEnhancer> e) { enhancer_slot().set(std::move(e)); }

bool is_fake_broadcast_ip(const base::IpAddr& ip) {
  // Asked under the lock so that the enhancer cannot be replaced mid-answer.
  return enhancer_slot().with([&](const DnsEnhancer* e) { return e != nullptr && e->is_fake_broadcast_ip(ip); });
}

void set_rule_providers(std::vector<std::pair<std::string, std::shared_ptr<RuleProviderHandle>>> providers) {
  auto map = std::make_shared<ProviderMap>();
  for (auto& [name, handle] : providers) (*map)[std::move(name)] = std::move(handle);
  provider_slot().set(std::move(map));
}

std::shared_ptr<RuleProviderHandle> rule_provider_by_name(std::string_view name) {
  return provider_slot().with([&](const ProviderMap* map) -> std::shared_ptr<RuleProviderHandle> {
    if (map == nullptr) return nullptr;
    auto it = map->find(name);
    return it == map->end() ? nullptr : it->second;
  });
}

std::string vexa_salt() {
  auto& s = salt_slot();
  std::shared_lock lock(s.mutex);
  return s.salt;
}

void set_vexa_salt(std::string salt) {
  auto& s = salt_slot();
  std::unique_lock lock(s.mutex);
  s.salt = std::move(salt);
}

}  // namespace vexa::io

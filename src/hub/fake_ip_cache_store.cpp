/*
 * Forwards each pool operation to the shared cache store, passing ipv6_ so that the two address
 * families stay apart. The two directions of a mapping are put by separate calls, while deletion
 * by address removes the pair.
 */
#include "hub/fake_ip_cache_store.hpp"

namespace vexa::hub {

std::optional<base::IpAddr> FakeIpCacheStore::get_by_host(std::string_view host) {
  return cache_->get_fakeip_by_host(ipv6_, host);
}

void FakeIpCacheStore::put_by_host(std::string_view host, const base::IpAddr& ip) {
  cache_->put_fakeip_by_host(ipv6_, host, ip);
}

std::optional<std::string> FakeIpCacheStore::get_by_ip(const base::IpAddr& ip) {
  return cache_->get_host_by_fakeip(ipv6_, ip);
}

void FakeIpCacheStore::put_by_ip(const base::IpAddr& ip, std::string host) {
  cache_->put_host_by_fakeip(ipv6_, ip, host);
}

void FakeIpCacheStore::del_by_ip(const base::IpAddr& ip) { cache_->delete_fakeip_pair(ipv6_, ip); }

bool FakeIpCacheStore::exist(const base::IpAddr& ip) { return cache_->get_host_by_fakeip(ipv6_, ip).has_value(); }

base::Result<void> FakeIpCacheStore::flush_fake_ip() {
  cache_->flush_fakeip(ipv6_);
  return {};
}

// The position is kept as an address under reserved host keys. Without cycle, only the offset key
// is written and an earlier cycle key is left as it is.
void FakeIpCacheStore::store_state(const base::IpAddr& offset, bool cycle) {
  cache_->put_fakeip_by_host(ipv6_, dns::kFakeIpOffsetKey, offset);
  if (cycle) cache_->put_fakeip_by_host(ipv6_, dns::kFakeIpCycleKey, offset);
  // No write of its own: it goes out with the mappings' deferred write (the
  // stop writes what is pending).
}

}  // namespace vexa::hub

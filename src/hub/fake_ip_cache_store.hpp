// A fake-IP pool's store in the cache file, so that the mappings handed to
// DNS clients and the pool's position survive a restart. The IPv4 pool and
// the IPv6 pool keep separate tables.
//
// Every operation touches memory only: writes reach the disk on the cache
// file's own thread, so a pool may call them with its lock held.
#pragma once

#include <memory>

#include "cachefile/cache_store.hpp"
#include "dns/fake_ip_store.hpp"

namespace vexa::hub {

class FakeIpCacheStore final : public dns::FakeIpStore {
 public:
  // `ipv6`: the pool's range is IPv6 (its table is fakeip6).
  FakeIpCacheStore(cachefile::CacheStorePtr cache, bool ipv6) : cache_(std::move(cache)), ipv6_(ipv6) {}

  dns::FakeIpStoreType type_tag() const override { return dns::FakeIpStoreType::CacheFile; }
  std::optional<base::IpAddr> get_by_host(std::string_view host) override;
  void put_by_host(std::string_view host, const base::IpAddr& ip) override;
  std::optional<std::string> get_by_ip(const base::IpAddr& ip) override;
  void put_by_ip(const base::IpAddr& ip, std::string host) override;
  void del_by_ip(const base::IpAddr& ip) override;
  bool exist(const base::IpAddr& ip) override;
  // The mappings are in the file already: nothing to carry.
  void copy_to(dns::FakeIpStore& other) override {}
  base::Result<void> flush_fake_ip() override;
  void store_state(const base::IpAddr& offset, bool cycle) override;
  const void* as_object() const override { return this; }
  void* as_object_mut() override { return this; }

 private:
  cachefile::CacheStorePtr cache_;
  bool ipv6_;
};

}  // namespace vexa::hub

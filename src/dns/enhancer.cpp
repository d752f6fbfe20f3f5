/*
 * Maps addresses back to host names and holds the process-wide enhancer. A lookup asks the fake-IP
 * pools first, then an LRU mapping that record_mapping fills and that has its own mutex. The free
 * functions share one slot under another mutex. A new enhancer must receive the old mappings
 * through copy_fake_ip_mappings before it is installed: afterwards the slot holds the new one, and
 * the copy would be from itself and do nothing.
 */
#include "dns/enhancer.hpp"

namespace vexa::dns {

std::size_t IpAddrHash::operator()(const base::IpAddr& ip) const noexcept {
  // FNV-1a over the family and the address bytes.
  std::uint64_t h = 14695981039346656037ull;
  auto mix = [&h](std::uint8_t b) {
    h ^= b;
    h *= 1099511628211ull;
  };
  mix(ip.is_v4() ? 4 : 6);
  if (ip.is_v4()) {
    for (std::uint8_t b : ip.v4_bytes()) mix(b);
  } else {
    for (std::uint8_t b : ip.v6_bytes()) mix(b);
  }
  // Folds the upper half into the lower, so that a 32-bit size_t still depends on all 64 bits.
  return static_cast<std::size_t>(h ^ (h >> 32));
}

DnsEnhancer::DnsEnhancer(DnsEnhancerOptions options)
    : mode_(options.mode), fake_ip_ttl_(options.fake_ip_ttl), use_hosts_(options.use_hosts) {
  // Outside fake-ip mode the pools and the filter stay null even when the options carry them;
  // host_of relies on that, as it tests the pointers and not the mode.
  if (mode_ == EnhancedMode::FakeIp) {
    pool_ = std::move(options.fake_ip_pool);
    pool6_ = std::move(options.fake_ip_pool6);
    filter_ = std::move(options.fake_ip_filter);
  }
  if (mode_ != EnhancedMode::Normal) {
    mapping_.emplace(base::LruOptions{kMappingCapacity, 0, false, std::move(options.clock)});
  }
}

void DnsEnhancer::record_mapping(const base::IpAddr& ip, std::string host) {
  if (!mapping_) return;
  std::lock_guard lock(mapping_mutex_);
  mapping_->set(ip, std::move(host));
}

bool DnsEnhancer::is_enabled() const { return mode_ == EnhancedMode::FakeIp || mode_ == EnhancedMode::RedirHost; }

std::optional<std::string> DnsEnhancer::host_of(const base::IpAddr& ip) const {
  // Both pools are asked whatever the family: each knows only its own.
  for (FakeIpPool* pool : {pool_.get(), pool6_.get()}) {
    if (pool == nullptr) continue;
    if (auto host = pool->look_back(ip)) return host;
  }
  if (!mapping_) return std::nullopt;
  // Even this const lookup changes the recency order, so it needs the lock as much as a write
  // does. The name is copied out while the lock is held, since a later write could drop the entry.
  std::lock_guard lock(mapping_mutex_);
  if (const std::string* host = mapping_->get(ip)) return *host;
  return std::nullopt;
}

bool DnsEnhancer::is_fake_ip(const base::IpAddr& ip) const {
  if (mode_ != EnhancedMode::FakeIp) return false;
  return (pool_ && pool_->contains(ip)) || (pool6_ && pool6_->contains(ip));
}

bool DnsEnhancer::is_fake_broadcast_ip(const base::IpAddr& ip) const {
  if (mode_ != EnhancedMode::FakeIp) return false;
  return (pool_ && pool_->broadcast() == ip) || (pool6_ && pool6_->broadcast() == ip);
}

void DnsEnhancer::take_mappings_of(const DnsEnhancer& from) {
  // Going on with itself would lock the same mutex twice and clear the mapping it is to copy.
  if (&from == this) return;
  if (from.mapping_ && mapping_) {
    // The source is locked first, then this enhancer. Two enhancers must not copy from each other
    // at the same time, or each could wait for the other's lock.
    std::lock_guard old_lock(from.mapping_mutex_);
    std::lock_guard new_lock(mapping_mutex_);
    mapping_->clear();
    from.mapping_->for_each([&](const base::IpAddr& ip, const std::string& host, std::int64_t expires) {
      mapping_->set_with_expiry(ip, host, expires);
    });
  }
  // A pool is copied only where both sides have one of that family; otherwise this side keeps what
  // it has.
  if (from.pool_ && pool_) from.pool_->copy_to(*pool_);
  if (from.pool6_ && pool6_) from.pool6_->copy_to(*pool6_);
}

namespace {

struct EnhancerSlot {
  std::mutex mutex;
  std::shared_ptr<DnsEnhancer> enhancer;
};

EnhancerSlot& enhancer_slot() {
  static EnhancerSlot slot;
  return slot;
}

}  // namespace

void install_dns_enhancer(std::shared_ptr<DnsEnhancer> enhancer) {
  // Passed as a copy, because the exchange below moves the pointer into the slot.
  io::install_dns_enhancer(enhancer);
  // Declared outside the locked block, so if this was the last owner, the old enhancer is
  // destroyed after the mutex is released.
  std::shared_ptr<DnsEnhancer> old;
  {
    std::lock_guard lock(enhancer_slot().mutex);
    old = std::exchange(enhancer_slot().enhancer, std::move(enhancer));
  }
}

std::shared_ptr<DnsEnhancer> installed_dns_enhancer() {
  std::lock_guard lock(enhancer_slot().mutex);
  return enhancer_slot().enhancer;
}

void copy_fake_ip_mappings(DnsEnhancer& fresh) {
  // Held throughout, so that no install slips in between the read and the copy.
  std::lock_guard lock(enhancer_slot().mutex);
  if (const auto& old = enhancer_slot().enhancer) fresh.take_mappings_of(*old);
}

std::shared_ptr<FakeIpPool> installed_fake_ip_pool(const routing::IpPrefix& range, FakeIpStoreType type) {
  std::lock_guard lock(enhancer_slot().mutex);
  // A reference into the slot, valid only while the lock is held; the pool returned is a shared
  // copy and outlives it.
  const auto& e = enhancer_slot().enhancer;
  if (!e) return nullptr;
  for (const auto* pool : {&e->fake_ip_pool(), &e->fake_ip_pool6()}) {
    if (*pool && (*pool)->store_type() == type && (*pool)->same_range(range)) return *pool;
  }
  return nullptr;
}

base::Result<void> flush_fake_ip_pools() {
  std::lock_guard lock(enhancer_slot().mutex);
  const auto& e = enhancer_slot().enhancer;
  if (!e) return {};
  base::Result<void> first;
  for (FakeIpPool* pool : {e->fake_ip_pool().get(), e->fake_ip_pool6().get()}) {
    if (pool == nullptr) continue;
    auto done = pool->flush();
    // Keeps only the first failure: if both flushes fail, the IPv4 error is returned and the IPv6
    // one dropped.
    if (!done && first) first = std::move(done);
  }
  return first;
}

void store_fake_ip_state() {
  std::lock_guard lock(enhancer_slot().mutex);
  const auto& e = enhancer_slot().enhancer;
  if (!e) return;
  if (e->fake_ip_pool()) e->fake_ip_pool()->store_state();
  if (e->fake_ip_pool6()) e->fake_ip_pool6()->store_state();
}

}  // namespace vexa::dns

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
  return static_cast<std::size_t>(h ^ (h >> 32));
}

DnsEnhancer::DnsEnhancer(DnsEnhancerOptions options) : mode_(options.mode) {
  if (mode_ == EnhancedMode::FakeIp) {
    pool_ = std::move(options.fake_ip_pool);
    pool6_ = std::move(options.fake_ip_pool6);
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
  for (const auto* pool : {pool_.get(), pool6_.get()}) {
    if (pool == nullptr) continue;
    if (auto host = pool->look_back(ip)) return host;
  }
  if (!mapping_) return std::nullopt;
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

}  // namespace vexa::dns

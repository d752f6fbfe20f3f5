// The DNS side's address mappings as the tunnel reads them: the fake-IP
// pools and the address-to-host mapping of fake-ip and redir-host modes,
// the answer settings of the handler chain, the enhancer published when DNS
// is disabled, and the process-wide slot the applied configuration
// publishes its enhancer in.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/ip.hpp"
#include "base/lru_cache.hpp"
#include "dns/fake_ip_filter.hpp"
#include "dns/fake_ip_pool.hpp"
#include "io/slots.hpp"

namespace vexa::dns {

enum class EnhancedMode : std::uint8_t { Normal = 0, FakeIp = 1, RedirHost = 2 };

struct IpAddrHash {
  std::size_t operator()(const base::IpAddr& ip) const noexcept;
};

// What a DnsEnhancer is built from. The pools and the filter are used in
// fake-ip mode only; the mapping exists in fake-ip and redir-host modes.
struct DnsEnhancerOptions {
  EnhancedMode mode = EnhancedMode::Normal;
  std::shared_ptr<FakeIpPool> fake_ip_pool;              // IPv4 range
  std::shared_ptr<FakeIpPool> fake_ip_pool6{};           // IPv6 range, optional
  std::shared_ptr<const base::WallClock> clock{};        // ages of the mapping; null: system clock
  std::shared_ptr<const FakeIpFilter> fake_ip_filter{};  // none: every name gets a fake address
  std::int32_t fake_ip_ttl = 1;                          // seconds
  bool use_hosts = true;                                 // the hosts table answers first
};

class DnsEnhancer final : public io::DnsEnhancer {
 public:
  // Entries the address-to-host mapping keeps at most.
  static constexpr std::size_t kMappingCapacity = 4096;

  explicit DnsEnhancer(DnsEnhancerOptions options);

  EnhancedMode mode() const { return mode_; }
  const std::shared_ptr<FakeIpPool>& fake_ip_pool() const { return pool_; }
  const std::shared_ptr<FakeIpPool>& fake_ip_pool6() const { return pool6_; }
  const std::shared_ptr<const FakeIpFilter>& fake_ip_filter() const { return filter_; }
  std::int32_t fake_ip_ttl() const { return fake_ip_ttl_; }
  bool use_hosts() const { return use_hosts_; }
  bool has_mapping() const { return mapping_.has_value(); }

  // Replaces this enhancer's mapping by a copy of `from`'s (recency and
  // expiry kept), and carries the pools' mappings into this one's.
  void take_mappings_of(const DnsEnhancer& from);

  // Records the host an answer gave the address (the handler chain's job);
  // ignored in normal mode, which keeps no mapping.
  void record_mapping(const base::IpAddr& ip, std::string host);

  bool is_enabled() const override;
  // The IPv4 pool, then the IPv6 pool, then the mapping.
  std::optional<std::string> host_of(const base::IpAddr& ip) const override;
  bool is_fake_ip(const base::IpAddr& ip) const override;
  bool is_fake_broadcast_ip(const base::IpAddr& ip) const override;

 private:
  using Mapping = base::LruCache<base::IpAddr, std::string, IpAddrHash>;

  EnhancedMode mode_;
  std::shared_ptr<FakeIpPool> pool_;
  std::shared_ptr<FakeIpPool> pool6_;
  std::shared_ptr<const FakeIpFilter> filter_;
  std::int32_t fake_ip_ttl_;
  bool use_hosts_;
  mutable std::mutex mapping_mutex_;
  mutable std::optional<Mapping> mapping_;  // lookups refresh recency
};

// The enhancer published while DNS is disabled: knows no address.
class NoopDnsEnhancer final : public io::DnsEnhancer {
 public:
  bool is_enabled() const override { return false; }
  std::optional<std::string> host_of(const base::IpAddr&) const override { return std::nullopt; }
  bool is_fake_ip(const base::IpAddr&) const override { return false; }
  bool is_fake_broadcast_ip(const base::IpAddr&) const override { return false; }
};

// The enhancer of the applied configuration. Installing one also makes it
// the tunnel's broadcast-address predicate; installing none empties both.
void install_dns_enhancer(std::shared_ptr<DnsEnhancer> enhancer);
std::shared_ptr<DnsEnhancer> installed_dns_enhancer();
// Carries the installed enhancer's mappings into `fresh` before it is
// installed in its place; nothing when none is installed.
void copy_fake_ip_mappings(DnsEnhancer& fresh);
// The installed enhancer's pool over `range` (network and length) whose
// store is of `type`; none when no such pool runs.
std::shared_ptr<FakeIpPool> installed_fake_ip_pool(const routing::IpPrefix& range, FakeIpStoreType type);
// Flushes the installed pools, IPv4 then IPv6; the first error is returned
// after both were tried.
base::Result<void> flush_fake_ip_pools();
// Hands the installed pools' allocator state to their stores (process stop).
void store_fake_ip_state();

}  // namespace vexa::dns

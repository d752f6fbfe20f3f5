// The fake-IP pool as the tunnel and the rules consult it: the range test,
// the reverse look-up from an address to the host it was handed out for,
// and the pool's broadcast address.
//
// Allocation, persistence in the cache file and flushing belong to the DNS
// subsystem's handler chain; until it exists, mappings are put in with
// `record`.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/ip.hpp"

namespace vexa::dns {

class FakeIpPool {
 public:
  virtual ~FakeIpPool() = default;
  // The host the address was handed out for.
  virtual std::optional<std::string> look_back(const base::IpAddr& ip) const = 0;
  // Whether the address lies inside the pool's range.
  virtual bool contains(const base::IpAddr& ip) const = 0;
  // The last address of the range, which is never handed out.
  virtual base::IpAddr broadcast() const = 0;
};

// A pool over an IPv4 or IPv6 prefix whose mappings live in memory.
class MemoryFakeIpPool final : public FakeIpPool {
 public:
  // "198.18.0.1/16" style: an address and a prefix length; null for a text
  // that is not one.
  static std::shared_ptr<MemoryFakeIpPool> parse(std::string_view cidr);

  MemoryFakeIpPool(base::IpAddr network, unsigned prefix_len);

  // Records that `ip` was handed out for `host` (replacing an earlier
  // host of that address). Addresses outside the range are ignored.
  void record(const base::IpAddr& ip, std::string host);

  std::optional<std::string> look_back(const base::IpAddr& ip) const override;
  bool contains(const base::IpAddr& ip) const override;
  base::IpAddr broadcast() const override { return broadcast_; }

 private:
  base::IpAddr network_;  // host bits cleared
  unsigned prefix_len_;
  base::IpAddr broadcast_;
  mutable std::mutex mutex_;
  std::map<base::IpAddr, std::string> hosts_;
};

}  // namespace vexa::dns

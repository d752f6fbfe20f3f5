// The fake-IP allocator of one range: each host name gets the next free
// address of the range and keeps it while its mapping lives; the tunnel maps
// the address back to the name.
//
// The range's network address, the three addresses after it and its last
// (broadcast) address are never handed out: a /16 gives 65,531 addresses.
// Once the range is used up allocation starts again at the first address,
// taking each address from the host that had it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/ip.hpp"
#include "dns/fake_ip_store.hpp"
#include "routing/ip_cidr_set.hpp"

namespace vexa::dns {

class FakeIpPool {
 public:
  // The largest number of entries a memory store keeps per mapping: a range
  // larger than this reuses its least recently used addresses first.
  static constexpr std::uint32_t kMaxMemoryEntries = 65536;

  // A pool whose mappings live in memory, starting fresh.
  static base::Result<std::shared_ptr<FakeIpPool>> with_memory_store(const routing::IpPrefix& range);
  // A pool over a store that may hold an earlier run's mappings and state
  // (under kFakeIpOffsetKey / kFakeIpCycleKey): allocation resumes after the
  // saved offset when it lies inside the range, and past any address mapped
  // after it. A store whose state does not fit the range is flushed, but only
  // on the pool's first use: building a pool writes nothing, so a pool of a
  // refused reload leaves the running pool's mappings in the shared store.
  static base::Result<std::shared_ptr<FakeIpPool>> with_persistent_store(const routing::IpPrefix& range,
                                                                         std::unique_ptr<FakeIpStore> store);

  FakeIpPool(const FakeIpPool&) = delete;
  FakeIpPool& operator=(const FakeIpPool&) = delete;

  // The fake address of the host (compared lower-cased), allocating one when
  // it has none.
  base::IpAddr lookup(std::string_view host);
  std::optional<std::string> look_back(const base::IpAddr& ip);
  // Empties the mappings and restarts allocation at the first address; a
  // failed flush changes nothing.
  base::Result<void> flush();
  // Hands offset and cycle to the store (persisted by a cache-file store);
  // each allocation does so too, ahead of its mapping.
  void store_state();
  // Carries this pool's mappings into `other` (a memory store only) and,
  // when both cover the same range, the allocator position too: names that
  // arrive after a re-apply never take an address handed out before it.
  void copy_to(FakeIpPool& other);

  // Whether the address lies inside the range (families never mix).
  bool contains(const base::IpAddr& ip) const;
  // Whether `range` has this pool's network and length (host bits aside).
  bool same_range(const routing::IpPrefix& range) const;
  FakeIpStoreType store_type() const { return store_->type_tag(); }
  const routing::IpPrefix& range() const { return range_; }
  const base::IpAddr& gateway() const { return gateway_; }
  const base::IpAddr& first() const { return first_; }
  const base::IpAddr& broadcast() const { return broadcast_; }
  // The memory store's bound for this range: the addresses it hands out, at
  // most kMaxMemoryEntries.
  std::uint32_t memory_capacity() const;

  // The address handed out last and whether the range has wrapped.
  base::IpAddr offset() const;
  bool cycled() const;

 private:
  FakeIpPool(const routing::IpPrefix& range, base::IpAddr network, base::IpAddr broadcast);
  static base::Result<std::unique_ptr<FakeIpPool>> make(const routing::IpPrefix& range);
  void restore_locked();
  void reset_locked();
  // Runs the flush that restoring left for the first use.
  void settle_locked();

  routing::IpPrefix range_;
  base::IpAddr network_;
  base::IpAddr gateway_;
  base::IpAddr first_;
  base::IpAddr broadcast_;

  mutable std::mutex mutex_;
  std::unique_ptr<FakeIpStore> store_;
  base::IpAddr offset_;
  bool cycle_ = false;
  bool flush_pending_ = false;
};

}  // namespace vexa::dns

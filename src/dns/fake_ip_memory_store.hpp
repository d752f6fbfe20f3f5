// The in-memory fake-IP store: two bounded least-recently-used mappings,
// host -> address and address -> host, each evicting on its own.
//
// A pool can hold tens of thousands of mappings on a router, so both maps
// share one record per (host, address) pair, linked by 32-bit indices into
// both recency lists and both hash chains. A record leaves the table when
// neither map holds it any more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/siphash.hpp"
#include "dns/fake_ip_store.hpp"

namespace vexa::dns {

class FakeIpMemoryStore final : public FakeIpStore {
 public:
  // `capacity` entries per map; 0 leaves them unbounded.
  explicit FakeIpMemoryStore(std::size_t capacity);

  FakeIpStoreType type_tag() const override { return FakeIpStoreType::Memory; }
  std::optional<base::IpAddr> get_by_host(std::string_view host) override;
  void put_by_host(std::string_view host, const base::IpAddr& ip) override;
  std::optional<std::string> get_by_ip(const base::IpAddr& ip) override;
  void put_by_ip(const base::IpAddr& ip, std::string host) override;
  void del_by_ip(const base::IpAddr& ip) override;
  bool exist(const base::IpAddr& ip) override;
  // Into another memory store only: each of its maps is replaced by a copy
  // of this one's, in recency order, beyond its bound if need be.
  void copy_to(FakeIpStore& other) override;
  base::Result<void> flush_fake_ip() override;
  void store_state(const base::IpAddr&, bool) override {}
  const void* as_object() const override { return this; }
  void* as_object_mut() override { return this; }

  std::size_t host_count() const { return host_list_.size; }
  std::size_t address_count() const { return ip_list_.size; }
  std::size_t capacity() const { return capacity_; }

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  struct Link {
    std::uint32_t prev = kNone;
    std::uint32_t next = kNone;
  };
  struct Record {
    std::string host;
    Link host_lru;
    Link ip_lru;
    std::uint32_t host_chain = kNone;  // next in the host bucket, or in the free list
    std::uint32_t ip_chain = kNone;
    base::IpAddr ip;
    bool in_host = false;
    bool in_ip = false;
  };
  struct List {
    std::uint32_t head = kNone;  // least recently used
    std::uint32_t tail = kNone;  // most recently used
    std::uint32_t size = 0;
  };
  enum class Map : std::uint8_t { Host, Ip };

  std::uint64_t host_hash(std::string_view host) const;
  std::uint64_t ip_hash(const base::IpAddr& ip) const;
  std::uint32_t find_host(std::string_view host) const;
  std::uint32_t find_ip(const base::IpAddr& ip) const;

  std::uint32_t new_record(std::string host, const base::IpAddr& ip);
  void release_if_unused(std::uint32_t i);
  void link(Map map, std::uint32_t i);
  void unlink(Map map, std::uint32_t i);
  void touch(Map map, std::uint32_t i);
  void evict_over_capacity(Map map);
  void grow_buckets(Map map);
  void clear_map(Map map);
  // Appends without eviction; the record of the same pair in the other map
  // is shared.
  void append_host(std::string_view host, const base::IpAddr& ip);
  void append_ip(const base::IpAddr& ip, std::string_view host);

  Link& lru(Map map, std::uint32_t i) { return map == Map::Host ? records_[i].host_lru : records_[i].ip_lru; }
  List& list(Map map) { return map == Map::Host ? host_list_ : ip_list_; }
  std::vector<std::uint32_t>& buckets(Map map) { return map == Map::Host ? host_buckets_ : ip_buckets_; }
  std::uint32_t bucket_of(Map map, std::uint32_t i) const;

  std::size_t capacity_;
  base::SipKey key_;
  std::vector<Record> records_;
  std::uint32_t free_head_ = kNone;
  std::vector<std::uint32_t> host_buckets_;
  std::vector<std::uint32_t> ip_buckets_;
  List host_list_;
  List ip_list_;
};

}  // namespace vexa::dns

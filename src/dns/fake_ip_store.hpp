// Where a fake-IP pool keeps its two mappings (host -> address and
// address -> host) and its allocator state.
//
// A pool calls every operation with its own lock held, so a store needs no
// lock of its own; a store over shared storage (the cache file) locks that
// storage itself. Hosts arrive lower-cased.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/ip.hpp"

namespace vexa::dns {

// Tells the concrete stores apart where one store must reach into another
// (copy_to recognises a memory store by it).
enum class FakeIpStoreType : std::uint8_t { Memory = 0, CacheFile = 1 };

class FakeIpStore {
 public:
  virtual ~FakeIpStore() = default;

  virtual FakeIpStoreType type_tag() const = 0;

  // The address of the host; a found entry counts as used in both mappings.
  virtual std::optional<base::IpAddr> get_by_host(std::string_view host) = 0;
  virtual void put_by_host(std::string_view host, const base::IpAddr& ip) = 0;
  // The host of the address; a found entry counts as used in both mappings.
  virtual std::optional<std::string> get_by_ip(const base::IpAddr& ip) = 0;
  virtual void put_by_ip(const base::IpAddr& ip, std::string host) = 0;
  // Drops the address and the host it names.
  virtual void del_by_ip(const base::IpAddr& ip) = 0;
  // Whether the address is mapped, without touching its recency.
  virtual bool exist(const base::IpAddr& ip) = 0;
  // Carries this store's mappings into `other` where the two kinds allow it.
  virtual void copy_to(FakeIpStore& other) = 0;
  virtual base::Result<void> flush_fake_ip() = 0;
  // Saves where allocation resumes (the address handed out last) and
  // whether the range has wrapped; a store without persistence ignores it.
  // The pool calls it on every allocation, before it maps the address, so
  // a persistent store keeps the state beside the mappings it covers.
  virtual void store_state(const base::IpAddr& offset, bool cycle) = 0;

  // The concrete store, for a caller that checked type_tag().
  virtual const void* as_object() const = 0;
  virtual void* as_object_mut() = 0;
};

// The reserved hosts under which a persistent store keeps the allocator
// state among its host -> address records.
inline constexpr std::string_view kFakeIpOffsetKey = "key-offset-fake-ip";
inline constexpr std::string_view kFakeIpCycleKey = "key-cycle-fake-ip";

}  // namespace vexa::dns

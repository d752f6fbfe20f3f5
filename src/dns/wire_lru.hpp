// The DNS cache's table: a least-recently-used map from text keys to a
// message's wire bytes and an expiry stamp, packed for memory.
//
// A router keeps tens of thousands of answers, so an entry is one 32-byte
// slot (list links, hash chain, hash, expiry, one pointer) and one heap
// block holding the key and the bytes together, with a 4-byte bucket per
// entry; no node, string or vector of its own. Slots live in fixed pages
// that are never moved, so growing the table copies nothing, and a
// capacity far above what is used reserves nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vexa::dns {

class WireLru {
 public:
  // At most `capacity` entries (clamped to 1 .. 2^32 - 2) holding at most
  // `byte_budget` bytes of keys and messages together: answers may be large,
  // and a count alone would let a few thousand of them pin a router's memory.
  WireLru(std::size_t capacity, std::size_t byte_budget);

  struct Entry {
    std::span<const std::uint8_t> wire;  // valid until the next change of the table
    std::int64_t expires = 0;
  };

  // The entry of `key`, now the most recently used.
  std::optional<Entry> get(std::string_view key);
  // Inserts or replaces, as the most recently used; least recently used
  // entries are evicted until both bounds hold again. A key or message
  // longer than 65535 bytes, or an entry larger than the whole byte budget,
  // is not stored.
  void set(std::string_view key, std::span<const std::uint8_t> wire, std::int64_t expires);
  bool remove(std::string_view key);

  std::size_t size() const { return size_; }
  // Bytes of keys and messages held, the measure of the byte budget.
  std::size_t bytes() const { return bytes_; }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  static constexpr unsigned kPageBits = 8;
  static constexpr std::size_t kPageSlots = std::size_t{1} << kPageBits;

  struct Slot {
    std::uint32_t older = kNone;  // towards the least recently used end
    std::uint32_t newer = kNone;  // towards the most recent end; the free list's link
    std::uint32_t chain = kNone;  // the next slot of the same bucket
    std::uint32_t hash = 0;
    std::int64_t expires = 0;
    // Key length and wire length (2 bytes each, big-endian), the key, the wire.
    std::unique_ptr<std::uint8_t[]> block;
  };

  Slot& slot(std::uint32_t i) { return pages_[i >> kPageBits][i & (kPageSlots - 1)]; }
  static std::uint32_t hash_of(std::string_view key);
  static std::string_view key_of(const Slot& s);
  static std::span<const std::uint8_t> wire_of(const Slot& s);
  static std::size_t bytes_of(const Slot& s);

  std::uint32_t find(std::string_view key, std::uint32_t hash);
  std::uint32_t take_slot();
  void unlink_order(std::uint32_t i);
  void push_newest(std::uint32_t i);
  void unlink_chain(std::uint32_t i);
  void link_chain(std::uint32_t i);
  void release(std::uint32_t i);
  void grow_buckets();

  std::size_t capacity_;
  std::size_t byte_budget_;
  std::size_t size_ = 0;
  std::size_t bytes_ = 0;
  std::vector<std::unique_ptr<Slot[]>> pages_;
  std::uint32_t slots_made_ = 0;
  std::uint32_t free_ = kNone;
  std::uint32_t oldest_ = kNone;
  std::uint32_t newest_ = kNone;
  std::vector<std::uint32_t> buckets_;  // a power of two of them
};

}  // namespace vexa::dns

/*
 * Stores byte strings by key under an entry limit and a byte budget, dropping the least recently
 * used first. Slots sit in pages and refer to each other by index, with one link for the hash
 * chain and two for the age order. Lookups move an entry to the newest end, evictions take from
 * the oldest, and released slots are reused before new ones are made. Even get changes the links,
 * so it counts as a write when threads share the cache.
 */
#include "dns/wire_lru.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

#include "base/wire.hpp"

namespace vexa::dns {
namespace {

constexpr std::size_t kMaxField = 0xFFFF;
// A block holds the key length and the wire length, two bytes each, then the key and the wire: an
// 11-byte key with 40 bytes of wire takes 55.
constexpr std::size_t kBlockHeader = 4;
constexpr std::size_t kFirstBuckets = 16;

std::size_t field_at(const std::uint8_t* p) { return base::wire::load_be16({p, 2}); }
void put_field(std::uint8_t* p, std::size_t v) { base::wire::store_be16({p, 2}, static_cast<std::uint16_t>(v)); }

}  // namespace

WireLru::WireLru(std::size_t capacity, std::size_t byte_budget)
    : capacity_(std::clamp<std::size_t>(capacity, 1, kNone - 1)),
      byte_budget_(byte_budget),
      buckets_(kFirstBuckets, kNone) {}

std::uint32_t WireLru::hash_of(std::string_view key) {
  return static_cast<std::uint32_t>(std::hash<std::string_view>{}(key));
}

std::string_view WireLru::key_of(const Slot& s) {
  return {reinterpret_cast<const char*>(s.block.get()) + kBlockHeader, field_at(s.block.get())};
}

std::span<const std::uint8_t> WireLru::wire_of(const Slot& s) {
  const std::uint8_t* b = s.block.get();
  return {b + kBlockHeader + field_at(b), field_at(b + 2)};
}

std::size_t WireLru::bytes_of(const Slot& s) {
  const std::uint8_t* b = s.block.get();
  return kBlockHeader + field_at(b) + field_at(b + 2);
}

std::uint32_t WireLru::find(std::string_view key, std::uint32_t hash) {
  // The mask needs a power of two, which holds as the count starts at 16 and only doubles: hash
  // 0x35 falls in bucket 5 of 16.
  for (std::uint32_t i = buckets_[hash & (buckets_.size() - 1)]; i != kNone; i = slot(i).chain) {
    const Slot& s = slot(i);
    if (s.hash == hash && key_of(s) == key) return i;
  }
  return kNone;
}

void WireLru::unlink_order(std::uint32_t i) {
  Slot& s = slot(i);
  if (s.older != kNone) slot(s.older).newer = s.newer;
  else oldest_ = s.newer;
  if (s.newer != kNone) slot(s.newer).older = s.older;
  else newest_ = s.older;
  s.older = s.newer = kNone;
}

void WireLru::push_newest(std::uint32_t i) {
  Slot& s = slot(i);
  s.older = newest_;
  s.newer = kNone;
  if (newest_ != kNone) slot(newest_).newer = i;
  else oldest_ = i;
  newest_ = i;
}

void WireLru::unlink_chain(std::uint32_t i) {
  Slot& s = slot(i);
  // Walks the links themselves, so the head and a middle entry are removed alike. The slot must be
  // in its chain, or the walk would run past the end.
  std::uint32_t* link = &buckets_[s.hash & (buckets_.size() - 1)];
  while (*link != i) link = &slot(*link).chain;
  *link = s.chain;
  s.chain = kNone;
}

void WireLru::link_chain(std::uint32_t i) {
  Slot& s = slot(i);
  std::uint32_t& head = buckets_[s.hash & (buckets_.size() - 1)];
  s.chain = head;
  head = i;
}

std::uint32_t WireLru::take_slot() {
  if (free_ != kNone) {
    const std::uint32_t i = free_;
    free_ = slot(i).newer;
    slot(i).newer = kNone;
    return i;
  }
  // Pages are added whole and do not move when pages_ grows, so references to slots stay valid.
  if ((slots_made_ & (kPageSlots - 1)) == 0) pages_.push_back(std::make_unique<Slot[]>(kPageSlots));
  return slots_made_++;
}

void WireLru::release(std::uint32_t i) {
  unlink_chain(i);
  unlink_order(i);
  Slot& s = slot(i);
  // The size is read from the block, so this comes before the reset. Once out of the age order,
  // the slot can use `newer` as its free-list link.
  bytes_ -= bytes_of(s);
  s.block.reset();
  s.newer = free_;
  free_ = i;
  --size_;
}

void WireLru::grow_buckets() {
  buckets_.assign(buckets_.size() * 2, kNone);
  // The age order reaches every live entry, and link_chain overwrites the old chain links.
  for (std::uint32_t i = oldest_; i != kNone; i = slot(i).newer) link_chain(i);
}

// `expires` is not looked at here: an entry past its time is still returned and made newest.
std::optional<WireLru::Entry> WireLru::get(std::string_view key) {
  const std::uint32_t i = find(key, hash_of(key));
  if (i == kNone) return std::nullopt;
  unlink_order(i);
  push_newest(i);
  const Slot& s = slot(i);
  return Entry{wire_of(s), s.expires};
}

void WireLru::set(std::string_view key, std::span<const std::uint8_t> wire, std::int64_t expires) {
  const std::size_t cost = kBlockHeader + key.size() + wire.size();
  if (key.size() > kMaxField || wire.size() > kMaxField || cost > byte_budget_) return;
  // Filled before a slot is touched, so a failed allocation leaves the cache as it was.
  auto block = std::make_unique_for_overwrite<std::uint8_t[]>(cost);
  put_field(block.get(), key.size());
  put_field(block.get() + 2, wire.size());
  std::memcpy(block.get() + kBlockHeader, key.data(), key.size());
  if (!wire.empty()) std::memcpy(block.get() + kBlockHeader + key.size(), wire.data(), wire.size());

  const std::uint32_t hash = hash_of(key);
  std::uint32_t i = find(key, hash);
  if (i != kNone) {
    unlink_order(i);
    bytes_ -= bytes_of(slot(i));
  } else {
    // Evicting first lets take_slot reuse the freed slot, so no more slots are made than the
    // capacity.
    if (size_ >= capacity_) release(oldest_);
    i = take_slot();
    slot(i).hash = hash;
    link_chain(i);
    ++size_;
  }
  Slot& s = slot(i);
  s.block = std::move(block);
  s.expires = expires;
  push_newest(i);
  bytes_ += cost;
  // Never reaches the new entry: it fits the budget on its own.
  while (bytes_ > byte_budget_) release(oldest_);
  // Keeps chains at one entry or less on average: the 17th entry doubles 16 buckets to 32.
  if (size_ > buckets_.size()) grow_buckets();
}

bool WireLru::remove(std::string_view key) {
  const std::uint32_t i = find(key, hash_of(key));
  if (i == kNone) return false;
  release(i);
  return true;
}

}  // namespace vexa::dns

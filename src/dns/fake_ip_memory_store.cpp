/*
 * Keeps pairs of host and fake address in memory, findable by either, with a recency list and a
 * capacity limit for each map. Both maps share one array of records, and buckets, chains, lists
 * and the free list refer to records by index, so the array can grow without breaking them. A
 * record may be in one map or in both, and is freed once it is in neither. The code takes no lock
 * and even the get calls reorder entries, so callers must serialise their calls.
 */
#include "dns/fake_ip_memory_store.hpp"

#include "base/wire.hpp"

namespace vexa::dns {

namespace {

// Must be a power of two, because slots are found with "size - 1" as a mask; doubling keeps it so.
constexpr std::size_t kInitialBuckets = 16;

// splitmix64's finaliser: addresses are handed out in sequence, so a cheap
// keyed mix spreads them well enough; host names come from DNS clients and
// get SipHash.
std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

}  // namespace

FakeIpMemoryStore::FakeIpMemoryStore(std::size_t capacity)
    : capacity_(capacity),
      key_(base::SipKey::random()),
      host_buckets_(kInitialBuckets, kNone),
      ip_buckets_(kInitialBuckets, kNone) {}

std::uint32_t FakeIpMemoryStore::hash_host(std::string_view host) const {
  const auto* p = reinterpret_cast<const std::uint8_t*>(host.data());
  return static_cast<std::uint32_t>(base::siphash13(key_, base::ConstByteSpan(p, host.size())));
}

std::uint64_t FakeIpMemoryStore::ip_hash(const base::IpAddr& ip) const {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  if (ip.is_v4()) {
    lo = ip.v4_u32();
  } else {
    const base::ConstByteSpan b = ip.v6_bytes();
    hi = base::wire::load_be64(b);
    lo = base::wire::load_be64(b.subspan(8));
    hi ^= 0x6;
  }
  return mix64(mix64(lo ^ key_.k0) ^ hi ^ key_.k1);
}

std::uint32_t FakeIpMemoryStore::bucket_of(Map map, std::uint32_t i) const {
  const auto& b = map == Map::Host ? host_buckets_ : ip_buckets_;
  const std::uint64_t h = map == Map::Host ? records_[i].host_hash : ip_hash(records_[i].ip);
  return static_cast<std::uint32_t>(h & (b.size() - 1));
}

std::uint32_t FakeIpMemoryStore::find_host(std::string_view host, std::uint32_t hash) const {
  // The stored 32-bit hash is compared before the name, which spares most string comparisons along
  // the chain; equal hashes still need equal names.
  std::uint32_t i = host_buckets_[hash & (host_buckets_.size() - 1)];
  while (i != kNone && (records_[i].host_hash != hash || records_[i].host != host)) i = records_[i].host_chain;
  return i;
}

std::uint32_t FakeIpMemoryStore::find_ip(const base::IpAddr& ip) const {
  std::uint32_t i = ip_buckets_[static_cast<std::size_t>(ip_hash(ip) & (ip_buckets_.size() - 1))];
  while (i != kNone && !(records_[i].ip == ip)) i = records_[i].ip_chain;
  return i;
}

// Returns a record that is in neither map yet; the caller must link it. Adding to the array may
// move it, so no reference to a record may be kept across this call.
std::uint32_t FakeIpMemoryStore::new_record(std::string host, std::uint32_t hash, const base::IpAddr& ip) {
  std::uint32_t i = free_head_;
  if (i != kNone) {
    // A free record uses host_chain as its link to the next free one.
    free_head_ = records_[i].host_chain;
    records_[i] = Record{};
  } else {
    i = static_cast<std::uint32_t>(records_.size());
    records_.emplace_back();
  }
  records_[i].host = std::move(host);
  records_[i].host_hash = hash;
  records_[i].ip = ip;
  return i;
}

void FakeIpMemoryStore::release_if_unused(std::uint32_t i) {
  Record& r = records_[i];
  // The other map still uses the record, so its host and address must stay.
  if (r.in_host || r.in_ip) return;
  r.host = std::string();  // gives back a long name's heap block now
  r.host_chain = free_head_;
  free_head_ = i;
}

void FakeIpMemoryStore::link(Map map, std::uint32_t i) {
  List& l = list(map);
  // Grows before the slot is computed, since the slot depends on the bucket count. The 17th entry
  // turns 16 buckets into 32, so there is at most one entry per bucket on average.
  if (l.size + 1 > buckets(map).size()) grow_buckets(map);
  auto& b = buckets(map);
  const std::uint32_t slot = bucket_of(map, i);
  Record& r = records_[i];
  if (map == Map::Host) {
    r.host_chain = b[slot];
    r.in_host = true;
  } else {
    r.ip_chain = b[slot];
    r.in_ip = true;
  }
  b[slot] = i;
  Link& k = lru(map, i);
  // New entries join at the tail, which makes the head the least recently used.
  k.prev = l.tail;
  k.next = kNone;
  if (l.tail != kNone) lru(map, l.tail).next = i;
  else l.head = i;
  l.tail = i;
  ++l.size;
}

// The record must be in this map: the search along the chain has no end check. Its key must still
// be intact too, as the bucket is derived from it, so unlink comes before release_if_unused.
void FakeIpMemoryStore::unlink(Map map, std::uint32_t i) {
  auto& b = buckets(map);
  const std::uint32_t slot = bucket_of(map, i);
  auto chain = [&](std::uint32_t j) -> std::uint32_t& {
    return map == Map::Host ? records_[j].host_chain : records_[j].ip_chain;
  };
  if (b[slot] == i) {
    b[slot] = chain(i);
  } else {
    std::uint32_t j = b[slot];
    while (chain(j) != i) j = chain(j);
    chain(j) = chain(i);
  }
  chain(i) = kNone;
  List& l = list(map);
  const Link k = lru(map, i);
  if (k.prev != kNone) lru(map, k.prev).next = k.next;
  else l.head = k.next;
  if (k.next != kNone) lru(map, k.next).prev = k.prev;
  else l.tail = k.prev;
  lru(map, i) = Link{};
  --l.size;
  if (map == Map::Host) records_[i].in_host = false;
  else records_[i].in_ip = false;
}

// Moves an entry to the newest end of its recency list; the hash chains do not depend on that
// order and stay as they are.
void FakeIpMemoryStore::touch(Map map, std::uint32_t i) {
  List& l = list(map);
  if (l.tail == i) return;
  Link& k = lru(map, i);
  if (k.prev != kNone) lru(map, k.prev).next = k.next;
  else l.head = k.next;
  lru(map, k.next).prev = k.prev;  // not the tail, so a next exists
  k.prev = l.tail;
  k.next = kNone;
  lru(map, l.tail).next = i;
  l.tail = i;
}

void FakeIpMemoryStore::evict_over_capacity(Map map) {
  List& l = list(map);
  // A capacity of 0 means no limit. A put adds at most one entry before this check, so one
  // eviction is enough.
  if (capacity_ == 0 || l.size <= capacity_) return;
  const std::uint32_t victim = l.head;
  // Evicts from this map only. If the other map still holds the record, the pair can still be
  // found from that side.
  unlink(map, victim);
  release_if_unused(victim);
}

void FakeIpMemoryStore::grow_buckets(Map map) {
  auto& b = buckets(map);
  std::vector<std::uint32_t> fresh(b.size() * 2, kNone);
  const std::uint64_t mask = fresh.size() - 1;
  for (std::uint32_t head : b) {
    for (std::uint32_t i = head; i != kNone;) {
      Record& r = records_[i];
      std::uint32_t& chain = map == Map::Host ? r.host_chain : r.ip_chain;
      // Saved first, because the same field is about to become the link in the new chain.
      const std::uint32_t next = chain;
      const std::uint64_t h = map == Map::Host ? r.host_hash : ip_hash(r.ip);
      // With the wider mask a hash of 21 moves from slot 5 (of 16) to slot 21 (of 32).
      chain = fresh[static_cast<std::size_t>(h & mask)];
      fresh[static_cast<std::size_t>(h & mask)] = i;
      i = next;
    }
  }
  b = std::move(fresh);
}

std::optional<base::IpAddr> FakeIpMemoryStore::get_by_host(std::string_view host) {
  const std::uint32_t i = find_host(host);
  if (i == kNone) return std::nullopt;
  touch(Map::Host, i);
  const base::IpAddr ip = records_[i].ip;
  // A record in both maps is the address map's entry for its address too
  // (each map holds one entry per key), so only a split pair costs a probe.
  if (records_[i].in_ip) touch(Map::Ip, i);
  else if (const std::uint32_t j = find_ip(ip); j != kNone) touch(Map::Ip, j);
  return ip;
}

std::optional<std::string> FakeIpMemoryStore::get_by_ip(const base::IpAddr& ip) {
  const std::uint32_t i = find_ip(ip);
  if (i == kNone) return std::nullopt;
  // A lookup by address refreshes the host side as well, so that the two recency lists age a pair
  // together.
  touch(Map::Ip, i);
  if (records_[i].in_host) touch(Map::Host, i);
  else if (const std::uint32_t j = find_host(records_[i].host); j != kNone) touch(Map::Host, j);
  return records_[i].host;
}

// Writes the host map only; the address map has its own put. The name must not point into a stored
// record, as releasing the replaced one empties its string.
void FakeIpMemoryStore::put_by_host(std::string_view host, const base::IpAddr& ip) {
  bool replaced = false;
  const std::uint32_t hash = hash_host(host);
  if (const std::uint32_t i = find_host(host, hash); i != kNone) {
    // The same pair again is only refreshed.
    if (records_[i].ip == ip) {
      touch(Map::Host, i);
      return;
    }
    unlink(Map::Host, i);
    release_if_unused(i);
    // One entry out and one in leaves the size unchanged, so no other entry has to be evicted.
    replaced = true;
  }
  append_host(host, hash, ip);
  if (!replaced) evict_over_capacity(Map::Host);
}

void FakeIpMemoryStore::put_by_ip(const base::IpAddr& ip, std::string host) {
  bool replaced = false;
  if (const std::uint32_t i = find_ip(ip); i != kNone) {
    if (records_[i].host == host) {
      touch(Map::Ip, i);
      return;
    }
    unlink(Map::Ip, i);
    release_if_unused(i);
    replaced = true;
  }
  append_ip(ip, host);
  if (!replaced) evict_over_capacity(Map::Ip);
}

void FakeIpMemoryStore::append_host(std::string_view host, std::uint32_t hash, const base::IpAddr& ip) {
  const std::uint32_t j = find_ip(ip);
  if (j != kNone && !records_[j].in_host && records_[j].host == host) {
    link(Map::Host, j);
    return;
  }
  link(Map::Host, new_record(std::string(host), hash, ip));
}

// The mirror of append_host: it looks for a record that so far only the host map holds.
void FakeIpMemoryStore::append_ip(const base::IpAddr& ip, std::string_view host) {
  const std::uint32_t hash = hash_host(host);
  const std::uint32_t j = find_host(host, hash);
  if (j != kNone && !records_[j].in_ip && records_[j].ip == ip) {
    link(Map::Ip, j);
    return;
  }
  link(Map::Ip, new_record(std::string(host), hash, ip));
}

void FakeIpMemoryStore::del_by_ip(const base::IpAddr& ip) {
  const std::uint32_t i = find_ip(ip);
  if (i == kNone) return;
  // The name's host entry goes too, even when it now points to another address. It is looked up
  // before the release below, which would empty the name.
  if (const std::uint32_t j = records_[i].in_host ? i : find_host(records_[i].host); j != kNone) {
    unlink(Map::Host, j);
    if (j != i) release_if_unused(j);
  }
  unlink(Map::Ip, i);
  release_if_unused(i);
}

bool FakeIpMemoryStore::exist(const base::IpAddr& ip) { return find_ip(ip) != kNone; }

void FakeIpMemoryStore::clear_map(Map map) {
  // Records that the other map still holds survive; only this map's entries go.
  List& l = list(map);
  while (l.head != kNone) {
    const std::uint32_t i = l.head;
    unlink(map, i);
    release_if_unused(i);
  }
}

void FakeIpMemoryStore::copy_to(FakeIpStore& other) {
  // The cast below is valid only for another memory store, so a store of another type is left
  // untouched.
  if (other.type_tag() != FakeIpStoreType::Memory) return;
  auto* target = static_cast<FakeIpMemoryStore*>(other.as_object_mut());
  // Copying onto itself would clear the entries before they are read.
  if (target == this) return;
  target->clear_map(Map::Host);
  // Walks from oldest to newest and appends at the tail, so the target ends up with the same
  // recency order. Keys cannot repeat, as the target's map has just been emptied.
  for (std::uint32_t i = host_list_.head; i != kNone; i = records_[i].host_lru.next)
    target->append_host(records_[i].host, target->hash_host(records_[i].host), records_[i].ip);
  // Records the host map has just taken stay alive through this clearing, and append_ip then joins
  // equal pairs to them again.
  target->clear_map(Map::Ip);
  for (std::uint32_t i = ip_list_.head; i != kNone; i = records_[i].ip_lru.next)
    target->append_ip(records_[i].ip, records_[i].host);
}

base::Result<void> FakeIpMemoryStore::flush_fake_ip() {
  // The free list, buckets and recency lists hold indices into the records, so all must be reset
  // together; one left over would point at a record that is gone.
  records_ = {};
  free_head_ = kNone;
  host_buckets_.assign(kInitialBuckets, kNone);
  ip_buckets_.assign(kInitialBuckets, kNone);
  host_list_ = {};
  ip_list_ = {};
  return {};
}

}  // namespace vexa::dns

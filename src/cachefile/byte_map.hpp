// A hash map from byte strings to byte strings, built small: a fake-IP table
// holds two entries per mapping and may hold a hundred thousand of them on a
// router with 128 MB.
//
// Each entry is one heap block holding both lengths, the key and the value;
// the table is an open-addressing array of block pointers beside an array of
// 32-bit hashes (linear probing, backward-shift deletion, at most 3/4 full).
// The hash is keyed per process, so names chosen by a DNS client cannot be
// made to collide.
//
// Entries never change once made (a new value is a new block), which is
// what lets a save read a frozen view of them after the lock is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vexa::cachefile {

using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

class ByteMap {
  struct Entry;
  struct Keep;

 public:
  class Frozen;

  ByteMap() = default;
  ByteMap(const ByteMap& other);
  ByteMap& operator=(const ByteMap& other);
  ByteMap(ByteMap&& other) noexcept;
  ByteMap& operator=(ByteMap&& other) noexcept;
  ~ByteMap();

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Key and value bytes of every entry together: what an encoder sizes its
  // buffer by without walking the entries.
  std::size_t payload_bytes() const { return payload_bytes_; }

  // A view of the stored value, valid until the map next changes.
  std::optional<ByteView> find(ByteView key) const;
  bool contains(ByteView key) const { return find(key).has_value(); }
  void insert_or_assign(ByteView key, ByteView value);
  bool erase(ByteView key);
  void clear();
  // Room for n entries without growing.
  void reserve(std::size_t n);

  // f(key, value) for every entry, in table order.
  template <class F>
  void for_each(F&& f) const {
    // Slots, not entries: a growing table is three eighths to three
    // quarters full, so twice a view's distance in slots is about as many
    // entries.
    constexpr std::size_t kAhead = 2 * kPrefetchAhead;
    for (std::size_t i = 0; i < capacity_; ++i) {
      if (i + kAhead < capacity_ && slots_[i + kAhead] != nullptr) prefetch(slots_[i + kAhead]);
      if (const Entry* e = slots_[i]) f(e->key(), e->value());
    }
  }

  // Points `view` at the entries as they are now, for a reader that goes on
  // without the lock that guards the map while the map keeps changing.
  // Until the view ends, the entries the map lets go of (replaced, erased,
  // cleared, or the whole map destroyed or moved away) are kept rather than
  // freed. Call under that lock, as for a change.
  void freeze(Frozen& view);

  // Heap bytes the map asks for (blocks and arrays), for the benchmark.
  std::size_t heap_bytes() const;

 private:
  struct Entry {
    std::uint32_t key_len;
    std::uint32_t value_len;
    const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(this + 1); }
    std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(this + 1); }
    ByteView key() const { return {data(), key_len}; }
    ByteView value() const { return {data() + key_len, value_len}; }
    static Entry* make(ByteView key, ByteView value);
    static void destroy(Entry* e) noexcept;
  };

  // The blocks lie wherever the allocator put them, so a whole-table walk
  // (the encode) in table order is a miss per entry unless it asks for the
  // entries well ahead. A typical entry (a host name and an address, some
  // 40 bytes) straddles two cache lines as often as not: ask for its end
  // too, without reading its lengths, which would be the miss itself.
  static constexpr std::size_t kPrefetchAhead = 16;
  static void prefetch(const Entry* e) {
    __builtin_prefetch(e);
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(e) + 40));
  }

  static std::uint32_t hash_of(ByteView key);
  std::size_t probe(ByteView key, std::uint32_t h) const;  // slot of key, or the empty slot ending its run
  void rehash(std::size_t new_capacity);
  void release() noexcept;
  // Frees e, or hands it to the live views' keep.
  void let_go(Entry* e) noexcept;

  std::unique_ptr<Entry*[]> slots_;
  std::unique_ptr<std::uint32_t[]> hashes_;
  std::size_t capacity_ = 0;  // 0 or a power of two
  std::size_t size_ = 0;
  std::size_t payload_bytes_ = 0;
  // Set by freeze() and shared with the views; dropped by the first let_go
  // after the last view has ended.
  std::shared_ptr<Keep> keep_;
};

// What views of one map share with it: the entries it let go of while a
// view was live. Whoever ends the last view frees them.
struct ByteMap::Keep {
  std::mutex mutex;
  std::size_t views = 0;
  std::vector<Entry*> kept;
};

// A map's entries as one freeze() found them. Its storage outlives end(),
// so a view reused for the next freeze allocates nothing.
class ByteMap::Frozen {
 public:
  Frozen() = default;
  ~Frozen() { end(); }
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;

  std::size_t size() const { return size_; }

  // Ends the view and makes room for n entries, every page of it written
  // once here: the next freeze runs under a lock and should fault in
  // nothing there.
  void reserve(std::size_t n);

  // f(key, value) for every entry, in the map's table order.
  template <class F>
  void for_each(F&& f) const {
    constexpr std::size_t kAhead = kPrefetchAhead;
    const std::size_t n = size_;
    for (std::size_t i = 0; i < n; ++i) {
      if (i + kAhead < n) prefetch(entries_[i + kAhead]);
      f(entries_[i]->key(), entries_[i]->value());
    }
  }

  // Stops reading the entries; what the map let go of meanwhile is freed.
  void end() noexcept;

 private:
  friend class ByteMap;
  // The first size_ are the view; the rest is room, written once.
  std::vector<const Entry*> entries_;
  std::size_t size_ = 0;
  std::shared_ptr<Keep> keep_;
};

}  // namespace vexa::cachefile

// A hash map from byte strings to byte strings, built small: a fake-IP table
// holds two entries per mapping and may hold a hundred thousand of them on a
// router with 128 MB.
//
// Each entry is one heap block holding both lengths, the key and the value;
// the table is an open-addressing array of block pointers beside an array of
// 32-bit hashes (linear probing, backward-shift deletion, at most 3/4 full).
// The hash is keyed per process, so names chosen by a DNS client cannot be
// made to collide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace vexa::cachefile {

using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class ByteMap {
 public:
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
    // The blocks lie wherever the allocator put them: ask for a few ahead
    // so that a whole-table walk (the encode) is not one miss per entry.
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = 0; i < capacity_; ++i) {
      if (i + kAhead < capacity_ && slots_[i + kAhead] != nullptr) __builtin_prefetch(slots_[i + kAhead]);
      if (const Entry* e = slots_[i]) f(e->key(), e->value());
    }
  }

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

  static std::uint32_t hash_of(ByteView key);
  std::size_t probe(ByteView key, std::uint32_t h) const;  // slot of key, or the empty slot ending its run
  void rehash(std::size_t new_capacity);
  void release() noexcept;

  std::unique_ptr<Entry*[]> slots_;
  std::unique_ptr<std::uint32_t[]> hashes_;
  std::size_t capacity_ = 0;  // 0 or a power of two
  std::size_t size_ = 0;
  std::size_t payload_bytes_ = 0;
};

}  // namespace vexa::cachefile

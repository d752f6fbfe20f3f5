// Pooled byte buffers.
//
// Copy loops run once per connection and direction, so their buffers come
// from a process-wide pool of eleven power-of-two classes (64 B .. 64 KiB),
// with a lock-free per-thread cache of four 32 KiB vectors for the relays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vexa::base {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<std::uint8_t>;
using ConstByteSpan = std::span<const std::uint8_t>;

// A text's bytes where they are, valid as long as the text.
inline ConstByteSpan text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

namespace buf {

inline constexpr std::size_t kClassCount = 11;
inline constexpr std::size_t kMinClassSize = 64;
inline constexpr std::size_t kMaxClassSize = 65536;
inline constexpr std::size_t kClassDepth = 256;
inline constexpr std::size_t kThreadCacheDepth = 4;
inline constexpr std::size_t kThreadCacheSize = 32768;

// A vector of length exactly `len` (capacity at least `len`). Reused vectors
// are not cleared: only bytes past their previous length are zeroed. A length
// above 64 KiB never reaches the class lists; it gets a fresh, unpooled vector.
Bytes acquire(std::size_t len);
// Takes a vector back; one whose capacity matches no class is freed.
void release(Bytes vector);

// Introspection for tests and benchmarks.
std::size_t class_index(std::size_t len);          // class of a request
std::size_t class_depth(std::size_t class_index);  // vectors held by a class list
std::size_t thread_cache_depth();                  // vectors held by this thread's cache

}  // namespace buf

// A byte vector with a write cursor and a capacity limit. Content is
// data[start, end); the free tail is data[end, capacity). The bytes before
// start are headroom: a framing layer writes its header there (prepend)
// instead of copying the payload behind it.
class Buffer {
 public:
  Buffer() = default;
  // Empty buffer with room for n bytes: pooled up to 64 KiB, allocated
  // zero-filled (and never pooled) above, no storage for 0.
  static Buffer with_size(std::size_t n);
  // Wraps an existing vector, full (end = capacity = size), not pooled.
  static Buffer from_bytes(Bytes bytes);
  // Empty buffer with room for n bytes behind `headroom` bytes kept free
  // for prepend(). One vector of headroom + n bytes, pooled as with_size
  // of that sum: a caller that wants to stay in a size class counts the
  // headroom in.
  static Buffer with_headroom(std::size_t headroom, std::size_t n);

  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer();

  std::size_t start() const { return start_; }
  std::size_t end() const { return end_; }
  std::size_t capacity() const { return capacity_; }
  bool pooled() const { return pooled_; }
  std::size_t len() const { return end_ - start_; }
  bool empty() const { return end_ == start_; }

  ConstByteSpan data() const { return {data_.data() + start_, end_ - start_}; }
  ByteSpan data() { return {data_.data() + start_, end_ - start_}; }
  ByteSpan free_bytes() { return {data_.data() + end_, capacity_ - end_}; }
  std::size_t free_len() const { return capacity_ - end_; }
  // Bytes free in front of the content.
  std::size_t headroom() const { return start_; }

  // Commits n bytes the caller wrote into the free tail. Overflowing the
  // capacity is a programming error and aborts with the overflow message.
  void extend(std::size_t n);
  // Copies into the free tail; a partial copy is fine, a full buffer with a
  // non-empty source is ShortBuffer.
  Result<std::size_t> write(ConstByteSpan src);
  // Empties the window and restores the full capacity.
  void reset();
  // Drops the first n content bytes (they become headroom).
  void advance(std::size_t n);
  // Grows the content by n bytes at its front and gives them to be filled.
  // More than the headroom is a programming error and aborts, as extend.
  ByteSpan prepend(std::size_t n);

  // Gives the storage away (the buffer becomes empty with no storage).
  Bytes take_storage();

 private:
  void release_storage();

  Bytes data_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::size_t capacity_ = 0;
  bool pooled_ = false;
};

// A pool of packet buffers owned by one TUN or stack component. Buffers find
// their way back when dropped, cleared to length 0; a buffer that outlives
// its pool is simply freed.
class BufPool : public std::enable_shared_from_this<BufPool> {
 public:
  BufPool(std::size_t max_count, std::size_t max_capacity) : max_count_(max_count), max_capacity_(max_capacity) {}

  class PooledBuf {
   public:
    PooledBuf() = default;
    PooledBuf(Bytes data, std::weak_ptr<BufPool> pool) : data_(std::move(data)), pool_(std::move(pool)) {}
    PooledBuf(PooledBuf&&) noexcept = default;
    PooledBuf& operator=(PooledBuf&& other) noexcept;
    ~PooledBuf();
    Bytes& bytes() { return data_; }
    const Bytes& bytes() const { return data_; }

   private:
    void give_back();
    Bytes data_;
    std::weak_ptr<BufPool> pool_;
  };

  // A vector from the free list (or a new one) with at least `capacity`.
  PooledBuf get(std::size_t capacity);
  std::size_t free_count() const;

 private:
  friend class PooledBuf;
  void put(Bytes data);

  mutable std::mutex mutex_;
  std::vector<Bytes> free_;
  std::size_t max_count_;
  std::size_t max_capacity_;
};

using PooledBuf = BufPool::PooledBuf;

}  // namespace vexa::base

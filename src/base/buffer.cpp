/*
 * Recycles byte vectors and builds Buffer on them, a window from start_ to end_ inside one vector.
 * acquire() tries the thread's cache for one range of lengths, then the locked list of the size
 * class, then allocates; release() sorts a vector back by its capacity. A Buffer returns pooled
 * storage when it is destroyed or assigned over. BufPool is a separate pool, and its buffers hold
 * a weak link to it, so they may outlive it.
 */
#include "base/buffer.hpp"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/thread_cache.hpp"

namespace vexa::base {
namespace buf {
namespace {

struct ClassList {
  std::mutex mutex;
  std::vector<Bytes> stack;
};

// Created on first use and never destroyed, so threads that exit after the
// statics are torn down can still release into them.
ClassList* class_lists() {
  static ClassList* lists = [] {
    auto* l = new ClassList[kClassCount];
    // Reserved to full depth up front, so a push under the lock does not have to grow the list.
    for (std::size_t i = 0; i < kClassCount; ++i) l[i].stack.reserve(kClassDepth);
    return l;
  }();
  return lists;
}

struct ThreadCache {
  std::vector<Bytes> vectors;
  ThreadCache() { vectors.reserve(kThreadCacheDepth); }
};

// Null while the thread exits: late users fall back to the class lists.
ThreadCache* thread_cache() { return base::thread_cache<ThreadCache>(); }

Bytes pop(std::size_t index) {
  ClassList& list = class_lists()[index];
  std::lock_guard lock(list.mutex);
  // A vector without capacity is the sign of a miss, on which acquire() allocates.
  if (list.stack.empty()) return {};
  Bytes v = std::move(list.stack.back());
  list.stack.pop_back();
  return v;
}

// Pushes unless the list is full; a refused vector is handed back so that
// it is freed after the lock is released.
Bytes push(std::size_t index, Bytes v) {
  ClassList& list = class_lists()[index];
  std::lock_guard lock(list.mutex);
  if (list.stack.size() >= kClassDepth) return v;
  list.stack.push_back(std::move(v));
  return {};
}

}  // namespace

std::size_t class_index(std::size_t len) {
  if (len <= kMinClassSize) return 0;
  // Rounds up to the next power of two. Taking one off first keeps exact powers in their own
  // class: 100 and 128 both give 7 - 6 = 1, while 129 gives 2.
  return static_cast<std::size_t>(std::bit_width(len - 1)) - 6;
}

Bytes acquire(std::size_t len) {
  if (len > kMaxClassSize) return Bytes(len);
  Bytes v;
  bool have = false;
  if (len > 16384 && len <= 32768) {
    if (ThreadCache* cache = thread_cache(); cache && !cache->vectors.empty()) {
      // The vector that needs the fewest bytes zeroed to grow to `len`: one
      // already as long if any, so that rooms of different lengths taking
      // turns do not clear their tails on every use. Among equals the one
      // released last, the likeliest still in the cache.
      auto& vs = cache->vectors;
      std::size_t pick = vs.size() - 1;
      for (std::size_t i = pick; i-- > 0;) {
        const bool fits = vs[i].size() >= len;
        const bool picked_fits = vs[pick].size() >= len;
        // For len 24000 and cached sizes 30000 and 20000, the first is picked and nothing needs
        // zeroing; with 18000 and 20000 it is the second, and 4000 bytes are zeroed. The strict
        // comparisons keep the later one on a tie.
        if (fits ? !picked_fits || vs[i].size() < vs[pick].size() : !picked_fits && vs[i].size() > vs[pick].size())
          pick = i;
      }
      v = std::move(vs[pick]);
      // erase() keeps the others in order of release, which the choice among equals depends on.
      vs.erase(vs.begin() + static_cast<std::ptrdiff_t>(pick));
      have = true;
    }
  }
  const std::size_t index = class_index(len);
  if (!have) {
    v = pop(index);
    // Reserves the whole class size, not len, because release() keeps only capacities that are a
    // power of two.
    if (v.capacity() == 0) v.reserve(kMinClassSize << index);
  }
  // Zeroes just the bytes past the vector's old size. Those before it may still hold earlier
  // contents, so callers must not expect a cleared buffer.
  v.resize(len);
  return v;
}

void release(Bytes v) {
  const std::size_t cap = v.capacity();
  if (cap == kThreadCacheSize) {
    if (ThreadCache* cache = thread_cache(); cache && cache->vectors.size() < kThreadCacheDepth) {
      cache->vectors.push_back(std::move(v));
      return;
    }
  }
  if (cap == 0) return;
  // A vector in list i must have the full size of that class, or a later resize() in acquire()
  // could reallocate. A capacity of 3000 is therefore dropped, while 4096 goes to class 12 - 6 =
  // 6.
  if (cap > kMaxClassSize || cap < kMinClassSize || !std::has_single_bit(cap)) return;  // freed
  Bytes refused = push(class_index(cap), std::move(v));
  (void)refused;  // freed here, outside the lock
}

std::size_t class_depth(std::size_t index) {
  ClassList& list = class_lists()[index];
  std::lock_guard lock(list.mutex);
  return list.stack.size();
}

std::size_t thread_cache_depth() {
  ThreadCache* cache = thread_cache();
  return cache ? cache->vectors.size() : 0;
}

}  // namespace buf

Buffer Buffer::with_size(std::size_t n) {
  Buffer b;
  if (n == 0) return b;
  if (n <= buf::kMaxClassSize) {
    b.data_ = buf::acquire(n);
    b.pooled_ = true;
  } else {
    b.data_ = Bytes(n);
  }
  b.capacity_ = n;
  return b;
}

Buffer Buffer::from_bytes(Bytes bytes) {
  Buffer b;
  // The size is read before the move empties bytes. pooled_ stays false, so this storage is freed
  // and not put into the class lists.
  b.end_ = b.capacity_ = bytes.size();
  b.data_ = std::move(bytes);
  return b;
}

Buffer Buffer::with_headroom(std::size_t headroom, std::size_t n) {
  Buffer b = with_size(headroom + n);
  // The window starts out empty behind the headroom; extend() and write() grow it upwards,
  // prepend() downwards.
  b.start_ = b.end_ = headroom;
  return b;
}

Buffer::Buffer(Buffer&& o) noexcept
    : data_(std::move(o.data_)), start_(o.start_), end_(o.end_), capacity_(o.capacity_), pooled_(o.pooled_) {
  // The source becomes an empty buffer of no capacity, so its old offsets cannot reach storage it
  // no longer owns.
  o.data_ = Bytes();
  o.start_ = o.end_ = o.capacity_ = 0;
  o.pooled_ = false;
}

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  if (this != &o) {
    release_storage();
    data_ = std::move(o.data_);
    start_ = o.start_;
    end_ = o.end_;
    capacity_ = o.capacity_;
    pooled_ = o.pooled_;
    o.data_ = Bytes();
    o.start_ = o.end_ = o.capacity_ = 0;
    o.pooled_ = false;
  }
  return *this;
}

Buffer::~Buffer() { release_storage(); }

void Buffer::release_storage() {
  if (pooled_) buf::release(std::move(data_));
  data_ = Bytes();
  pooled_ = false;
}

void Buffer::extend(std::size_t n) {
  // Compared by subtraction, as end_ + n could wrap round for a huge n. The bytes added to the
  // window are not initialised here.
  if (n > capacity_ - end_) {
    std::fprintf(stderr, "buffer overflow: capacity %zu, end %zu, need %zu\n", capacity_, end_, n);
    std::abort();
  }
  end_ += n;
}

// May write less than asked: with capacity 10 and end 8, five bytes store two and return 2. A full
// buffer is an error, except for an empty source, which succeeds with 0.
Result<std::size_t> Buffer::write(ConstByteSpan src) {
  if (src.empty()) return 0;
  if (end_ == capacity_) return fail(BaseError::short_buffer());
  const std::size_t m = std::min(src.size(), capacity_ - end_);
  std::memcpy(data_.data() + end_, src.data(), m);
  end_ += m;
  return m;
}

void Buffer::reset() {
  // Any headroom goes too, so prepend() has no room after a reset.
  start_ = end_ = 0;
  capacity_ = data_.size();
}

void Buffer::advance(std::size_t n) { start_ += std::min(n, end_ - start_); }

ByteSpan Buffer::prepend(std::size_t n) {
  if (n > start_) {
    std::fprintf(stderr, "buffer headroom overflow: headroom %zu, need %zu\n", start_, n);
    std::abort();
  }
  // Returns just the bytes gained, for the caller to fill: headroom 16 and n 4 give offsets 12 to
  // 15.
  start_ -= n;
  return {data_.data() + start_, n};
}

// Hands over the whole vector, not just the window, and forgets the offsets, so a caller that
// needs them must read them first.
Bytes Buffer::take_storage() {
  Bytes out = std::move(data_);
  data_ = Bytes();
  start_ = end_ = capacity_ = 0;
  pooled_ = false;
  return out;
}

BufPool::PooledBuf& BufPool::PooledBuf::operator=(PooledBuf&& other) noexcept {
  if (this != &other) {
    give_back();
    data_ = std::move(other.data_);
    pool_ = std::move(other.pool_);
  }
  return *this;
}

BufPool::PooledBuf::~PooledBuf() { give_back(); }

void BufPool::PooledBuf::give_back() {
  // If the pool is gone, lock() gives null and the vector is simply freed. The reset below makes a
  // second call do nothing.
  if (auto pool = pool_.lock()) pool->put(std::move(data_));
  data_ = Bytes();
  pool_.reset();
}

BufPool::PooledBuf BufPool::get(std::size_t capacity) {
  Bytes v;
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      v = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (v.capacity() < capacity) v.reserve(capacity);
  // The pool must be owned by a shared_ptr; otherwise this link is empty and the vector does not
  // come back.
  return PooledBuf(std::move(v), weak_from_this());
}

void BufPool::put(Bytes v) {
  // Declared outside the locked block, so a refused vector is freed after the mutex is released.
  Bytes refused;
  {
    std::lock_guard lock(mutex_);
    if (v.capacity() > max_capacity_ || free_.size() >= max_count_) {
      refused = std::move(v);
    } else {
      v.clear();
      free_.push_back(std::move(v));
    }
  }
}

std::size_t BufPool::free_count() const {
  std::lock_guard lock(mutex_);
  return free_.size();
}

}  // namespace vexa::base

#include "asio/block_cache.hpp"

#include <cstdint>
#include <cstdlib>
#include <new>

namespace vexa::asio_blocks {
namespace {

// glibc's malloc hands out chunks in steps of two words, one word of each
// holding the chunk's size: a request of some steps less one word fills its
// chunk exactly, so rounding a request up to that costs no memory.
constexpr std::size_t kWord = sizeof(std::size_t);
constexpr std::size_t kStep = 2 * kWord;
constexpr std::size_t kMallocAlign = alignof(std::max_align_t);
constexpr std::size_t kClasses = (kLargestKept + kWord + kStep - 1) / kStep + 1;

constexpr std::size_t class_of(std::size_t size) { return (size + kWord + kStep - 1) / kStep; }
constexpr std::size_t capacity_of(std::size_t cls) { return cls * kStep - kWord; }

static_assert(capacity_of(class_of(kLargestKept)) >= kLargestKept);
static_assert(class_of(kLargestKept) < kClasses);
static_assert(capacity_of(1) >= sizeof(void*), "a kept block holds the link to the next one");

// The freed blocks of one thread: a list per class, linked through each
// block's first word. Trivially destructible and constant-initialised, so it
// stays readable while the thread's other thread-locals are destroyed;
// `Releaser` gives its blocks back when the thread ends.
struct Shelf {
  void* head[kClasses];
  std::uint8_t count[kClasses];
  std::size_t bytes;
  bool armed;   // the thread's Releaser is registered
  bool closed;  // the thread is ending: nothing is kept any more
};
constinit thread_local Shelf t_shelf{};

struct Releaser {
  bool live = false;
  ~Releaser() {
    Shelf& s = t_shelf;
    s.closed = true;
    for (std::size_t c = 0; c < kClasses; ++c) {
      while (void* p = s.head[c]) {
        s.head[c] = *static_cast<void**>(p);
        std::free(p);
      }
      s.count[c] = 0;
    }
    s.bytes = 0;
  }
};
thread_local Releaser t_releaser;

void* fresh(std::size_t bytes, std::size_t align) {
  void* p = nullptr;
  if (align <= kMallocAlign) {
    p = std::malloc(bytes);
  } else {
    const std::size_t rounded = (bytes + align - 1) / align * align;
    p = std::aligned_alloc(align, rounded);
  }
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// Asio keeps nothing for a thread that runs no context of its (no
// `this_thread`); neither does this.
void* take(boost::asio::detail::thread_info_base* this_thread, std::size_t size, std::size_t align) {
  if (size > kLargestKept) return fresh(size, align);
  const std::size_t cls = class_of(size);
  Shelf& s = t_shelf;
  if (this_thread != nullptr) {
    void* p = s.head[cls];
    if (p != nullptr && reinterpret_cast<std::uintptr_t>(p) % align == 0) {
      s.head[cls] = *static_cast<void**>(p);
      --s.count[cls];
      s.bytes -= capacity_of(cls);
      return p;
    }
  }
  return fresh(capacity_of(cls), align);
}

void give(boost::asio::detail::thread_info_base* this_thread, void* p, std::size_t size) {
  if (this_thread != nullptr && size <= kLargestKept) {
    const std::size_t cls = class_of(size);
    Shelf& s = t_shelf;
    if (!s.closed && s.count[cls] < kKeptPerClass && s.bytes + capacity_of(cls) <= kKeptBytesPerThread) {
      if (!s.armed) {
        s.armed = true;
        t_releaser.live = true;  // registers the thread-exit release
      }
      *static_cast<void**>(p) = s.head[cls];
      s.head[cls] = p;
      ++s.count[cls];
      s.bytes += capacity_of(cls);
      return;
    }
  }
  std::free(p);
}

}  // namespace

std::size_t block_capacity(std::size_t size) { return size > kLargestKept ? size : capacity_of(class_of(size)); }

Kept kept_on_this_thread() {
  Kept k;
  for (std::size_t c = 0; c < kClasses; ++c) k.blocks += t_shelf.count[c];
  k.bytes = t_shelf.bytes;
  return k;
}

}  // namespace vexa::asio_blocks

namespace boost::asio::detail {

// One shelf serves all four purposes: a block fits any request of its class.
#define VEXA_ASIO_BLOCKS_FOR(tag)                                                                           \
  template <>                                                                                               \
  void* thread_info_base::allocate<thread_info_base::tag>(tag, thread_info_base * this_thread,              \
                                                          std::size_t size, std::size_t align) {            \
    return vexa::asio_blocks::take(this_thread, size, align);                                               \
  }                                                                                                         \
  template <>                                                                                               \
  void thread_info_base::deallocate<thread_info_base::tag>(tag, thread_info_base * this_thread, void* pointer, \
                                                           std::size_t size) {                              \
    vexa::asio_blocks::give(this_thread, pointer, size);                                                    \
  }

VEXA_ASIO_BLOCKS_FOR(awaitable_frame_tag)
VEXA_ASIO_BLOCKS_FOR(executor_function_tag)
VEXA_ASIO_BLOCKS_FOR(cancellation_signal_tag)
VEXA_ASIO_BLOCKS_FOR(parallel_group_tag)

#undef VEXA_ASIO_BLOCKS_FOR

}  // namespace boost::asio::detail

// malloc and friends wrapped (glibc) so that every allocation, the
// program's and its libraries', moves one counter of the heap in use whose
// peak is kept. Include it in exactly one source file of a benchmark
// binary: it replaces the program's malloc.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace vexa::bench {

inline std::atomic<std::int64_t> g_in_use{0};
inline std::atomic<std::int64_t> g_peak{0};
// Allocations made so far, for a figure per unit of work.
inline std::atomic<std::uint64_t> g_allocs{0};

inline void note_alloc(void* p) {
  if (!p) return;
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  const auto size = static_cast<std::int64_t>(malloc_usable_size(p));
  const auto now = g_in_use.fetch_add(size) + size;
  std::int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
inline void note_free(void* p) {
  if (p) g_in_use.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
}

}  // namespace vexa::bench

extern "C" {
void* malloc(std::size_t n) {
  void* p = __libc_malloc(n);
  vexa::bench::note_alloc(p);
  return p;
}
void* calloc(std::size_t a, std::size_t b) {
  void* p = __libc_calloc(a, b);
  vexa::bench::note_alloc(p);
  return p;
}
void* realloc(void* old, std::size_t n) {
  vexa::bench::note_free(old);
  void* p = __libc_realloc(old, n);
  vexa::bench::note_alloc(p ? p : (n == 0 ? nullptr : old));
  return p;
}
void free(void* p) {
  vexa::bench::note_free(p);
  __libc_free(p);
}
void* memalign(std::size_t a, std::size_t n) {
  void* p = __libc_memalign(a, n);
  vexa::bench::note_alloc(p);
  return p;
}
void* aligned_alloc(std::size_t a, std::size_t n) { return memalign(a, n); }
int posix_memalign(void** out, std::size_t a, std::size_t n) {
  *out = memalign(a, n);
  return *out ? 0 : ENOMEM;
}
}

// A global operator new that counts every allocation, for benchmarks that
// print heap allocations per operation. Include it in exactly one source
// file of a benchmark binary: it replaces the program's operator new.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace vexa::bench {

inline std::atomic<std::uint64_t> g_allocations{0};

}  // namespace vexa::bench

void* operator new(std::size_t n) {
  vexa::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

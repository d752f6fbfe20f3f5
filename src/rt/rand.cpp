#include "rt/rand.hpp"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "base/wire.hpp"

namespace vexa::rt {
namespace {

// The generator is the kernel's CSPRNG (getrandom), read in blocks into a
// per-thread buffer. One system call then serves a thousand bytes, which
// keeps per-packet nonces and padding cheap on small routers, while the
// randomness stays the kernel's (seeding and reseeding are its business and
// no cipher of ours is involved). Bytes are wiped as they are handed out so
// that memory never holds numbers already used or still to come longer
// than necessary.
constexpr std::size_t kBlock = 1024;

// A forked child must not hand out the same buffered bytes as its parent:
// the child's first draw sees a new epoch and drops the copy it inherited.
std::atomic<std::uint32_t> fork_epoch{0};

void on_fork_child() { fork_epoch.fetch_add(1, std::memory_order_relaxed); }

struct ForkWatch {
  ForkWatch() { ::pthread_atfork(nullptr, nullptr, on_fork_child); }
};

[[noreturn]] void entropy_failure(int code) {
  std::fprintf(stderr, "SystemRand: operating-system entropy source unavailable: %s\n", ::strerror(code));
  std::abort();
}

// Kernels older than getrandom(2) fall back to /dev/urandom.
void read_urandom(std::uint8_t* out, std::size_t len) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) entropy_failure(errno);
  while (len > 0) {
    const ssize_t n = ::read(fd, out, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) entropy_failure(n < 0 ? errno : EIO);
    out += n;
    len -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Blocks only while the kernel pool is not yet initialised (early boot),
// which is the price of never handing out predictable numbers.
void os_random(std::uint8_t* out, std::size_t len) {
  while (len > 0) {
    const ssize_t n = ::getrandom(out, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOSYS) return read_urandom(out, len);
      entropy_failure(errno);
    }
    out += n;
    len -= static_cast<std::size_t>(n);
  }
}

struct ThreadBuffer {
  std::uint8_t bytes[kBlock];
  std::size_t pos = kBlock;  // bytes[pos, kBlock) are unused
  std::uint32_t epoch = 0;
};

void fill(std::uint8_t* out, std::size_t len) {
  static ForkWatch watch;
  thread_local ThreadBuffer tb;
  const std::uint32_t epoch = fork_epoch.load(std::memory_order_relaxed);
  if (tb.epoch != epoch) {
    ::explicit_bzero(tb.bytes, kBlock);
    tb.pos = kBlock;
    tb.epoch = epoch;
  }
  // Large requests (keys, long padding) go straight to the kernel.
  if (len >= kBlock) return os_random(out, len);
  while (len > 0) {
    if (tb.pos == kBlock) {
      os_random(tb.bytes, kBlock);
      tb.pos = 0;
    }
    const std::size_t n = std::min(len, kBlock - tb.pos);
    std::memcpy(out, tb.bytes + tb.pos, n);
    ::explicit_bzero(tb.bytes + tb.pos, n);
    tb.pos += n;
    out += n;
    len -= n;
  }
}

}  // namespace

WideProduct mul_wide(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t a_lo = a & 0xffffffffu, a_hi = a >> 32;
  const std::uint64_t b_lo = b & 0xffffffffu, b_hi = b >> 32;
  const std::uint64_t ll = a_lo * b_lo;
  const std::uint64_t lh = a_lo * b_hi;
  const std::uint64_t hl = a_hi * b_lo;
  const std::uint64_t hh = a_hi * b_hi;
  // The middle column collects at most three 32-bit quantities, so it fits.
  const std::uint64_t mid = (ll >> 32) + (lh & 0xffffffffu) + (hl & 0xffffffffu);
  return {hh + (lh >> 32) + (hl >> 32) + (mid >> 32), (mid << 32) | (ll & 0xffffffffu)};
}

void SystemRand::fill_bytes(base::ByteSpan out) {
  if (!out.empty()) fill(out.data(), out.size());
}

std::uint64_t SystemRand::next_u64() {
  std::uint8_t b[8];
  fill(b, sizeof b);
  return base::wire::load_le64(b);
}

double SystemRand::next_f64() {
  constexpr std::uint64_t kMask = (std::uint64_t{1} << 53) - 1;
  constexpr double kScale = 1.0 / static_cast<double>(std::uint64_t{1} << 53);
  return static_cast<double>(next_u64() & kMask) * kScale;
}

std::int64_t SystemRand::intn(std::int64_t n) {
  if (n < 1) {
    std::fprintf(stderr, "RuntimeRand::intn: n must be >= 1 (got %lld)\n", static_cast<long long>(n));
    std::abort();
  }
  const auto range = static_cast<std::uint64_t>(n);
  const WideProduct p = mul_wide(next_u64(), range);
  std::uint64_t result = p.hi;
  // The low word close to the top means the product may carry into the
  // result once the following bits are known: one more word settles it
  // (the bias left is below 2^-64 per draw).
  if (p.lo > std::uint64_t{0} - range) {
    const std::uint64_t extra = mul_wide(next_u64(), range).hi;
    if (p.lo + extra < p.lo) ++result;
  }
  return static_cast<std::int64_t>(result);
}

}  // namespace vexa::rt

// Poly1305 in limbs of 44, 44 and 42 bits (h = h0 + h1 2^44 + h2 2^88).
//
// A product h r modulo p = 2^130 - 5 folds what passes 2^130 back times 5:
// h1 r2 and h2 r1 land at 2^132, which is 20 modulo p, and h2 r2 at 2^176,
// which is 20 at 2^44; so with s1 = 20 r1 and s2 = 20 r2
//   d0 = h0 r0 + h1 s2 + h2 s1,  d1 = h0 r1 + h1 r0 + h2 s2,
//   d2 = h0 r2 + h1 r1 + h2 r0,
// and a carry chain brings the limbs back under 44/44/42 bits (give or
// take a carry), small enough for the next product.
//
// The vector form (poly1305_lanes.hpp) runs sixteen such accumulators,
// lane j taking blocks j, j+16, j+32, ...: each step multiplies all of
// them by r^16 and adds the next sixteen blocks, and at the end lane j is
// multiplied by r^(16-j) and the lanes summed, which is the one
// accumulator's value. The 52-bit multiply gives each product as its low
// and high 52 bits; the high part is 2^8 up the next limb.
#include "crypto/poly1305_ifma.hpp"

#include "crypto/poly1305_lanes.hpp"

#if defined(__x86_64__)

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace vexa::crypto::detail {

#define VEXA_IFMA __attribute__((target("avx512f,avx512ifma")))

namespace {

using u128 = unsigned __int128;

using poly_lanes::carry;
using poly_lanes::kHighBit;
using poly_lanes::kMask42;
using poly_lanes::kMask44;
// Fewer blocks than this go one at a time: making r^2 .. r^8 and folding
// the lanes costs about as much as sixteen single steps.
constexpr std::size_t kVectorBlocks = 16;

// This file builds for x86-64 alone, whose words are little-endian.
std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void store_le64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, sizeof v); }

// A 128-bit number, as two words, into limbs.
void split(std::uint64_t lo, std::uint64_t hi, std::uint64_t* limbs) {
  limbs[0] = lo & kMask44;
  limbs[1] = ((lo >> 44) | (hi << 20)) & kMask44;
  limbs[2] = hi >> 24;
}

// out = a b modulo p, partly reduced.
void multiply(const std::uint64_t* a, const std::uint64_t* b, std::uint64_t* out) {
  const std::uint64_t s1 = b[1] * 20, s2 = b[2] * 20;
  const u128 d0 = u128{a[0]} * b[0] + u128{a[1]} * s2 + u128{a[2]} * s1;
  u128 d1 = u128{a[0]} * b[1] + u128{a[1]} * b[0] + u128{a[2]} * s2;
  u128 d2 = u128{a[0]} * b[2] + u128{a[1]} * b[1] + u128{a[2]} * b[0];
  std::uint64_t h0 = static_cast<std::uint64_t>(d0) & kMask44;
  d1 += static_cast<std::uint64_t>(d0 >> 44);
  std::uint64_t h1 = static_cast<std::uint64_t>(d1) & kMask44;
  d2 += static_cast<std::uint64_t>(d1 >> 44);
  const std::uint64_t h2 = static_cast<std::uint64_t>(d2) & kMask42;
  h0 += static_cast<std::uint64_t>(d2 >> 42) * 5;
  h1 += h0 >> 44;
  h0 &= kMask44;
  out[0] = h0;
  out[1] = h1;
  out[2] = h2;
}

// `groups` runs of eight blocks folded into h: pairs of them as a run of
// steps, an odd one last on the run's powers.
VEXA_IFMA void hash_groups(std::uint64_t* h, const std::uint64_t* r, const std::uint8_t* p, std::size_t groups) {
  using namespace poly_lanes;
  const std::size_t pairs = groups / 2;
  Lanes p8;
  if (pairs > 0) {
    LaneRun run;
    run.begin(h, r, p);
    for (std::size_t i = 1; i < pairs; ++i) run.step(p + 256 * i);
    run.end(h);
    p += 256 * pairs;
    p8 = run.powers.low;
  } else {
    p8 = raise(r).low;
  }
  if (groups % 2 != 0) sum_into(h, multiply_by(add_blocks(start_lanes(h), p), p8));
}

}  // namespace

void Poly1305Ifma::start(const std::uint8_t* key) {
  // r clamped: the top four bits of each 32-bit word and the low two of
  // the upper three cleared.
  split(load_le64(key) & 0x0ffffffc0fffffffULL, load_le64(key + 8) & 0x0ffffffc0ffffffcULL, r_);
  s_[0] = load_le64(key + 16);
  s_[1] = load_le64(key + 24);
  h_[0] = h_[1] = h_[2] = 0;
  partial_len_ = 0;
}

void Poly1305Ifma::blocks(const std::uint8_t* data, std::size_t count) {
  if (count >= kVectorBlocks) {
    const std::size_t groups = count / 8;
    hash_groups(h_, r_, data, groups);
    data += groups * 128;
    count -= groups * 8;
  }
  for (; count > 0; --count, data += 16) {
    std::uint64_t m[3];
    split(load_le64(data), load_le64(data + 8), m);
    h_[0] += m[0];
    h_[1] += m[1];
    h_[2] += m[2] | kHighBit;
    multiply(h_, r_, h_);
  }
}

void Poly1305Ifma::update(const std::uint8_t* data, std::size_t n) {
  if (partial_len_ > 0) {
    const std::size_t m = std::min<std::size_t>(16 - partial_len_, n);
    std::memcpy(partial_ + partial_len_, data, m);
    partial_len_ += static_cast<unsigned>(m);
    data += m;
    n -= m;
    if (partial_len_ < 16) return;
    blocks(partial_, 1);
    partial_len_ = 0;
  }
  blocks(data, n / 16);
  data += n / 16 * 16;
  n %= 16;
  std::memcpy(partial_, data, n);
  partial_len_ = static_cast<unsigned>(n);
}

void Poly1305Ifma::pad() {
  if (partial_len_ == 0) return;
  std::memset(partial_ + partial_len_, 0, 16 - partial_len_);
  blocks(partial_, 1);
  partial_len_ = 0;
}

void Poly1305Ifma::finish(std::uint8_t* tag) {
  if (partial_len_ > 0) {
    // A short last block ends in a 1 byte and has no 2^128 bit.
    std::uint8_t last[16] = {};
    std::memcpy(last, partial_, partial_len_);
    last[partial_len_] = 1;
    std::uint64_t m[3];
    split(load_le64(last), load_le64(last + 8), m);
    for (int i = 0; i < 3; ++i) h_[i] += m[i];
    multiply(h_, r_, h_);
  }
  carry(h_);
  // h - p, taken when it does not go below zero (h >= p), without a branch.
  std::uint64_t g[3];
  g[0] = h_[0] + 5;
  g[1] = h_[1] + (g[0] >> 44);
  g[0] &= kMask44;
  g[2] = h_[2] + (g[1] >> 44) - (std::uint64_t{1} << 42);
  g[1] &= kMask44;
  const std::uint64_t keep_g = (g[2] >> 63) - 1;
  for (int i = 0; i < 3; ++i) h_[i] = (h_[i] & ~keep_g) | (g[i] & keep_g);
  // (h + s) modulo 2^128.
  const u128 low = u128{h_[0] | h_[1] << 44} + s_[0];
  const std::uint64_t high = (h_[1] >> 20 | h_[2] << 24) + s_[1] + static_cast<std::uint64_t>(low >> 64);
  store_le64(tag, static_cast<std::uint64_t>(low));
  store_le64(tag + 8, high);
}

}  // namespace vexa::crypto::detail

#undef VEXA_IFMA
#pragma GCC diagnostic pop

#endif

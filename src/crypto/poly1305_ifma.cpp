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
// The vector form runs eight such accumulators, lane j taking blocks j,
// j+8, j+16, ...: each step multiplies all eight by r^8 and adds the next
// eight blocks, and at the end lane j is multiplied by r^(8-j) and the
// lanes summed, which is the one accumulator's value. The 52-bit multiply
// gives each product as its low and high 52 bits; the high part is 2^8 up
// the next limb.
#include "crypto/poly1305_ifma.hpp"

#if defined(__x86_64__)

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace vexa::crypto::detail {

#define VEXA_IFMA __attribute__((target("avx512f,avx512ifma")))
#define VEXA_IFMA_INLINE VEXA_IFMA inline __attribute__((always_inline))

namespace {

using u128 = unsigned __int128;

constexpr std::uint64_t kMask44 = (std::uint64_t{1} << 44) - 1;
constexpr std::uint64_t kMask42 = (std::uint64_t{1} << 42) - 1;
// The 2^128 bit of every whole block, at 2^88.
constexpr std::uint64_t kHighBit = std::uint64_t{1} << 40;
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

// Limbs carried until each is under its width, h1 and h2 included.
void carry(std::uint64_t* h) {
  for (int pass = 0; pass < 2; ++pass) {
    h[2] += h[1] >> 44;
    h[1] &= kMask44;
    h[0] += (h[2] >> 42) * 5;
    h[2] &= kMask42;
    h[1] += h[0] >> 44;
    h[0] &= kMask44;
  }
}

// ---- eight lanes ---------------------------------------------------------

struct Lanes {
  __m512i l0, l1, l2;
};

VEXA_IFMA_INLINE __m512i times20(__m512i v) {
  return _mm512_add_epi64(_mm512_slli_epi64(v, 4), _mm512_slli_epi64(v, 2));
}

// Each lane's accumulator times its own (or a broadcast) multiplier.
VEXA_IFMA_INLINE Lanes multiply_lanes(const Lanes& a, const Lanes& r, __m512i s1, __m512i s2) {
  const __m512i zero = _mm512_setzero_si512();
  __m512i lo0 = _mm512_madd52lo_epu64(zero, a.l0, r.l0);
  __m512i hi0 = _mm512_madd52hi_epu64(zero, a.l0, r.l0);
  __m512i lo1 = _mm512_madd52lo_epu64(zero, a.l0, r.l1);
  __m512i hi1 = _mm512_madd52hi_epu64(zero, a.l0, r.l1);
  __m512i lo2 = _mm512_madd52lo_epu64(zero, a.l0, r.l2);
  __m512i hi2 = _mm512_madd52hi_epu64(zero, a.l0, r.l2);
  lo0 = _mm512_madd52lo_epu64(lo0, a.l1, s2);
  hi0 = _mm512_madd52hi_epu64(hi0, a.l1, s2);
  lo1 = _mm512_madd52lo_epu64(lo1, a.l1, r.l0);
  hi1 = _mm512_madd52hi_epu64(hi1, a.l1, r.l0);
  lo2 = _mm512_madd52lo_epu64(lo2, a.l1, r.l1);
  hi2 = _mm512_madd52hi_epu64(hi2, a.l1, r.l1);
  lo0 = _mm512_madd52lo_epu64(lo0, a.l2, s1);
  hi0 = _mm512_madd52hi_epu64(hi0, a.l2, s1);
  lo1 = _mm512_madd52lo_epu64(lo1, a.l2, s2);
  hi1 = _mm512_madd52hi_epu64(hi1, a.l2, s2);
  lo2 = _mm512_madd52lo_epu64(lo2, a.l2, r.l0);
  hi2 = _mm512_madd52hi_epu64(hi2, a.l2, r.l0);
  // Low parts at their limb, high parts 2^8 up the next; past h2 is 2^132.
  const __m512i mask44 = _mm512_set1_epi64(static_cast<long long>(kMask44));
  __m512i t0 = lo0;
  __m512i t1 = _mm512_add_epi64(lo1, _mm512_slli_epi64(hi0, 8));
  __m512i t2 = _mm512_add_epi64(lo2, _mm512_slli_epi64(hi1, 8));
  const __m512i t3 = _mm512_slli_epi64(hi2, 8);
  t1 = _mm512_add_epi64(t1, _mm512_srli_epi64(t0, 44));
  t0 = _mm512_and_si512(t0, mask44);
  t2 = _mm512_add_epi64(t2, _mm512_srli_epi64(t1, 44));
  t1 = _mm512_and_si512(t1, mask44);
  // What passed 2^130: t2's top and four times t3, each worth 5.
  const __m512i over = _mm512_add_epi64(_mm512_srli_epi64(t2, 42), _mm512_slli_epi64(t3, 2));
  t2 = _mm512_and_si512(t2, _mm512_set1_epi64(static_cast<long long>(kMask42)));
  t0 = _mm512_add_epi64(t0, _mm512_add_epi64(over, _mm512_slli_epi64(over, 2)));
  t1 = _mm512_add_epi64(t1, _mm512_srli_epi64(t0, 44));
  t0 = _mm512_and_si512(t0, mask44);
  return {t0, t1, t2};
}

// Eight blocks, block j into lane j, added to the accumulators.
VEXA_IFMA_INLINE Lanes add_blocks(const Lanes& a, const std::uint8_t* p) {
  const __m512i x = _mm512_loadu_si512(p), y = _mm512_loadu_si512(p + 64);
  const __m512i lo = _mm512_permutex2var_epi64(x, _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0), y);
  const __m512i hi = _mm512_permutex2var_epi64(x, _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1), y);
  const __m512i mask44 = _mm512_set1_epi64(static_cast<long long>(kMask44));
  const __m512i m0 = _mm512_and_si512(lo, mask44);
  const __m512i m1 = _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(lo, 44), _mm512_slli_epi64(hi, 20)), mask44);
  const __m512i m2 = _mm512_or_si512(_mm512_srli_epi64(hi, 24), _mm512_set1_epi64(static_cast<long long>(kHighBit)));
  return {_mm512_add_epi64(a.l0, m0), _mm512_add_epi64(a.l1, m1), _mm512_add_epi64(a.l2, m2)};
}

VEXA_IFMA_INLINE Lanes broadcast_lane0(const Lanes& v) {
  const __m512i zero = _mm512_setzero_si512();
  return {_mm512_permutexvar_epi64(zero, v.l0), _mm512_permutexvar_epi64(zero, v.l1),
          _mm512_permutexvar_epi64(zero, v.l2)};
}

VEXA_IFMA_INLINE Lanes multiply_by(const Lanes& a, const Lanes& r) {
  return multiply_lanes(a, r, times20(r.l1), times20(r.l2));
}

VEXA_IFMA_INLINE Lanes add_lanes(const Lanes& a, const Lanes& b) {
  return {_mm512_add_epi64(a.l0, b.l0), _mm512_add_epi64(a.l1, b.l1), _mm512_add_epi64(a.l2, b.l2)};
}

// The lanes summed into h, carried.
VEXA_IFMA_INLINE void sum_into(std::uint64_t* h, const Lanes& a) {
  h[0] = static_cast<std::uint64_t>(_mm512_reduce_add_epi64(a.l0));
  h[1] = static_cast<std::uint64_t>(_mm512_reduce_add_epi64(a.l1));
  h[2] = static_cast<std::uint64_t>(_mm512_reduce_add_epi64(a.l2));
  carry(h);
}

// The running h joins a run's first block: h r^n + m_0 r^n + ... =
// (h + m_0) r^n + ...
VEXA_IFMA_INLINE Lanes start_lanes(const std::uint64_t* h, const std::uint8_t* p) {
  const Lanes a{_mm512_maskz_mov_epi64(1, _mm512_set1_epi64(static_cast<long long>(h[0]))),
                _mm512_maskz_mov_epi64(1, _mm512_set1_epi64(static_cast<long long>(h[1]))),
                _mm512_maskz_mov_epi64(1, _mm512_set1_epi64(static_cast<long long>(h[2])))};
  return add_blocks(a, p);
}

VEXA_IFMA_INLINE Lanes blend(__mmask8 take, const Lanes& base, const Lanes& taken) {
  return {_mm512_mask_mov_epi64(base.l0, take, taken.l0), _mm512_mask_mov_epi64(base.l1, take, taken.l1),
          _mm512_mask_mov_epi64(base.l2, take, taken.l2)};
}

// r^8 .. r^1 and r^16 .. r^9 in four multiplies of all lanes at once:
// r^2; then (r^2, r^2, r^2, r) times (r^2, r, 1, 1) is r^4 .. r^1 in each
// half; the upper half times r^4; all of it times r^8.
struct Powers {
  Lanes low, high;
};

VEXA_IFMA_INLINE Powers raise(const std::uint64_t* r) {
  const __m512i zero = _mm512_setzero_si512();
  const Lanes one{_mm512_set1_epi64(1), zero, zero};
  const Lanes r1{_mm512_set1_epi64(static_cast<long long>(r[0])), _mm512_set1_epi64(static_cast<long long>(r[1])),
                 _mm512_set1_epi64(static_cast<long long>(r[2]))};
  const Lanes r2 = multiply_by(r1, r1);
  const Lanes quarter = multiply_by(blend(0x77, r1, r2), blend(0x11, blend(0x22, one, r1), r2));
  const Lanes p8 = multiply_by(quarter, blend(0x0f, one, broadcast_lane0(quarter)));
  return {p8, multiply_by(p8, broadcast_lane0(p8))};
}

// `groups` runs of eight blocks folded into h. Two sets of lanes take
// turns (blocks 0-7 and 8-15 of every 256 bytes, each step times r^16),
// so that one set's multiply runs while the other's waits on its carries.
// The powers are made per run: they are worth keeping only for a message,
// and a context should not carry them between messages.
VEXA_IFMA void hash_groups(std::uint64_t* h, const std::uint64_t* r, const std::uint8_t* p, std::size_t groups) {
  const Powers powers = raise(r);
  const Lanes& p8 = powers.low;
  if (groups >= 2) {
    const Lanes& p16 = powers.high;
    const Lanes r16 = broadcast_lane0(p16);
    const __m512i s1 = times20(r16.l1), s2 = times20(r16.l2);
    Lanes a = start_lanes(h, p);
    Lanes b = add_blocks(Lanes{_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()}, p + 128);
    const std::size_t pairs = groups / 2;
    for (std::size_t i = 1; i < pairs; ++i) {
      a = add_blocks(multiply_lanes(a, r16, s1, s2), p + 256 * i);
      b = add_blocks(multiply_lanes(b, r16, s1, s2), p + 256 * i + 128);
    }
    sum_into(h, add_lanes(multiply_by(a, p16), multiply_by(b, p8)));
    p += 256 * pairs;
    groups -= 2 * pairs;
  }
  if (groups == 1) sum_into(h, multiply_by(start_lanes(h, p), p8));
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

#undef VEXA_IFMA_INLINE
#undef VEXA_IFMA
#pragma GCC diagnostic pop

#endif

// Poly1305's sixteen-accumulator form on the 52-bit multiply instructions,
// for the two files that run it: Poly1305Ifma, which hashes the runs of
// blocks it is given, and the ChaCha20-Poly1305 AEAD, which lays out a
// whole message (associated data, text, lengths) as one run.
//
// Limbs of 44, 44 and 42 bits (poly1305_ifma.cpp says how a product is
// reduced). Eight accumulators per register set, lane j taking blocks j,
// j+8, j+16, ...; two sets take turns over each 256 bytes (blocks 0-7 and
// 8-15), each step times r^16, and the end multiplies lane j of each set
// by its own power and sums the lanes into the one accumulator.
//
// Internal to this library; included only where x86-64 code is built.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

namespace vexa::crypto::detail::poly_lanes {

#define VEXA_IFMA_INLINE __attribute__((target("avx512f,avx512ifma"))) inline __attribute__((always_inline))

inline constexpr std::uint64_t kMask44 = (std::uint64_t{1} << 44) - 1;
inline constexpr std::uint64_t kMask42 = (std::uint64_t{1} << 42) - 1;
// The 2^128 bit of every whole block, at 2^88.
inline constexpr std::uint64_t kHighBit = std::uint64_t{1} << 40;

// Limbs carried until each is under its width, h1 and h2 included.
inline void carry(std::uint64_t* h) {
  for (int pass = 0; pass < 2; ++pass) {
    h[2] += h[1] >> 44;
    h[1] &= kMask44;
    h[0] += (h[2] >> 42) * 5;
    h[2] &= kMask42;
    h[1] += h[0] >> 44;
    h[0] &= kMask44;
  }
}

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

// Eight blocks, block j into lane j, added to the accumulators; the
// 2^128 bit in the lanes of `whole` only (the others are zero blocks put
// in front of a message, which must leave a zero accumulator as it is).
VEXA_IFMA_INLINE Lanes add_blocks(const Lanes& a, const std::uint8_t* p, __mmask8 whole = 0xff) {
  const __m512i x = _mm512_loadu_si512(p), y = _mm512_loadu_si512(p + 64);
  const __m512i lo = _mm512_permutex2var_epi64(x, _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0), y);
  const __m512i hi = _mm512_permutex2var_epi64(x, _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1), y);
  const __m512i mask44 = _mm512_set1_epi64(static_cast<long long>(kMask44));
  const __m512i m0 = _mm512_and_si512(lo, mask44);
  const __m512i m1 = _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(lo, 44), _mm512_slli_epi64(hi, 20)), mask44);
  const __m512i m2 = _mm512_mask_or_epi64(_mm512_srli_epi64(hi, 24), whole, _mm512_srli_epi64(hi, 24),
                                          _mm512_set1_epi64(static_cast<long long>(kHighBit)));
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

// The running h in lane 0, where it joins a run's first block: h r^n +
// m_0 r^n + ... = (h + m_0) r^n + ...
VEXA_IFMA_INLINE Lanes start_lanes(const std::uint64_t* h) {
  return {_mm512_maskz_mov_epi64(1, _mm512_set1_epi64(static_cast<long long>(h[0]))),
          _mm512_maskz_mov_epi64(1, _mm512_set1_epi64(static_cast<long long>(h[1]))),
          _mm512_maskz_mov_epi64(1, _mm512_set1_epi64(static_cast<long long>(h[2])))};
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

// A run of 256-byte steps joined to the accumulator h: begin with the
// first step, any number of steps more, then end, which folds the lanes
// into h.
struct LaneRun {
  Powers powers;
  Lanes r16;
  __m512i s1, s2;
  Lanes a, b;

  // The powers are made per run: they are worth keeping only for a
  // message, and a context should not carry them between messages.
  // `whole` marks the first step's blocks that carry the 2^128 bit.
  VEXA_IFMA_INLINE void begin(const std::uint64_t* h, const std::uint64_t* r, const std::uint8_t* data,
                              std::uint16_t whole = 0xffff) {
    powers = raise(r);
    r16 = broadcast_lane0(powers.high);
    s1 = times20(r16.l1);
    s2 = times20(r16.l2);
    a = add_blocks(start_lanes(h), data, static_cast<__mmask8>(whole));
    b = add_blocks(Lanes{_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()}, data + 128,
                   static_cast<__mmask8>(whole >> 8));
  }

  VEXA_IFMA_INLINE void step(const std::uint8_t* data) {
    a = add_blocks(multiply_lanes(a, r16, s1, s2), data);
    b = add_blocks(multiply_lanes(b, r16, s1, s2), data + 128);
  }

  VEXA_IFMA_INLINE void end(std::uint64_t* h) {
    sum_into(h, add_lanes(multiply_by(a, powers.high), multiply_by(b, powers.low)));
  }
};

#undef VEXA_IFMA_INLINE

}  // namespace vexa::crypto::detail::poly_lanes

#pragma GCC diagnostic pop

#endif

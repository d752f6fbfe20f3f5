// AES-GCM (NIST SP 800-38D) on VAES and VPCLMULQDQ over 512-bit registers,
// or 256-bit ones where the processor has no AVX-512.
//
// Representation. GCM numbers the bits of a block from the top bit of its
// first byte, as the coefficients x^0 .. x^127 of a polynomial over GF(2),
// reduced modulo P = x^128 + x^7 + x^2 + x + 1. Reversing a block's bytes
// turns it into a 128-bit integer whose bit i is the coefficient of
// x^(127-i): the bit-reflected form the carry-less multiply works in
// without reversing bits. A carry-less product of two such integers is the
// reflection of the field product shifted by one bit, and its reduction is
// cheapest done Montgomery-style modulo the reflected polynomial
// x^128 + x^127 + x^126 + x^121 + 1, which divides by x^128 as it folds.
// Both effects are paid once, at key set-up: each power of H is kept as
// H^i * x (a one-bit shift with the polynomial folded in), so that a
// block times a stored power, reduced, is exactly the reflected product.
//
// Speed. CTR runs four counter blocks per instruction, sixteen blocks in
// flight; GHASH multiplies sixteen blocks by H^16 .. H^1 and sums the
// unreduced products, so one reduction serves sixteen blocks; opening
// hashes the ciphertext it has just loaded, in the same pass. A message's
// last, short batch uses masked loads and stores, so no byte past the
// caller's buffers is read or written and a partial block hashes as if
// zero-padded.
#include "crypto/gcm_vaes.hpp"
#include "crypto/tag_check.hpp"

#if VEXA_VAES_GCM

// GCC 12's AVX-512 headers fill unused lanes from a deliberately
// undefined vector and then warn about it at every use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

namespace vexa::crypto::detail {

// Three targets: one-block code (key schedule, H, a cut block, the tag)
// that both widths inline; the 512-bit batches; the 256-bit batches, for
// processors with the wide AES and carry-less multiply but no AVX-512.
#define VEXA_BASE __attribute__((target("aes,pclmul,avx2")))
#define VEXA_BASE_INLINE VEXA_BASE inline __attribute__((always_inline))
#define VEXA_WIDE __attribute__((target("aes,pclmul,avx2,avx512f,avx512bw,avx512vl,vaes,vpclmulqdq")))
#define VEXA_WIDE_INLINE VEXA_WIDE inline __attribute__((always_inline))
#define VEXA_YMM __attribute__((target("aes,pclmul,avx2,vaes,vpclmulqdq")))
#define VEXA_YMM_INLINE VEXA_YMM inline __attribute__((always_inline))

namespace {

// GCM's message limit: 2^32 - 2 blocks, past which the 32-bit counter
// would come round to a keystream block already used.
constexpr std::uint64_t kMaxTextLen = (std::uint64_t{1} << 36) - 32;

// ---- byte order -------------------------------------------------------

VEXA_BASE_INLINE __m128i reverse_mask128() {
  return _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

VEXA_BASE_INLINE __m128i reverse_block(__m128i v) { return _mm_shuffle_epi8(v, reverse_mask128()); }

// Each 128-bit lane byte-reversed: a counter block kept reversed becomes
// the block AES takes, and a data block becomes the multiply's form.
VEXA_WIDE_INLINE __m512i reverse_lanes(__m512i v) {
  return _mm512_shuffle_epi8(v, _mm512_broadcast_i32x4(reverse_mask128()));
}

VEXA_BASE_INLINE __m128i load_block(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

VEXA_BASE_INLINE void store_block(std::uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// The first `bytes` bytes (at most 64) selected, for masked loads and
// stores of a message's last vector.
inline __mmask64 byte_mask(std::size_t bytes) { return bytes >= 64 ? ~__mmask64{0} : (__mmask64{1} << bytes) - 1; }

// ---- key schedule (AES-NI) ---------------------------------------------

// One step of the AES key expansion: each word of the previous round key
// xored into every later word (three shifted xors), then the assist's
// SubWord/RotWord/rcon word on all four.
VEXA_BASE_INLINE __m128i key_step(__m128i key, __m128i assist) {
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  return _mm_xor_si128(key, assist);
}

template <int Rcon>
VEXA_BASE_INLINE __m128i rotated_step(__m128i key, __m128i from) {
  return key_step(key, _mm_shuffle_epi32(_mm_aeskeygenassist_si128(from, Rcon), 0xff));
}

// AES-256's odd round keys take SubWord of the last word, no rotation and
// no rcon.
VEXA_BASE_INLINE __m128i plain_step(__m128i key, __m128i from) {
  return key_step(key, _mm_shuffle_epi32(_mm_aeskeygenassist_si128(from, 0), 0xaa));
}

VEXA_BASE void expand_key_128(const std::uint8_t* key, __m128i* rk) {
  rk[0] = load_block(key);
  rk[1] = rotated_step<0x01>(rk[0], rk[0]);
  rk[2] = rotated_step<0x02>(rk[1], rk[1]);
  rk[3] = rotated_step<0x04>(rk[2], rk[2]);
  rk[4] = rotated_step<0x08>(rk[3], rk[3]);
  rk[5] = rotated_step<0x10>(rk[4], rk[4]);
  rk[6] = rotated_step<0x20>(rk[5], rk[5]);
  rk[7] = rotated_step<0x40>(rk[6], rk[6]);
  rk[8] = rotated_step<0x80>(rk[7], rk[7]);
  rk[9] = rotated_step<0x1b>(rk[8], rk[8]);
  rk[10] = rotated_step<0x36>(rk[9], rk[9]);
}

VEXA_BASE void expand_key_256(const std::uint8_t* key, __m128i* rk) {
  rk[0] = load_block(key);
  rk[1] = load_block(key + 16);
  rk[2] = rotated_step<0x01>(rk[0], rk[1]);
  rk[3] = plain_step(rk[1], rk[2]);
  rk[4] = rotated_step<0x02>(rk[2], rk[3]);
  rk[5] = plain_step(rk[3], rk[4]);
  rk[6] = rotated_step<0x04>(rk[4], rk[5]);
  rk[7] = plain_step(rk[5], rk[6]);
  rk[8] = rotated_step<0x08>(rk[6], rk[7]);
  rk[9] = plain_step(rk[7], rk[8]);
  rk[10] = rotated_step<0x10>(rk[8], rk[9]);
  rk[11] = plain_step(rk[9], rk[10]);
  rk[12] = rotated_step<0x20>(rk[10], rk[11]);
  rk[13] = plain_step(rk[11], rk[12]);
  rk[14] = rotated_step<0x40>(rk[12], rk[13]);
}

// One block, for H, E(K, J0) and the keystream of a block an update cuts.
VEXA_BASE_INLINE __m128i encrypt_block(const std::uint8_t (*rk)[16], unsigned rounds, __m128i b) {
  b = _mm_xor_si128(b, load_block(rk[0]));
  for (unsigned r = 1; r < rounds; ++r) b = _mm_aesenc_si128(b, load_block(rk[r]));
  return _mm_aesenclast_si128(b, load_block(rk[rounds]));
}

// ---- GHASH arithmetic ----------------------------------------------------

// x^63 + x^62 + x^57 in the high word: the reflected polynomial's terms
// below x^128 other than 1, as the fold multiplies by them.
VEXA_BASE_INLINE __m128i gf_poly() { return _mm_set_epi64x(static_cast<long long>(0xc200000000000000ULL), 1); }

VEXA_BASE_INLINE __m128i xor3(__m128i a, __m128i b, __m128i c) { return _mm_xor_si128(_mm_xor_si128(a, b), c); }
VEXA_WIDE_INLINE __m512i xor3(__m512i a, __m512i b, __m512i c) { return _mm512_ternarylogic_epi64(a, b, c, 0x96); }

// A 256-bit carry-less product, kept as its low, middle (at x^64) and high
// (at x^128) 128-bit parts so that many products can be summed before one
// reduction.
struct Product512 {
  __m512i lo, mi, hi;
};

VEXA_WIDE_INLINE void multiply_add(Product512& p, __m512i a, __m512i b) {
  p.lo = _mm512_xor_si512(p.lo, _mm512_clmulepi64_epi128(a, b, 0x00));
  p.mi = xor3(p.mi, _mm512_clmulepi64_epi128(a, b, 0x01), _mm512_clmulepi64_epi128(a, b, 0x10));
  p.hi = _mm512_xor_si512(p.hi, _mm512_clmulepi64_epi128(a, b, 0x11));
}

// Montgomery reduction in two 64-bit folds: the low word times the
// polynomial cancels it and moves the rest up by 64 bits, twice.
VEXA_WIDE_INLINE __m512i reduce(const Product512& p) {
  const __m512i poly = _mm512_broadcast_i32x4(gf_poly());
  const __m512i mi = xor3(p.mi, _mm512_shuffle_epi32(p.lo, _MM_PERM_BADC), _mm512_clmulepi64_epi128(p.lo, poly, 0x10));
  return xor3(p.hi, _mm512_shuffle_epi32(mi, _MM_PERM_BADC), _mm512_clmulepi64_epi128(mi, poly, 0x10));
}

// The four lanes summed: the reduction is linear, so the reduced lanes add
// up to the reduced sum.
VEXA_WIDE_INLINE __m128i sum_lanes(__m512i v) {
  const __m256i x = _mm256_xor_si256(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
  return _mm_xor_si128(_mm256_castsi256_si128(x), _mm256_extracti128_si256(x, 1));
}

// a * b reduced, one block.
VEXA_BASE_INLINE __m128i gf_multiply(__m128i a, __m128i b) {
  const __m128i poly = gf_poly();
  const __m128i lo = _mm_clmulepi64_si128(a, b, 0x00);
  const __m128i mi = _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x01), _mm_clmulepi64_si128(a, b, 0x10));
  const __m128i hi = _mm_clmulepi64_si128(a, b, 0x11);
  const __m128i m = xor3(mi, _mm_shuffle_epi32(lo, 0x4e), _mm_clmulepi64_si128(lo, poly, 0x10));
  return xor3(hi, _mm_shuffle_epi32(m, 0x4e), _mm_clmulepi64_si128(m, poly, 0x10));
}

// H (reflected) times x modulo the reflected polynomial: shifted up one
// bit, the polynomial folded back in when the top bit falls out.
VEXA_BASE_INLINE __m128i times_x(__m128i h) {
  const __m128i carry = _mm_slli_si128(_mm_srli_epi64(h, 63), 8);
  const __m128i shifted = _mm_or_si128(_mm_slli_epi64(h, 1), carry);
  const __m128i top = _mm_shuffle_epi32(_mm_srai_epi32(h, 31), 0xff);
  return _mm_xor_si128(shifted, _mm_and_si128(top, gf_poly()));
}

// Folds up to sixteen blocks (reflected, four per vector, zero past the
// last) into the accumulator y: y is added to the first block, block j of
// k is multiplied by H^(k-j), all products summed, then one reduction.
// `powers` holds H^16 .. H^1, so the k powers needed are its last k.
VEXA_WIDE_INLINE __m128i hash_batch(__m128i y, const __m512i* blocks, std::size_t k, const std::uint8_t (*powers)[16]) {
  const std::uint8_t* first = powers[16 - k];
  Product512 p{_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
#pragma GCC unroll 4
  for (std::size_t v = 0; v * 4 < k; ++v) {
    const std::size_t lanes = std::min<std::size_t>(4, k - v * 4);
    const __m512i h = lanes == 4
                          ? _mm512_loadu_si512(first + v * 64)
                          : _mm512_maskz_loadu_epi64(static_cast<__mmask8>((1u << (2 * lanes)) - 1), first + v * 64);
    const __m512i b = v == 0 ? _mm512_xor_si512(blocks[0], _mm512_zextsi128_si512(y)) : blocks[v];
    multiply_add(p, b, h);
  }
  return sum_lanes(reduce(p));
}

// GHASH over bytes, the last block zero-padded: the associated data.
VEXA_WIDE __m128i hash_bytes(__m128i y, const std::uint8_t* data, std::size_t n, const std::uint8_t (*powers)[16]) {
  __m512i blocks[4];
  for (; n >= 256; data += 256, n -= 256) {
#pragma GCC unroll 4
    for (int v = 0; v < 4; ++v) blocks[v] = reverse_lanes(_mm512_loadu_si512(data + v * 64));
    y = hash_batch(y, blocks, 16, powers);
  }
  if (n > 0) {
    const std::size_t k = (n + 15) / 16;
    for (std::size_t v = 0; v * 4 < k; ++v) {
      blocks[v] = reverse_lanes(_mm512_maskz_loadu_epi8(byte_mask(n - v * 64), data + v * 64));
    }
    y = hash_batch(y, blocks, k, powers);
  }
  return y;
}

// ---- CTR ----------------------------------------------------------------

// Sixteen counter blocks encrypted, four per vector. With `Hashing`,
// sixteen other blocks are hashed into y between the rounds: the
// multiplies wait on nothing the rounds make, so the two share the
// processor's cycles rather than following each other. y as it ends.
template <int Rounds, bool Hashing>
VEXA_WIDE_INLINE __m128i encrypt4(__m512i* b, const __m512i* rk, __m128i y, const __m512i* blocks,
                                  const std::uint8_t (*powers)[16]) {
  Product512 p{_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) b[i] = _mm512_xor_si512(b[i], rk[0]);
#pragma GCC unroll 14
  for (int r = 1; r < Rounds; ++r) {
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) b[i] = _mm512_aesenc_epi128(b[i], rk[r]);
    if (Hashing && r <= 4) {
      const int v = r - 1;
      const __m512i h = _mm512_loadu_si512(powers[0] + v * 64);
      multiply_add(p, v == 0 ? _mm512_xor_si512(blocks[0], _mm512_zextsi128_si512(y)) : blocks[v], h);
    }
  }
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) b[i] = _mm512_aesenclast_epi128(b[i], rk[Rounds]);
  return Hashing ? sum_lanes(reduce(p)) : y;
}

template <int Rounds>
VEXA_WIDE_INLINE __m512i encrypt1(__m512i b, const __m512i* rk) {
  b = _mm512_xor_si512(b, rk[0]);
#pragma GCC unroll 14
  for (int r = 1; r < Rounds; ++r) b = _mm512_aesenc_epi128(b, rk[r]);
  return _mm512_aesenclast_epi128(b, rk[Rounds]);
}

// The keystream of `n` bytes xored from `in` into `out` and the ciphertext
// hashed; `n` is whole blocks unless it ends the message. Sixteen blocks
// at a time, then one masked batch of what is left.
template <int Rounds, bool Decrypt>
VEXA_WIDE void ctr_hash(const std::uint8_t (*round_keys)[16], const std::uint8_t (*powers)[16], std::uint8_t* hash,
                        std::uint8_t* counter, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  __m512i rk[Rounds + 1];
#pragma GCC unroll 15
  for (int r = 0; r <= Rounds; ++r) rk[r] = _mm512_broadcast_i32x4(load_block(round_keys[r]));
  // Lane i counts from the stored counter plus i; the counter is the low
  // 32-bit word of each reversed lane, so a 32-bit add is GCM's inc32 and
  // never carries into the nonce.
  const __m128i start = load_block(counter);
  __m512i ctr =
      _mm512_add_epi32(_mm512_broadcast_i32x4(start), _mm512_set_epi32(0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0));
  const __m512i four = _mm512_set_epi32(0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4);
  __m128i y = load_block(hash);
  const std::size_t blocks_total = (n + 15) / 16;

  __m512i b[4], blocks[4];
  // Sealing, each batch's ciphertext is hashed between the next batch's
  // rounds (the last whole batch's after the loop). Opening, the hash of
  // the ciphertext read waits on nothing and already overlaps the rounds;
  // run between them it measured slower.
  bool behind = false;
  for (; n >= 256; in += 256, out += 256, n -= 256) {
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      b[i] = reverse_lanes(ctr);
      ctr = _mm512_add_epi32(ctr, four);
    }
    y = behind ? encrypt4<Rounds, true>(b, rk, y, blocks, powers) : encrypt4<Rounds, false>(b, rk, y, blocks, powers);
    // All four loaded before any store: `in` and `out` may be one buffer.
    __m512i d[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) d[i] = _mm512_loadu_si512(in + i * 64);
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      const __m512i o = _mm512_xor_si512(d[i], b[i]);
      _mm512_storeu_si512(out + i * 64, o);
      blocks[i] = reverse_lanes(Decrypt ? d[i] : o);
    }
    if constexpr (Decrypt) {
      y = hash_batch(y, blocks, 16, powers);
    } else {
      behind = true;
    }
  }
  if (behind) y = hash_batch(y, blocks, 16, powers);
  if (n > 0) {
    const std::size_t k = (n + 15) / 16;
    for (std::size_t v = 0; v * 4 < k; ++v) {
      const __mmask64 m = byte_mask(n - v * 64);
      const __m512i ks = encrypt1<Rounds>(reverse_lanes(ctr), rk);
      ctr = _mm512_add_epi32(ctr, four);
      const __m512i d = _mm512_maskz_loadu_epi8(m, in + v * 64);
      const __m512i o = _mm512_xor_si512(d, ks);
      _mm512_mask_storeu_epi8(out + v * 64, m, o);
      // Keystream past the message's end must not reach the hash.
      blocks[v] = reverse_lanes(Decrypt ? d : _mm512_maskz_mov_epi8(m, o));
    }
    y = hash_batch(y, blocks, k, powers);
  }
  store_block(hash, y);
  // The reversed block's first four bytes are the counter, little-endian
  // as this processor reads them.
  std::uint32_t low;
  std::memcpy(&low, counter, 4);
  low += static_cast<std::uint32_t>(blocks_total);
  std::memcpy(counter, &low, 4);
}

// ---- the same over 256-bit registers ------------------------------------
//
// For processors with VAES and VPCLMULQDQ but no AVX-512: two blocks per
// instruction, still sixteen in flight and one reduction per sixteen
// blocks. AVX2 has no byte-masked loads and stores, so a message's last,
// short batch goes through a zeroed block of the stack.

VEXA_YMM_INLINE __m256i reverse_lanes(__m256i v) {
  return _mm256_shuffle_epi8(v, _mm256_broadcastsi128_si256(reverse_mask128()));
}

VEXA_YMM_INLINE __m256i xor3(__m256i a, __m256i b, __m256i c) { return _mm256_xor_si256(_mm256_xor_si256(a, b), c); }

struct Product256 {
  __m256i lo, mi, hi;
};

// Karatsuba: three carry-less multiplies a block rather than four, the
// middle part summed as (a0 ^ a1)(b0 ^ b1) and the low and high parts
// taken out of it once, at the reduction. The multiplier is this width's
// narrowest port; the halves' xors are cheap.
VEXA_YMM_INLINE void multiply_add(Product256& p, __m256i a, __m256i b) {
  p.lo = _mm256_xor_si256(p.lo, _mm256_clmulepi64_epi128(a, b, 0x00));
  p.hi = _mm256_xor_si256(p.hi, _mm256_clmulepi64_epi128(a, b, 0x11));
  const __m256i a_halves = _mm256_xor_si256(a, _mm256_shuffle_epi32(a, 0x4e));
  const __m256i b_halves = _mm256_xor_si256(b, _mm256_shuffle_epi32(b, 0x4e));
  p.mi = _mm256_xor_si256(p.mi, _mm256_clmulepi64_epi128(a_halves, b_halves, 0x00));
}

VEXA_YMM_INLINE __m256i reduce(const Product256& p) {
  const __m256i poly = _mm256_broadcastsi128_si256(gf_poly());
  const __m256i middle = xor3(p.mi, p.lo, p.hi);
  const __m256i mi = xor3(middle, _mm256_shuffle_epi32(p.lo, 0x4e), _mm256_clmulepi64_epi128(p.lo, poly, 0x10));
  return xor3(p.hi, _mm256_shuffle_epi32(mi, 0x4e), _mm256_clmulepi64_epi128(mi, poly, 0x10));
}

VEXA_YMM_INLINE __m128i sum_lanes(__m256i v) {
  return _mm_xor_si128(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

// As hash_batch above, two blocks per vector: block j of k is multiplied
// by H^(k-j), the last k entries of `powers`; a vector whose second lane
// lies past the k-th block takes a zero there.
VEXA_YMM_INLINE __m128i hash_batch(__m128i y, const __m256i* blocks, std::size_t k, const std::uint8_t (*powers)[16]) {
  const std::uint8_t* first = powers[16 - k];
  Product256 p{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
#pragma GCC unroll 8
  for (std::size_t v = 0; v * 2 < k; ++v) {
    const __m256i h = v * 2 + 1 < k ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first + v * 32))
                                    : _mm256_inserti128_si256(_mm256_setzero_si256(), load_block(first + v * 32), 0);
    const __m256i b =
        v == 0 ? _mm256_xor_si256(blocks[0], _mm256_inserti128_si256(_mm256_setzero_si256(), y, 0)) : blocks[v];
    multiply_add(p, b, h);
  }
  return sum_lanes(reduce(p));
}

VEXA_YMM_INLINE __m256i load_pair(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

VEXA_YMM_INLINE void store_pair(std::uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

VEXA_YMM __m128i hash_bytes_ymm(__m128i y, const std::uint8_t* data, std::size_t n, const std::uint8_t (*powers)[16]) {
  __m256i blocks[8];
  for (; n >= 256; data += 256, n -= 256) {
#pragma GCC unroll 8
    for (int v = 0; v < 8; ++v) blocks[v] = reverse_lanes(load_pair(data + v * 32));
    y = hash_batch(y, blocks, 16, powers);
  }
  if (n > 0) {
    alignas(32) std::uint8_t last[256] = {};
    std::memcpy(last, data, n);
    const std::size_t k = (n + 15) / 16;
    for (std::size_t v = 0; v * 2 < k; ++v) blocks[v] = reverse_lanes(load_pair(last + v * 32));
    y = hash_batch(y, blocks, k, powers);
  }
  return y;
}

// As encrypt4: sixteen counter blocks in eight vectors, and with `Hashing`
// sixteen other blocks hashed between the rounds.
template <int Rounds, bool Hashing>
VEXA_YMM_INLINE __m128i encrypt8(__m256i* b, const __m256i* rk, __m128i y, const __m256i* blocks,
                                 const std::uint8_t (*powers)[16]) {
  Product256 p{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) b[i] = _mm256_xor_si256(b[i], rk[0]);
#pragma GCC unroll 14
  for (int r = 1; r < Rounds; ++r) {
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) b[i] = _mm256_aesenc_epi128(b[i], rk[r]);
    if (Hashing && r <= 8) {
      const int v = r - 1;
      const __m256i h = load_pair(powers[0] + v * 32);
      multiply_add(p, v == 0 ? _mm256_xor_si256(blocks[0], _mm256_inserti128_si256(_mm256_setzero_si256(), y, 0))
                             : blocks[v],
                   h);
    }
  }
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) b[i] = _mm256_aesenclast_epi128(b[i], rk[Rounds]);
  return Hashing ? sum_lanes(reduce(p)) : y;
}

template <int Rounds>
VEXA_YMM_INLINE __m256i encrypt1(__m256i b, const __m256i* rk) {
  b = _mm256_xor_si256(b, rk[0]);
#pragma GCC unroll 14
  for (int r = 1; r < Rounds; ++r) b = _mm256_aesenc_epi128(b, rk[r]);
  return _mm256_aesenclast_epi128(b, rk[Rounds]);
}

// As ctr_hash, over 256-bit registers.
template <int Rounds, bool Decrypt>
VEXA_YMM void ctr_hash_ymm(const std::uint8_t (*round_keys)[16], const std::uint8_t (*powers)[16], std::uint8_t* hash,
                           std::uint8_t* counter, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  __m256i rk[Rounds + 1];
#pragma GCC unroll 15
  for (int r = 0; r <= Rounds; ++r) rk[r] = _mm256_broadcastsi128_si256(load_block(round_keys[r]));
  const __m128i start = load_block(counter);
  __m256i ctr = _mm256_add_epi32(_mm256_broadcastsi128_si256(start), _mm256_set_epi32(0, 0, 0, 1, 0, 0, 0, 0));
  const __m256i two = _mm256_set_epi32(0, 0, 0, 2, 0, 0, 0, 2);
  __m128i y = load_block(hash);
  const std::size_t blocks_total = (n + 15) / 16;

  __m256i b[8], blocks[8];
  // Each batch's blocks are hashed between the next batch's rounds, opening
  // too: with half the registers wide, the hash after the rounds measured
  // 2-4 % slower here.
  bool behind = false;
  for (; n >= 256; in += 256, out += 256, n -= 256) {
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      b[i] = reverse_lanes(ctr);
      ctr = _mm256_add_epi32(ctr, two);
    }
    y = behind ? encrypt8<Rounds, true>(b, rk, y, blocks, powers) : encrypt8<Rounds, false>(b, rk, y, blocks, powers);
    // All eight loaded before any store: `in` and `out` may be one buffer.
    __m256i d[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) d[i] = load_pair(in + i * 32);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      const __m256i o = _mm256_xor_si256(d[i], b[i]);
      store_pair(out + i * 32, o);
      blocks[i] = reverse_lanes(Decrypt ? d[i] : o);
    }
    behind = true;
  }
  if (behind) y = hash_batch(y, blocks, 16, powers);
  if (n > 0) {
    // The rest through a zeroed copy: the text's own bytes in, its own
    // bytes out, and for the hash zeros past its end (keystream must not
    // reach it).
    alignas(32) std::uint8_t last[256] = {};
    std::memcpy(last, in, n);
    const std::size_t k = (n + 15) / 16;
    for (std::size_t v = 0; v * 2 < k; ++v) {
      const __m256i ks = encrypt1<Rounds>(reverse_lanes(ctr), rk);
      ctr = _mm256_add_epi32(ctr, two);
      const __m256i d = load_pair(last + v * 32);
      if constexpr (Decrypt) blocks[v] = reverse_lanes(d);
      store_pair(last + v * 32, _mm256_xor_si256(d, ks));
    }
    std::memcpy(out, last, n);
    if constexpr (!Decrypt) {
      std::memset(last + n, 0, sizeof last - n);
      for (std::size_t v = 0; v * 2 < k; ++v) blocks[v] = reverse_lanes(load_pair(last + v * 32));
    }
    y = hash_batch(y, blocks, k, powers);
    OPENSSL_cleanse(last, sizeof last);
  }
  store_block(hash, y);
  std::uint32_t low;
  std::memcpy(&low, counter, 4);
  low += static_cast<std::uint32_t>(blocks_total);
  std::memcpy(counter, &low, 4);
}

}  // namespace

std::optional<GcmWidth> widest_gcm() {
  static const std::optional<GcmWidth> widest = []() -> std::optional<GcmWidth> {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("aes") || !__builtin_cpu_supports("pclmul") || !__builtin_cpu_supports("avx2") ||
        !__builtin_cpu_supports("vaes") || !__builtin_cpu_supports("vpclmulqdq"))
      return std::nullopt;
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl"))
      return GcmWidth::Zmm;
    return GcmWidth::Ymm;
  }();
  return widest;
}

bool vaes_gcm_supported() { return widest_gcm().has_value(); }

VEXA_BASE void VaesGcm::set_key(const std::uint8_t* key, std::size_t len) {
  __m128i rk[15];
  rounds_ = len == 16 ? 10 : 14;
  if (len == 16) {
    expand_key_128(key, rk);
  } else {
    expand_key_256(key, rk);
  }
  for (unsigned r = 0; r <= rounds_; ++r) store_block(round_keys_[r], rk[r]);
  // H = E(K, 0), reflected and times x; H^(i+1) = H^i * H in the same form.
  const __m128i h = times_x(reverse_block(encrypt_block(round_keys_, rounds_, _mm_setzero_si128())));
  __m128i power = h;
  for (int i = 15; i >= 0; --i) {
    store_block(powers_[i], power);
    power = gf_multiply(power, h);
  }
  OPENSSL_cleanse(rk, sizeof rk);
}

VaesGcm* VaesGcm::create(base::ConstByteSpan key) {
  const std::optional<GcmWidth> widest = widest_gcm();
  return widest ? create(key, *widest) : nullptr;
}

VaesGcm* VaesGcm::create(base::ConstByteSpan key, GcmWidth width) {
  const std::optional<GcmWidth> widest = widest_gcm();
  if ((key.size() != 16 && key.size() != 32) || !widest || width > *widest) return nullptr;
  auto* gcm = new (std::nothrow) VaesGcm;
  if (gcm == nullptr) return nullptr;
  gcm->zmm_ = width == GcmWidth::Zmm;
  gcm->set_key(key.data(), key.size());
  return gcm;
}

void VaesGcm::destroy(VaesGcm* gcm) noexcept {
  if (gcm == nullptr) return;
  OPENSSL_cleanse(gcm, sizeof *gcm);
  delete gcm;
}

VEXA_BASE void VaesGcm::start(AeadNonce nonce, base::ConstByteSpan aad) {
  // J0 = nonce || 1 makes the tag's mask; the text's counters start at 2.
  alignas(16) std::uint8_t j0[16];
  std::memcpy(j0, nonce.data(), kAeadNonceLen);
  j0[12] = j0[13] = j0[14] = 0;
  j0[15] = 1;
  store_block(tag_mask_, encrypt_block(round_keys_, rounds_, load_block(j0)));
  j0[15] = 2;
  store_block(counter_, reverse_block(load_block(j0)));
  const __m128i zero = _mm_setzero_si128();
  store_block(hash_, zmm_ ? hash_bytes(zero, aad.data(), aad.size(), powers_)
                          : hash_bytes_ymm(zero, aad.data(), aad.size(), powers_));
  aad_len_ = aad.size();
  text_len_ = 0;
  pending_len_ = 0;
}

void VaesGcm::crypt(const std::uint8_t* in, std::uint8_t* out, std::size_t n, bool decrypt) {
  if (n == 0) return;
  using Kernel = void (*)(const std::uint8_t (*)[16], const std::uint8_t (*)[16], std::uint8_t*, std::uint8_t*,
                          const std::uint8_t*, std::uint8_t*, std::size_t);
  // By width, then key length, then direction.
  static constexpr Kernel kKernels[2][2][2] = {
      {{ctr_hash_ymm<10, false>, ctr_hash_ymm<10, true>}, {ctr_hash_ymm<14, false>, ctr_hash_ymm<14, true>}},
      {{ctr_hash<10, false>, ctr_hash<10, true>}, {ctr_hash<14, false>, ctr_hash<14, true>}}};
  kKernels[zmm_ ? 1 : 0][rounds_ == 10 ? 0 : 1][decrypt ? 1 : 0](round_keys_, powers_, hash_, counter_, in, out, n);
}

VEXA_BASE bool VaesGcm::update(const std::uint8_t* in, std::uint8_t* out, std::size_t n, bool decrypt) {
  if (n > kMaxTextLen - text_len_) return false;
  text_len_ += n;
  // First the rest of a block the last update cut, from its keystream.
  if (pending_len_ > 0) {
    const std::size_t m = std::min<std::size_t>(16 - pending_len_, n);
    for (std::size_t i = 0; i < m; ++i) {
      const std::uint8_t c = in[i];
      out[i] = static_cast<std::uint8_t>(c ^ keystream_[pending_len_ + i]);
      pending_[pending_len_ + i] = decrypt ? c : out[i];
    }
    pending_len_ += static_cast<unsigned>(m);
    in += m;
    out += m;
    n -= m;
    if (pending_len_ < 16) return true;
    const __m128i y = _mm_xor_si128(load_block(hash_), reverse_block(load_block(pending_)));
    store_block(hash_, gf_multiply(y, load_block(powers_[15])));
    pending_len_ = 0;
  }
  const std::size_t whole = n & ~std::size_t{15};
  crypt(in, out, whole, decrypt);
  in += whole;
  out += whole;
  n -= whole;
  if (n > 0) {
    // A cut block: its keystream kept for the next update, its ciphertext
    // hashed once the block is whole or the message ends.
    __m128i ctr = load_block(counter_);
    store_block(keystream_, encrypt_block(round_keys_, rounds_, reverse_block(ctr)));
    store_block(counter_, _mm_add_epi32(ctr, _mm_cvtsi32_si128(1)));
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t c = in[i];
      out[i] = static_cast<std::uint8_t>(c ^ keystream_[i]);
      pending_[i] = decrypt ? c : out[i];
    }
    pending_len_ = static_cast<unsigned>(n);
  }
  return true;
}

VEXA_BASE void VaesGcm::tag_of(std::uint8_t* tag) {
  const __m128i h = load_block(powers_[15]);
  __m128i y = load_block(hash_);
  if (pending_len_ > 0) {
    std::memset(pending_ + pending_len_, 0, 16 - pending_len_);
    y = gf_multiply(_mm_xor_si128(y, reverse_block(load_block(pending_))), h);
    pending_len_ = 0;
  }
  // The lengths block, in bits, big-endian: reflected, the associated
  // data's length is the high word and the text's the low one.
  const __m128i lengths = _mm_set_epi64x(static_cast<long long>(aad_len_ * 8), static_cast<long long>(text_len_ * 8));
  y = gf_multiply(_mm_xor_si128(y, lengths), h);
  store_block(tag, _mm_xor_si128(reverse_block(y), load_block(tag_mask_)));
}

bool VaesGcm::seal(AeadNonce nonce, base::ConstByteSpan aad, const std::uint8_t* in, std::uint8_t* out, std::size_t n,
                   std::uint8_t* tag) {
  if (n > kMaxTextLen) return false;
  start(nonce, aad);
  text_len_ = n;
  crypt(in, out, n, false);
  tag_of(tag);
  return true;
}

bool VaesGcm::open(AeadNonce nonce, base::ConstByteSpan aad, const std::uint8_t* in, std::uint8_t* out, std::size_t n,
                   const std::uint8_t* tag) {
  if (n > kMaxTextLen) return false;
  start(nonce, aad);
  text_len_ = n;
  crypt(in, out, n, true);
  return check(tag);
}

bool VaesGcm::open_split(AeadNonce nonce, base::ConstByteSpan aad, const std::uint8_t* in, std::size_t n,
                         std::uint8_t* out, std::size_t split, std::uint8_t* tail, const std::uint8_t* tag) {
  if (split > n) return false;
  start(nonce, aad);
  return update(in, out, split, true) && update(in + split, tail, n - split, true) && check(tag);
}

void VaesGcm::finish(std::uint8_t* tag) { tag_of(tag); }

bool VaesGcm::check(const std::uint8_t* tag) {
  std::uint8_t ours[16];
  tag_of(ours);
  return tag_matches_wiping(ours, tag, sizeof ours);
}

}  // namespace vexa::crypto::detail

#undef VEXA_YMM_INLINE
#undef VEXA_YMM
#undef VEXA_WIDE_INLINE
#undef VEXA_WIDE
#undef VEXA_BASE_INLINE
#undef VEXA_BASE
#pragma GCC diagnostic pop

#endif

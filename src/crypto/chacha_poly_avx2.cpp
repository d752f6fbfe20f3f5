// ChaCha20-Poly1305 (RFC 8439) on AVX2, Poly1305 woven into the keystream.
//
// Keystream. A full pass makes eight blocks at once: register i holds
// input word i of eight consecutive blocks, so the rounds are lane-wise
// adds, xors and rotates, and a transpose at the end turns words back
// into blocks, xored straight into the output. Fewer than five blocks (the
// key block, a short message, the tail of a long one) run one block per
// 128-bit register, up to four side by side.
//
// Poly1305 multiplies 64-bit limbs on the integer units, which the
// keystream leaves idle: a full pass hashes 512 bytes of ciphertext, three
// blocks after every pair of quarter rounds and two at the end. An open
// hashes the bytes the pass is about to decrypt (read before any is
// written, so in place works); a seal hashes the ciphertext the previous
// pass wrote.
//
// A whole message's rest past its passes: when it is longer than four
// blocks, one more pass through a pass's room, which for an open also
// hashes the rest, its padding and the lengths (idle blocks in the slots
// left over), and for a seal the pass before; a shorter rest in the row
// form, hashed apart.
//
// The key block (block 0) has a call of its own only where it would not
// save one: a whole seal of up to seven blocks, or of more than two
// passes' worth not filling whole passes, makes it beside the first seven
// data blocks, and the next pass hashes those 28 Poly1305 blocks; a
// whole open of up to three blocks, in the same row-form call as them.
#include "crypto/chacha.hpp"
#include "crypto/chacha_poly_avx2.hpp"

#include "crypto/tag_check.hpp"

#if VEXA_AVX2_CHACHA

#include <immintrin.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace vexa::crypto::detail {

#define VEXA_AVX2 __attribute__((target("avx2")))
#define VEXA_AVX2_INLINE VEXA_AVX2 inline __attribute__((always_inline))

// Named, not anonymous: the library compiles its sources in batches, where
// the other ChaCha road's helpers of the same names would meet these.
namespace woven {

using u128 = unsigned __int128;

// The 32-bit block counter: data blocks 1 .. 2^32 - 1 (block 0 keys
// Poly1305), past which a keystream block would repeat.
constexpr std::uint64_t kMaxTextLen = ((std::uint64_t{1} << 32) - 1) * 64;

constexpr std::size_t kBlock = 64;
constexpr std::size_t kPassBlocks = 8;
constexpr std::size_t kPass = kPassBlocks * kBlock;
// Poly1305 blocks of a full pass: woven three per double round, the rest
// after the rounds.
constexpr std::size_t kPassPolyBlocks = kPass / 16;
static_assert(kPassPolyBlocks == 32, "thirty slots and two after the rounds");
// A message's rest up to four blocks runs in the row form, hashed apart:
// cheaper than a full pass, whose fixed slots would be mostly idle.
constexpr std::size_t kShortRest = 4 * kBlock;

// This file builds on x86-64 alone, which is little-endian.
inline std::uint32_t load_le32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store_le64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, sizeof v); }

// ---- the rounds ----------------------------------------------------------

VEXA_AVX2_INLINE __m256i rol16(__m256i x) {
  return _mm256_shuffle_epi8(x, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12, 15, 14, 9,
                                                8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
VEXA_AVX2_INLINE __m256i rol8(__m256i x) {
  return _mm256_shuffle_epi8(x, _mm256_set_epi8(14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3, 14, 13, 12, 15, 10,
                                                9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3));
}
template <int N>
VEXA_AVX2_INLINE __m256i rol(__m256i x) {
  return _mm256_or_si256(_mm256_slli_epi32(x, N), _mm256_srli_epi32(x, 32 - N));
}
VEXA_AVX2_INLINE __m128i rol16(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
VEXA_AVX2_INLINE __m128i rol8(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3));
}
template <int N>
VEXA_AVX2_INLINE __m128i rol(__m128i x) {
  return _mm_or_si128(_mm_slli_epi32(x, N), _mm_srli_epi32(x, 32 - N));
}
VEXA_AVX2_INLINE __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
VEXA_AVX2_INLINE __m128i add(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
VEXA_AVX2_INLINE __m256i xor_(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
VEXA_AVX2_INLINE __m128i xor_(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }

template <typename V>
VEXA_AVX2_INLINE void quarter(V& a, V& b, V& c, V& d) {
  a = add(a, b);
  d = rol16(xor_(d, a));
  c = add(c, d);
  b = rol<12>(xor_(b, c));
  a = add(a, b);
  d = rol8(xor_(d, a));
  c = add(c, d);
  b = rol<7>(xor_(b, c));
}

// Eight blocks word-sliced: register i holds word i of each.
struct Sliced {
  __m256i x[16];
};

VEXA_AVX2_INLINE Sliced sliced_input(const std::uint32_t* state, std::uint32_t counter) {
  Sliced in;
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) in.x[i] = _mm256_set1_epi32(static_cast<int>(state[i]));
  in.x[12] = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(counter)), _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0));
  return in;
}

// The Poly1305 blocks a pass weaves in, taken `PerSlot` (one or none) at
// a time between quarter rounds: 32 a pass, its own 512 bytes, with no
// branch among the rounds. The accumulator is a copy, kept in registers
// for the pass. A keyed feed reads each block's key from `keys`, so that
// a message's last pass can fill the slots its blocks leave with idle
// ones. A counted feed hashes `left` blocks and leaves the slots after
// them empty, for a pass that follows one of seven blocks.
template <int PerSlot, bool Keyed = false, bool Counted = false>
struct PolyFeed {
  Poly1305Words::Words w;
  const std::uint8_t* at;
  const Poly1305Words::Key* const* keys = nullptr;
  std::size_t left = 0;

  template <int N>
  [[gnu::always_inline]] inline void take() {
#pragma GCC unroll 4
    for (int k = 0; k < N * PerSlot; ++k) {
      if constexpr (Counted) {
        if (left == 0) return;
        --left;
      }
      if constexpr (Keyed) {
        Poly1305Words::absorb_keyed(w, at, **keys);
        ++keys;
      } else {
        Poly1305Words::absorb(w, at);
      }
      at += 16;
    }
  }
};

// Ten double rounds, Poly1305 blocks after each pair of quarter rounds but
// the last of each round (thirty slots).
template <typename Feed>
VEXA_AVX2_INLINE void sliced_rounds(Sliced& v, Feed& feed) {
  __m256i* x = v.x;
  for (int round = 0; round < 10; ++round) {
    quarter(x[0], x[4], x[8], x[12]);
    quarter(x[1], x[5], x[9], x[13]);
    feed.template take<1>();
    quarter(x[2], x[6], x[10], x[14]);
    quarter(x[3], x[7], x[11], x[15]);
    feed.template take<1>();
    quarter(x[0], x[5], x[10], x[15]);
    quarter(x[1], x[6], x[11], x[12]);
    feed.template take<1>();
    quarter(x[2], x[7], x[8], x[13]);
    quarter(x[3], x[4], x[9], x[14]);
  }
}

// Words 0..7 (or 8..15) of eight blocks transposed: out[j] holds them for
// block j.
VEXA_AVX2_INLINE void transpose8(const __m256i* x, __m256i* out) {
  const __m256i t0 = _mm256_unpacklo_epi32(x[0], x[1]), t1 = _mm256_unpackhi_epi32(x[0], x[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(x[2], x[3]), t3 = _mm256_unpackhi_epi32(x[2], x[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(x[4], x[5]), t5 = _mm256_unpackhi_epi32(x[4], x[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(x[6], x[7]), t7 = _mm256_unpackhi_epi32(x[6], x[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  out[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  out[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  out[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  out[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  out[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  out[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  out[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  out[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// One full pass from `counter` on: 512 bytes of `in` xored into `out`
// (each vector loaded before it is stored), `feed` hashed on the way; with
// no `in`, the keystream itself goes to `out`. With a `key_block`, the
// pass's first block goes there and only the other seven's 448 bytes of
// text are xored.
template <typename Feed>
VEXA_AVX2_INLINE void sliced_pass(const std::uint32_t* state, std::uint32_t counter, const std::uint8_t* in,
                                  std::uint8_t* out, Feed& feed, std::uint8_t* key_block = nullptr) {
  const Sliced input = sliced_input(state, counter);
  Sliced v = input;
  sliced_rounds(v, feed);
  feed.template take<2>();
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) v.x[i] = add(v.x[i], input.x[i]);
  __m256i low[8], high[8];
  transpose8(v.x, low);
  transpose8(v.x + 8, high);
  std::size_t skip = 0;
  if (key_block != nullptr) {
    auto* dst = reinterpret_cast<__m256i*>(key_block);
    _mm256_storeu_si256(dst, low[0]);
    _mm256_storeu_si256(dst + 1, high[0]);
    skip = kBlock;
  }
#pragma GCC unroll 8
  for (std::size_t j = skip / kBlock; j < 8; ++j) {
    auto* dst = reinterpret_cast<__m256i*>(out + (j * kBlock - skip));
    if (in == nullptr) {
      _mm256_storeu_si256(dst, low[j]);
      _mm256_storeu_si256(dst + 1, high[j]);
      continue;
    }
    auto* src = reinterpret_cast<const __m256i*>(in + (j * kBlock - skip));
    const __m256i a = _mm256_loadu_si256(src), b = _mm256_loadu_si256(src + 1);
    _mm256_storeu_si256(dst, _mm256_xor_si256(a, low[j]));
    _mm256_storeu_si256(dst + 1, _mm256_xor_si256(b, high[j]));
  }
}

// `Sets` blocks (1..4) from `counter` on into ks, one per 128-bit
// register, the sets' rounds side by side.
template <int Sets>
VEXA_AVX2 void rows_keystream(const std::uint32_t* state, std::uint32_t counter, std::uint8_t* ks) {
  const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  const __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 8));
  const __m128i r3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 12));
  __m128i a[Sets], b[Sets], c[Sets], d[Sets], d_in[Sets];
#pragma GCC unroll 4
  for (int s = 0; s < Sets; ++s) {
    a[s] = r0;
    b[s] = r1;
    c[s] = r2;
    d[s] = d_in[s] = _mm_insert_epi32(r3, static_cast<int>(counter + static_cast<std::uint32_t>(s)), 0);
  }
  for (int round = 0; round < 10; ++round) {
#pragma GCC unroll 4
    for (int s = 0; s < Sets; ++s) {
      quarter(a[s], b[s], c[s], d[s]);
      // Diagonals into columns: row i rotated left by i words.
      b[s] = _mm_shuffle_epi32(b[s], 0x39);
      c[s] = _mm_shuffle_epi32(c[s], 0x4e);
      d[s] = _mm_shuffle_epi32(d[s], 0x93);
      quarter(a[s], b[s], c[s], d[s]);
      b[s] = _mm_shuffle_epi32(b[s], 0x93);
      c[s] = _mm_shuffle_epi32(c[s], 0x4e);
      d[s] = _mm_shuffle_epi32(d[s], 0x39);
    }
  }
#pragma GCC unroll 4
  for (int s = 0; s < Sets; ++s) {
    auto* out = reinterpret_cast<__m128i*>(ks + s * kBlock);
    _mm_storeu_si128(out, add(a[s], r0));
    _mm_storeu_si128(out + 1, add(b[s], r1));
    _mm_storeu_si128(out + 2, add(c[s], r2));
    _mm_storeu_si128(out + 3, add(d[s], d_in[s]));
  }
}

// `blocks` (1..8) keystream blocks from `counter` on into ks (room for
// eight).
VEXA_AVX2 void keystream(const std::uint32_t* state, std::uint32_t counter, std::size_t blocks, std::uint8_t* ks) {
  switch (blocks) {
    case 1: rows_keystream<1>(state, counter, ks); return;
    case 2: rows_keystream<2>(state, counter, ks); return;
    case 3: rows_keystream<3>(state, counter, ks); return;
    case 4: rows_keystream<4>(state, counter, ks); return;
    // Five in the row form as four and one: cheaper than a pass that makes
    // three blocks for nothing.
    case 5:
      rows_keystream<4>(state, counter, ks);
      rows_keystream<1>(state, counter + 4, ks + 4 * kBlock);
      return;
    default: {
      PolyFeed<0> none{{}, nullptr};
      sliced_pass(state, counter, nullptr, ks, none);
    }
  }
}

// n bytes of `in` xored with ks into `out` (in place or apart; each
// vector loaded before it is stored).
VEXA_AVX2 void xor_bytes(const std::uint8_t* in, std::uint8_t* out, const std::uint8_t* ks, std::size_t n) {
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i k = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ks + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_xor_si256(a, k));
  }
  for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(in[i] ^ ks[i]);
}

// The data bytes a first pass holds beside the key block.
constexpr std::size_t kHead = kPass - kBlock;
// A message this short takes the key block in the same row-form keystream
// call as its own blocks.
constexpr std::size_t kShortWithKey = 3 * kBlock;

// Whether a whole seal of n bytes takes the key block in its first
// keystream call, which then saves the key block's own call: always up to
// seven blocks; past two passes unless the blocks fill whole passes, where
// the key block would push one block into a call of its own. (From eight
// to sixteen blocks the pass after the first would be the last.)
inline bool key_rides_first_pass(std::size_t n) {
  const std::size_t blocks = n / kBlock + (n % kBlock != 0 ? 1 : 0);
  return n <= kHead || (blocks > 2 * kPassBlocks && blocks % kPassBlocks != 0);
}

}  // namespace woven

// ---- Poly1305 ------------------------------------------------------------

void Poly1305Words::start(const std::uint8_t* key) {
  w_.r0 = woven::load_le64(key) & 0x0ffffffc0fffffffULL;
  w_.r1 = woven::load_le64(key + 8) & 0x0ffffffc0ffffffcULL;
  // r1 is a multiple of 4: r1 * 2^128 folds to (r1 / 4) * 5 below 2^130.
  w_.s1 = w_.r1 + (w_.r1 >> 2);
  pad_[0] = woven::load_le64(key + 16);
  pad_[1] = woven::load_le64(key + 24);
  w_.h0 = w_.h1 = w_.h2 = 0;
  partial_len_ = 0;
}

namespace woven {

// h = (h + m + top * 2^128) * r, with r's high word's 5/4 in s1.
[[gnu::always_inline]] inline void absorb_by(Poly1305Words::Words& w, const std::uint8_t* m, std::uint64_t r0,
                                             std::uint64_t r1, std::uint64_t s1, std::uint64_t top) {
  // Carries taken by comparison: the compiler's 128-bit sums and its
  // carry intrinsics both go through memory.
  const std::uint64_t m0 = load_le64(m), m1 = load_le64(m + 8);
  std::uint64_t h0 = w.h0 + m0;
  std::uint64_t carry = h0 < m0;
  std::uint64_t h1 = w.h1 + carry;
  std::uint64_t c1 = h1 < carry;
  h1 += m1;
  c1 += h1 < m1;
  const std::uint64_t h2 = w.h2 + c1 + top;
  // h * r, the limbs at 2^128 and above folded by 5 / 4 through s1.
  const u128 d0 = static_cast<u128>(h0) * r0 + static_cast<u128>(h1) * s1;
  const u128 d1 = static_cast<u128>(h0) * r1 + static_cast<u128>(h1) * r0 + static_cast<u128>(h2 * s1) +
                  static_cast<std::uint64_t>(d0 >> 64);
  const std::uint64_t d2 = h2 * r0 + static_cast<std::uint64_t>(d1 >> 64);
  // Bits from 130 on times 5 back at the bottom.
  const std::uint64_t fold = (d2 >> 2) + (d2 & ~std::uint64_t{3});
  h0 = static_cast<std::uint64_t>(d0) + fold;
  carry = h0 < fold;
  h1 = static_cast<std::uint64_t>(d1) + carry;
  w.h0 = h0;
  w.h1 = h1;
  w.h2 = (d2 & 3) + (h1 < carry);
}

}  // namespace woven

inline void Poly1305Words::absorb(Words& w, const std::uint8_t* m) { woven::absorb_by(w, m, w.r0, w.r1, w.s1, 1); }

inline void Poly1305Words::absorb_keyed(Words& w, const std::uint8_t* m, const Key& key) {
  woven::absorb_by(w, m, key.r0, key.r1, key.s1, key.top);
}

void Poly1305Words::blocks(const std::uint8_t* data, std::size_t count) {
  Words w = w_;
  for (std::size_t k = 0; k < count; ++k) absorb(w, data + 16 * k);
  w_ = w;
}

void Poly1305Words::update(const std::uint8_t* data, std::size_t n) {
  if (partial_len_ > 0) {
    const std::size_t m = std::min<std::size_t>(n, 16 - partial_len_);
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
  if (n > 0) {
    std::memcpy(partial_, data, n);
    partial_len_ = static_cast<unsigned>(n);
  }
}

void Poly1305Words::pad() {
  if (partial_len_ == 0) return;
  std::memset(partial_ + partial_len_, 0, 16 - partial_len_);
  blocks(partial_, 1);
  partial_len_ = 0;
}

void Poly1305Words::finish(std::uint8_t* tag) {
  pad();
  // h mod 2^130 - 5: h + 5 reaching 2^130 means h was p or more.
  woven::u128 acc = static_cast<woven::u128>(w_.h0) + 5;
  const std::uint64_t g0 = static_cast<std::uint64_t>(acc);
  acc = static_cast<woven::u128>(w_.h1) + static_cast<std::uint64_t>(acc >> 64);
  const std::uint64_t g1 = static_cast<std::uint64_t>(acc);
  const std::uint64_t g2 = w_.h2 + static_cast<std::uint64_t>(acc >> 64);
  const std::uint64_t use_g = 0 - (g2 >> 2);
  const std::uint64_t h0 = (w_.h0 & ~use_g) | (g0 & use_g);
  const std::uint64_t h1 = (w_.h1 & ~use_g) | (g1 & use_g);
  acc = static_cast<woven::u128>(h0) + pad_[0];
  woven::store_le64(tag, static_cast<std::uint64_t>(acc));
  woven::store_le64(tag + 8, h1 + pad_[1] + static_cast<std::uint64_t>(acc >> 64));
  OPENSSL_cleanse(this, sizeof *this);
}

// ---- the AEAD ------------------------------------------------------------

bool avx2_chacha_supported() {
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return supported;
}

Avx2ChachaPoly* Avx2ChachaPoly::create(base::ConstByteSpan key) {
  if (key.size() != 32 || !avx2_chacha_supported()) return nullptr;
  auto* aead = new (std::nothrow) Avx2ChachaPoly;
  if (aead == nullptr) return nullptr;
  chacha_key_words(key.first<kChaChaKeyLen>(), std::span(aead->state_).first<12>());
  aead->state_[12] = 0;
  return aead;
}

void Avx2ChachaPoly::destroy(Avx2ChachaPoly* aead) noexcept {
  if (aead == nullptr) return;
  OPENSSL_cleanse(aead, sizeof *aead);
  delete aead;
}

void Avx2ChachaPoly::set_nonce(AeadNonce nonce) {
  for (int i = 0; i < 3; ++i) state_[13 + i] = woven::load_le32(nonce.data() + 4 * i);
}

void Avx2ChachaPoly::begin(AeadNonce nonce, base::ConstByteSpan aad) {
  set_nonce(nonce);
  alignas(32) std::uint8_t ks[woven::kBlock];
  woven::rows_keystream<1>(state_, 0, ks);
  key_poly(ks, 1, aad);
  OPENSSL_cleanse(ks, sizeof ks);
}

void Avx2ChachaPoly::key_poly(const std::uint8_t* key_block, std::uint32_t counter, base::ConstByteSpan aad) {
  // The key block's first 32 bytes key Poly1305; its other 32 are unused.
  poly_.start(key_block);
  counter_ = counter;
  aad_len_ = aad.size();
  text_len_ = 0;
  keystream_at_ = keystream_len_ = 0;
  poly_.update(aad.data(), aad.size());
  poly_.pad();
}

VEXA_AVX2 const std::uint8_t* Avx2ChachaPoly::passes(const std::uint8_t* in, std::uint8_t* out, std::size_t count,
                                                      Hash what) {
  // Woven only while no Poly1305 block is cut (a stepped message's pieces
  // may leave one).
  const bool weave = what != Hash::None && poly_.between_blocks();
  // Ciphertext written by a seal's previous pass, hashed during the next.
  const std::uint8_t* behind = nullptr;
  for (std::size_t done = 0; done < count * woven::kPass; done += woven::kPass) {
    // An open hashes the bytes this pass decrypts, a seal those the one
    // before it wrote.
    const std::uint8_t* hashed = what == Hash::Input ? in + done : behind;
    if (weave && hashed != nullptr) {
      woven::PolyFeed<1> feed{poly_.words(), hashed};
      woven::sliced_pass(state_, counter_, in + done, out + done, feed);
      poly_.words() = feed.w;
    } else {
      if (what == Hash::Input) hash(in + done, out + done, woven::kPass, what);
      woven::PolyFeed<0> none{{}, nullptr};
      woven::sliced_pass(state_, counter_, in + done, out + done, none);
      if (!weave && what == Hash::Output) hash(in + done, out + done, woven::kPass, what);
    }
    counter_ += woven::kPassBlocks;
    behind = out + done;
  }
  return weave && what == Hash::Output ? behind : nullptr;
}

VEXA_AVX2 void Avx2ChachaPoly::crypt_blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                                            Hash what) {
  const std::size_t full = blocks / woven::kPassBlocks;
  if (const std::uint8_t* behind = passes(in, out, full, what)) poly_.blocks(behind, woven::kPassPolyBlocks);
  const std::size_t done = full * woven::kPass;
  const std::size_t rest = blocks - full * woven::kPassBlocks;
  if (rest == 0) return;
  alignas(32) std::uint8_t ks[woven::kPass];
  const std::size_t bytes = rest * woven::kBlock;
  if (what == Hash::Input) hash(in + done, out + done, bytes, what);
  woven::keystream(state_, counter_, rest, ks);
  counter_ += static_cast<std::uint32_t>(rest);
  woven::xor_bytes(in + done, out + done, ks, bytes);
  if (what == Hash::Output) hash(in + done, out + done, bytes, what);
}

VEXA_AVX2 void Avx2ChachaPoly::crypt_rest(const std::uint8_t* in, std::uint8_t* out, std::size_t n, Hash what) {
  if (n == 0) return;
  alignas(32) std::uint8_t ks[woven::kPass];
  const std::size_t blocks = (n + woven::kBlock - 1) / woven::kBlock;
  if (what == Hash::Input) hash(in, out, n, what);
  woven::keystream(state_, counter_, blocks, ks);
  counter_ += static_cast<std::uint32_t>(blocks);
  woven::xor_bytes(in, out, ks, n);
  if (what == Hash::Output) hash(in, out, n, what);
}

VEXA_AVX2 void Avx2ChachaPoly::seal_last_pass(const std::uint8_t* in, std::uint8_t* out, std::size_t n,
                                              const std::uint8_t* behind) {
  // The rest in one pass through a pass's room, which hashes the pass
  // before; its own ciphertext is hashed after.
  alignas(32) std::uint8_t text[woven::kPass] = {};
  std::memcpy(text, in, n);
  woven::PolyFeed<1> feed{poly_.words(), behind};
  woven::sliced_pass(state_, counter_, text, text, feed);
  poly_.words() = feed.w;
  std::memcpy(out, text, n);
  poly_.update(text, n);
}

void Avx2ChachaPoly::lengths_block(std::uint8_t* block) const {
  // Both lengths as 64-bit little-endian words.
  woven::store_le64(block, aad_len_);
  woven::store_le64(block + 8, text_len_);
}

void Avx2ChachaPoly::tag_of(std::uint8_t* tag) {
  // The text's padding, then the lengths.
  std::uint8_t lengths[16];
  lengths_block(lengths);
  poly_.pad();
  poly_.update(lengths, sizeof lengths);
  poly_.finish(tag);
}

VEXA_AVX2 void Avx2ChachaPoly::open_last_pass(const std::uint8_t* in, std::uint8_t* out, std::size_t n,
                                              std::uint8_t* tag) {
  // One pass's room, zeros after the ciphertext: the text's padding, then
  // the lengths where they fit, then zero blocks for the idle slots. The
  // pass decrypts it in place, the plaintext copied out after.
  alignas(32) std::uint8_t text[woven::kPass] = {};
  std::memcpy(text, in, n);
  const std::size_t padded = (n + 15) / 16;
  const bool lengths_fit = padded < woven::kPassPolyBlocks;
  if (lengths_fit) lengths_block(text + padded * 16);
  const std::size_t hashed = padded + (lengths_fit ? 1 : 0);
  const auto& w = poly_.words();
  const Poly1305Words::Key own{w.r0, w.r1, w.s1, 1};
  const Poly1305Words::Key* keys[woven::kPassPolyBlocks];
  for (std::size_t k = 0; k < woven::kPassPolyBlocks; ++k) keys[k] = k < hashed ? &own : &Poly1305Words::kIdle;
  woven::PolyFeed<1, true> feed{w, text, keys};
  woven::sliced_pass(state_, counter_, text, text, feed);
  poly_.words() = feed.w;
  std::memcpy(out, text, n);
  if (!lengths_fit) {
    std::uint8_t lengths[16];
    lengths_block(lengths);
    poly_.blocks(lengths, 1);
  }
  poly_.finish(tag);
}

VEXA_AVX2 void Avx2ChachaPoly::short_message(AeadNonce nonce, base::ConstByteSpan aad, const std::uint8_t* in,
                                             std::uint8_t* out, std::size_t n, Hash what) {
  set_nonce(nonce);
  alignas(32) std::uint8_t ks[woven::kPass];
  const std::size_t blocks = 1 + (n + woven::kBlock - 1) / woven::kBlock;
  woven::keystream(state_, 0, blocks, ks);
  key_poly(ks, static_cast<std::uint32_t>(blocks), aad);
  text_len_ = n;
  OPENSSL_cleanse(ks, woven::kBlock);
  if (what == Hash::Input) hash(in, out, n, what);
  woven::xor_bytes(in, out, ks + woven::kBlock, n);
  if (what == Hash::Output) hash(in, out, n, what);
}

VEXA_AVX2 void Avx2ChachaPoly::seal_key_in_first_pass(AeadNonce nonce, base::ConstByteSpan aad,
                                                      const std::uint8_t* in, std::uint8_t* out, std::size_t n,
                                                      std::uint8_t* tag) {
  if (n <= woven::kHead) {
    short_message(nonce, aad, in, out, n, Hash::Output);
    tag_of(tag);
    return;
  }
  set_nonce(nonce);
  // A first pass of the key block and seven data blocks, unhashed as a
  // seal's first pass is; the next, a whole one, hashes those blocks'
  // 28, and each pass after hashes what the one before it wrote.
  alignas(32) std::uint8_t key[woven::kBlock];
  woven::PolyFeed<0> none{{}, nullptr};
  woven::sliced_pass(state_, 0, in, out, none, key);
  key_poly(key, woven::kPassBlocks, aad);
  text_len_ = n;
  OPENSSL_cleanse(key, sizeof key);
  woven::PolyFeed<1, false, true> head{poly_.words(), out, nullptr, woven::kHead / 16};
  woven::sliced_pass(state_, counter_, in + woven::kHead, out + woven::kHead, head);
  poly_.words() = head.w;
  counter_ += woven::kPassBlocks;
  const std::size_t whole = (n - woven::kHead) / woven::kPass * woven::kPass + woven::kHead;
  for (std::size_t done = woven::kHead + woven::kPass; done < whole; done += woven::kPass) {
    woven::PolyFeed<1> feed{poly_.words(), out + done - woven::kPass};
    woven::sliced_pass(state_, counter_, in + done, out + done, feed);
    poly_.words() = feed.w;
    counter_ += woven::kPassBlocks;
  }
  const std::uint8_t* behind = out + whole - woven::kPass;
  const std::size_t rest = n - whole;
  if (rest > woven::kShortRest) {
    seal_last_pass(in + whole, out + whole, rest, behind);
  } else {
    poly_.blocks(behind, woven::kPassPolyBlocks);
    crypt_rest(in + whole, out + whole, rest, Hash::Output);
  }
  tag_of(tag);
}

bool Avx2ChachaPoly::seal(AeadNonce nonce, base::ConstByteSpan aad, const std::uint8_t* in, std::uint8_t* out,
                          std::size_t n, std::uint8_t* tag) {
  if (n > woven::kMaxTextLen) return false;
  if (woven::key_rides_first_pass(n)) {
    seal_key_in_first_pass(nonce, aad, in, out, n, tag);
    return true;
  }
  begin(nonce, aad);
  text_len_ = n;
  const std::size_t whole = n / woven::kPass * woven::kPass;
  const std::uint8_t* behind = passes(in, out, whole / woven::kPass, Hash::Output);
  const std::size_t rest = n - whole;
  if (behind != nullptr && rest > woven::kShortRest) {
    // The last whole pass's ciphertext hashed under the rest's keystream.
    seal_last_pass(in + whole, out + whole, rest, behind);
  } else {
    if (behind != nullptr) poly_.blocks(behind, woven::kPassPolyBlocks);
    crypt_rest(in + whole, out + whole, rest, Hash::Output);
  }
  tag_of(tag);
  return true;
}

bool Avx2ChachaPoly::open(AeadNonce nonce, base::ConstByteSpan aad, const std::uint8_t* in, std::uint8_t* out,
                          std::size_t n, const std::uint8_t* tag) {
  if (n > woven::kMaxTextLen) return false;
  std::uint8_t ours[kAeadTagLen];
  if (n <= woven::kShortWithKey) {
    short_message(nonce, aad, in, out, n, Hash::Input);
    tag_of(ours);
    return tag_matches_wiping(ours, tag, sizeof ours);
  }
  begin(nonce, aad);
  text_len_ = n;
  // Whole passes woven, then a long rest with the padding and the
  // lengths in one more, so no block is left to hash after the keystream.
  const std::size_t whole = n / woven::kPass * woven::kPass;
  if (whole > 0) crypt_blocks(in, out, whole / woven::kBlock, Hash::Input);
  const std::size_t rest = n - whole;
  if (rest > woven::kShortRest) {
    open_last_pass(in + whole, out + whole, rest, ours);
  } else {
    crypt_rest(in + whole, out + whole, rest, Hash::Input);
    tag_of(ours);
  }
  return tag_matches_wiping(ours, tag, sizeof ours);
}

bool Avx2ChachaPoly::open_split(AeadNonce nonce, base::ConstByteSpan aad, const std::uint8_t* in, std::size_t n,
                                std::uint8_t* out, std::size_t split, std::uint8_t* tail, const std::uint8_t* tag) {
  if (n > woven::kMaxTextLen || split > n) return false;
  // Hashed whole and checked first, then decrypted into both places from
  // the same keystream position.
  begin(nonce, aad);
  text_len_ = n;
  poly_.update(in, n);
  std::uint8_t ours[kAeadTagLen];
  tag_of(ours);
  if (!tag_matches_wiping(ours, tag, sizeof ours)) return false;
  begin(nonce, aad);
  step(in, out, split, Hash::None);
  step(in + split, tail, n - split, Hash::None);
  OPENSSL_cleanse(&poly_, sizeof poly_);
  return true;
}

void Avx2ChachaPoly::start(AeadNonce nonce, base::ConstByteSpan aad) { begin(nonce, aad); }

bool Avx2ChachaPoly::update(const std::uint8_t* in, std::uint8_t* out, std::size_t n, bool decrypt) {
  if (n > woven::kMaxTextLen - text_len_) return false;
  text_len_ += n;
  step(in, out, n, decrypt ? Hash::Input : Hash::Output);
  return true;
}

void Avx2ChachaPoly::hash(const std::uint8_t* in, const std::uint8_t* out, std::size_t n, Hash what) {
  if (what == Hash::Input) poly_.update(in, n);
  if (what == Hash::Output) poly_.update(out, n);
}

void Avx2ChachaPoly::step(const std::uint8_t* in, std::uint8_t* out, std::size_t n, Hash what) {
  // The rest of a block an earlier step cut.
  std::size_t done = std::min<std::size_t>(n, keystream_len_ - keystream_at_);
  if (done > 0) {
    if (what == Hash::Input) hash(in, out, done, what);
    woven::xor_bytes(in, out, keystream_ + keystream_at_, done);
    if (what == Hash::Output) hash(in, out, done, what);
    keystream_at_ += static_cast<unsigned>(done);
  }
  const std::size_t whole = (n - done) / woven::kBlock;
  if (whole > 0) crypt_blocks(in + done, out + done, whole, what);
  done += whole * woven::kBlock;
  if (done < n) {
    // A cut block: the rest of its keystream kept for the next step.
    woven::keystream(state_, counter_, 1, keystream_);
    ++counter_;
    const std::size_t m = n - done;
    if (what == Hash::Input) hash(in + done, out + done, m, what);
    woven::xor_bytes(in + done, out + done, keystream_, m);
    if (what == Hash::Output) hash(in + done, out + done, m, what);
    keystream_at_ = static_cast<unsigned>(m);
    keystream_len_ = woven::kBlock;
  }
}

void Avx2ChachaPoly::finish(std::uint8_t* tag) { tag_of(tag); }

bool Avx2ChachaPoly::check(const std::uint8_t* tag) {
  std::uint8_t ours[kAeadTagLen];
  tag_of(ours);
  return tag_matches_wiping(ours, tag, sizeof ours);
}

}  // namespace vexa::crypto::detail

#undef VEXA_AVX2_INLINE
#undef VEXA_AVX2

#endif

// ChaCha20-Poly1305 (RFC 8439) over AVX-512.
//
// Keystream. A full pass makes sixteen blocks at once: register i holds
// input word i of sixteen consecutive blocks, so the rounds are plain
// lane-wise adds, xors and rotates, and a transpose of the sixteen
// registers at the end turns words back into blocks. A pass of four or
// fewer blocks (a message's last few, or the key block of a very short
// one) runs one block per 128-bit lane instead, the rows of the state in
// four registers and the diagonals reached by rotating words: a quarter of
// the work of a full pass for a short tail. A message's first pass starts
// at counter 0, whose block keys Poly1305, and runs on into the data.
//
// Poly1305 is keyed per message from the key block. Opening hashes the
// ciphertext and checks the tag before any byte is decrypted. From 256
// bytes of text on, the associated data, the text and the lengths block
// go through one run of Poly1305's vector form (see RunInput), so a
// message leaves no blocks for the one-at-a-time form.
#include "crypto/chacha.hpp"
#include "crypto/chacha_poly_wide.hpp"
#include "crypto/poly1305_lanes.hpp"
#include "crypto/tag_check.hpp"

#if VEXA_WIDE_CHACHA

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

namespace vexa::crypto::detail {

#define VEXA_WIDE __attribute__((target("avx2,avx512f,avx512bw,avx512vl")))
#define VEXA_RUN __attribute__((target("avx512f,avx512ifma")))
#define VEXA_WIDE_INLINE VEXA_WIDE inline __attribute__((always_inline))

namespace {

// The 32-bit block counter: data blocks 1 .. 2^32 - 1 (block 0 keys
// Poly1305), past which a keystream block would repeat.
constexpr std::uint64_t kMaxTextLen = ((std::uint64_t{1} << 32) - 1) * 64;

constexpr std::size_t kBlock = 64;

std::uint32_t load_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void store_le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::size_t blocks_for(std::size_t bytes) { return (bytes + kBlock - 1) / kBlock; }

// The first `bytes` bytes (at most 64) selected, for masked loads and
// stores of a message's last vector.
inline __mmask64 byte_mask(std::size_t bytes) { return bytes >= 64 ? ~__mmask64{0} : (__mmask64{1} << bytes) - 1; }

// ---- the rounds ----------------------------------------------------------

// The lane-wise words of 512-, 256- and 128-bit registers alike, so that
// the row form runs four, two or one block a register set.
#define VEXA_LANE_OPS(V, prefix, xor_fn, Perm)                          \
  VEXA_WIDE_INLINE V add(V a, V b) { return prefix##_add_epi32(a, b); } \
  VEXA_WIDE_INLINE V xor_(V a, V b) { return xor_fn(a, b); }            \
  template <int N>                                                      \
  VEXA_WIDE_INLINE V rol(V a) {                                         \
    return prefix##_rol_epi32(a, N);                                    \
  }                                                                     \
  template <_MM_PERM_ENUM P>                                            \
  VEXA_WIDE_INLINE V shuffle(V a) {                                     \
    return prefix##_shuffle_epi32(a, static_cast<Perm>(P));             \
  }
VEXA_LANE_OPS(__m512i, _mm512, _mm512_xor_si512, _MM_PERM_ENUM)
VEXA_LANE_OPS(__m256i, _mm256, _mm256_xor_si256, int)
VEXA_LANE_OPS(__m128i, _mm, _mm_xor_si128, int)
#undef VEXA_LANE_OPS

template <typename V>
VEXA_WIDE_INLINE void quarter(V& a, V& b, V& c, V& d) {
  a = add(a, b);
  d = rol<16>(xor_(d, a));
  c = add(c, d);
  b = rol<12>(xor_(b, c));
  a = add(a, b);
  d = rol<8>(xor_(d, a));
  c = add(c, d);
  b = rol<7>(xor_(b, c));
}

// Four 128-bit lanes of each of four registers regrouped: output k holds
// lane k of a, b, c and d, in that order.
VEXA_WIDE_INLINE void transpose_lanes(__m512i a, __m512i b, __m512i c, __m512i d, __m512i* out) {
  const __m512i ab_low = _mm512_shuffle_i32x4(a, b, 0x44), ab_high = _mm512_shuffle_i32x4(a, b, 0xee);
  const __m512i cd_low = _mm512_shuffle_i32x4(c, d, 0x44), cd_high = _mm512_shuffle_i32x4(c, d, 0xee);
  out[0] = _mm512_shuffle_i32x4(ab_low, cd_low, 0x88);
  out[1] = _mm512_shuffle_i32x4(ab_low, cd_low, 0xdd);
  out[2] = _mm512_shuffle_i32x4(ab_high, cd_high, 0x88);
  out[3] = _mm512_shuffle_i32x4(ab_high, cd_high, 0xdd);
}

// Sixteen blocks word-sliced: register i holds word i of each.
struct Sliced {
  __m512i x[16];
};

VEXA_WIDE_INLINE Sliced sliced_input(const std::uint32_t* state, std::uint32_t counter) {
  Sliced in;
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) in.x[i] = _mm512_set1_epi32(static_cast<int>(state[i]));
  in.x[12] = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(counter)),
                              _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
  return in;
}

VEXA_WIDE_INLINE void sliced_double_round(Sliced& v) {
  __m512i* x = v.x;
  quarter(x[0], x[4], x[8], x[12]);
  quarter(x[1], x[5], x[9], x[13]);
  quarter(x[2], x[6], x[10], x[14]);
  quarter(x[3], x[7], x[11], x[15]);
  quarter(x[0], x[5], x[10], x[15]);
  quarter(x[1], x[6], x[11], x[12]);
  quarter(x[2], x[7], x[8], x[13]);
  quarter(x[3], x[4], x[9], x[14]);
}

// The input added back, then words turned into blocks: 1 KiB into ks.
VEXA_WIDE_INLINE void sliced_store(Sliced& v, const Sliced& in, std::uint8_t* ks) {
  __m512i* x = v.x;
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) x[i] = _mm512_add_epi32(x[i], in.x[i]);
  // Words 4g .. 4g+3 of blocks 4L+k gathered in lane L of rows[g][k] ...
  __m512i rows[4][4];
#pragma GCC unroll 4
  for (int g = 0; g < 4; ++g) {
    const __m512i w01_low = _mm512_unpacklo_epi32(x[4 * g], x[4 * g + 1]);
    const __m512i w01_high = _mm512_unpackhi_epi32(x[4 * g], x[4 * g + 1]);
    const __m512i w23_low = _mm512_unpacklo_epi32(x[4 * g + 2], x[4 * g + 3]);
    const __m512i w23_high = _mm512_unpackhi_epi32(x[4 * g + 2], x[4 * g + 3]);
    rows[g][0] = _mm512_unpacklo_epi64(w01_low, w23_low);
    rows[g][1] = _mm512_unpackhi_epi64(w01_low, w23_low);
    rows[g][2] = _mm512_unpacklo_epi64(w01_high, w23_high);
    rows[g][3] = _mm512_unpackhi_epi64(w01_high, w23_high);
  }
  // ... then the four lanes of each block side by side.
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    __m512i blocks[4];
    transpose_lanes(rows[0][k], rows[1][k], rows[2][k], rows[3][k], blocks);
#pragma GCC unroll 4
    for (int lane = 0; lane < 4; ++lane) _mm512_storeu_si512(ks + (4 * lane + k) * kBlock, blocks[lane]);
  }
}

// Blocks one per 128-bit lane (four in a 512-bit register, two in a
// 256-bit one, one in a 128-bit one): the state's four rows in a, b, c, d.
template <int Bits>
struct RowVector;
template <>
struct RowVector<512> {
  using type = __m512i;
};
template <>
struct RowVector<256> {
  using type = __m256i;
};
template <>
struct RowVector<128> {
  using type = __m128i;
};

template <int Bits>
struct Rows {
  static constexpr int kBlocks = Bits / 128;
  typename RowVector<Bits>::type a, b, c, d;
};

VEXA_WIDE_INLINE __m128i state_row(const std::uint32_t* state, int row) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4 * row));
}

VEXA_WIDE_INLINE void rows_from(const __m128i* r, Rows<512>& out) {
  out = {
      _mm512_broadcast_i32x4(r[0]), _mm512_broadcast_i32x4(r[1]), _mm512_broadcast_i32x4(r[2]),
      _mm512_add_epi32(_mm512_broadcast_i32x4(r[3]), _mm512_set_epi32(0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0))};
}
VEXA_WIDE_INLINE void rows_from(const __m128i* r, Rows<256>& out) {
  out = {_mm256_broadcastsi128_si256(r[0]), _mm256_broadcastsi128_si256(r[1]), _mm256_broadcastsi128_si256(r[2]),
         _mm256_add_epi32(_mm256_broadcastsi128_si256(r[3]), _mm256_set_epi32(0, 0, 0, 1, 0, 0, 0, 0))};
}
VEXA_WIDE_INLINE void rows_from(const __m128i* r, Rows<128>& out) { out = {r[0], r[1], r[2], r[3]}; }

template <int Bits>
VEXA_WIDE_INLINE Rows<Bits> rows_input(const std::uint32_t* state, std::uint32_t counter) {
  __m128i r[4] = {state_row(state, 0), state_row(state, 1), state_row(state, 2), state_row(state, 3)};
  r[3] = _mm_insert_epi32(r[3], static_cast<int>(counter), 0);
  Rows<Bits> rows;
  rows_from(r, rows);
  return rows;
}

template <int Bits>
VEXA_WIDE_INLINE void rows_double_round(Rows<Bits>& r) {
  quarter(r.a, r.b, r.c, r.d);
  // Diagonals into columns: row i rotated left by i words.
  r.b = shuffle<_MM_PERM_ADCB>(r.b);
  r.c = shuffle<_MM_PERM_BADC>(r.c);
  r.d = shuffle<_MM_PERM_CBAD>(r.d);
  quarter(r.a, r.b, r.c, r.d);
  r.b = shuffle<_MM_PERM_CBAD>(r.b);
  r.c = shuffle<_MM_PERM_BADC>(r.c);
  r.d = shuffle<_MM_PERM_ADCB>(r.d);
}

VEXA_WIDE_INLINE void rows_store(const Rows<512>& r, const Rows<512>& in, std::uint8_t* ks) {
  __m512i blocks[4];
  transpose_lanes(add(r.a, in.a), add(r.b, in.b), add(r.c, in.c), add(r.d, in.d), blocks);
#pragma GCC unroll 4
  for (int lane = 0; lane < 4; ++lane) _mm512_storeu_si512(ks + lane * kBlock, blocks[lane]);
}
VEXA_WIDE_INLINE void rows_store(const Rows<256>& r, const Rows<256>& in, std::uint8_t* ks) {
  const __m256i a = add(r.a, in.a), b = add(r.b, in.b), c = add(r.c, in.c), d = add(r.d, in.d);
  auto* out = reinterpret_cast<__m256i*>(ks);
  _mm256_storeu_si256(out, _mm256_permute2x128_si256(a, b, 0x20));
  _mm256_storeu_si256(out + 1, _mm256_permute2x128_si256(c, d, 0x20));
  _mm256_storeu_si256(out + 2, _mm256_permute2x128_si256(a, b, 0x31));
  _mm256_storeu_si256(out + 3, _mm256_permute2x128_si256(c, d, 0x31));
}
VEXA_WIDE_INLINE void rows_store(const Rows<128>& r, const Rows<128>& in, std::uint8_t* ks) {
  auto* out = reinterpret_cast<__m128i*>(ks);
  _mm_storeu_si128(out, add(r.a, in.a));
  _mm_storeu_si128(out + 1, add(r.b, in.b));
  _mm_storeu_si128(out + 2, add(r.c, in.c));
  _mm_storeu_si128(out + 3, add(r.d, in.d));
}

// One pass from `counter` on: sixteen word-sliced blocks if Sliced, then
// RowSets sets of rows in registers of Bits (four blocks a set in 512-bit
// ones, fewer in narrower ones, which cost a processor less), all
// rounds side by side so that the row sets' short dependency chains run in
// the sliced blocks' shadow.
template <bool Sliced16, int RowSets, int Bits = 512>
VEXA_WIDE void pass(const std::uint32_t* state, std::uint32_t counter, std::uint8_t* ks) {
  Sliced sliced_in, sliced;
  if constexpr (Sliced16) sliced = sliced_in = sliced_input(state, counter);
  const std::uint32_t row_counter = counter + (Sliced16 ? 16 : 0);
  Rows<Bits> rows_in[RowSets], rows[RowSets];
  constexpr int kSetBlocks = Rows<Bits>::kBlocks;
#pragma GCC unroll 2
  for (int s = 0; s < RowSets; ++s) rows[s] = rows_in[s] = rows_input<Bits>(state, row_counter + kSetBlocks * s);
  for (int round = 0; round < 10; ++round) {
    if constexpr (Sliced16) sliced_double_round(sliced);
#pragma GCC unroll 2
    for (int s = 0; s < RowSets; ++s) rows_double_round(rows[s]);
  }
  if constexpr (Sliced16) sliced_store(sliced, sliced_in, ks);
  std::uint8_t* row_ks = ks + (Sliced16 ? 16 * kBlock : 0);
#pragma GCC unroll 2
  for (int s = 0; s < RowSets; ++s) rows_store(rows[s], rows_in[s], row_ks + kSetBlocks * s * kBlock);
}

// The most blocks one pass makes (sixteen sliced and four in rows).
constexpr std::size_t kPassBlocks = 20;

// `blocks` (1..20) keystream blocks from `counter` on into ks, which has
// room for twenty (for four when `blocks` is at most four): the cheapest
// pass that makes them.
VEXA_WIDE void keystream(const std::uint32_t* state, std::uint32_t counter, std::size_t blocks, std::uint8_t* ks) {
  if (blocks == 17) {
    pass<true, 1, 128>(state, counter, ks);
  } else if (blocks == 18) {
    pass<true, 1, 256>(state, counter, ks);
  } else if (blocks > 16) {
    pass<true, 1>(state, counter, ks);
  } else if (blocks > 8) {
    pass<true, 0>(state, counter, ks);
  } else if (blocks > 4) {
    pass<false, 2>(state, counter, ks);
  } else {
    pass<false, 1>(state, counter, ks);
  }
}

// n bytes of `in` xored with the keystream into `out` (in place or apart;
// each vector is loaded before it is stored); the last vector masked, so
// no byte past any of the three buffers is touched.
VEXA_WIDE void xor_keystream(const std::uint8_t* in, std::uint8_t* out, const std::uint8_t* ks, std::size_t n) {
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    _mm512_storeu_si512(out + i, _mm512_xor_si512(_mm512_loadu_si512(in + i), _mm512_loadu_si512(ks + i)));
  }
  if (i < n) {
    const __mmask64 m = byte_mask(n - i);
    _mm512_mask_storeu_epi8(out + i, m,
                            _mm512_xor_si512(_mm512_maskz_loadu_epi8(m, in + i), _mm512_maskz_loadu_epi8(m, ks + i)));
  }
}

// Where a message's bytes go: the first `split` bytes of its text into
// `out`, the rest into `tail` (an opening reader's room may end short of
// the message).
struct Output {
  const std::uint8_t* in;
  std::uint8_t* out;
  std::size_t split;
  std::uint8_t* tail;

  // Bytes from .. from + m xored with the keystream in ks.
  VEXA_WIDE_INLINE void put(std::size_t from, const std::uint8_t* ks, std::size_t m) const {
    const std::size_t to_out = from >= split ? 0 : std::min(m, split - from);
    xor_keystream(in + from, out + from, ks, to_out);
    if (to_out < m) xor_keystream(in + from + to_out, tail + (from + to_out - split), ks + to_out, m - to_out);
  }
};

// Bytes `from` .. n of the message xored with the keystream from block
// `counter` on, sixteen blocks a pass and the last (up to twenty) no
// larger than it needs.
VEXA_WIDE void xor_stream(const std::uint32_t* state, std::uint32_t counter, const Output& o, std::size_t from,
                          std::size_t n) {
  alignas(64) std::uint8_t ks[kPassBlocks * kBlock];
  for (std::size_t done = from; done < n;) {
    const std::size_t left = blocks_for(n - done);
    const std::size_t blocks = left <= kPassBlocks ? left : 16;
    keystream(state, counter, blocks, ks);
    const std::size_t m = std::min(n - done, blocks * kBlock);
    o.put(done, ks, m);
    done += m;
    counter += static_cast<std::uint32_t>(blocks);
  }
}

// A whole message of n bytes: the first pass's data blocks (`first` of
// them, behind the key block in ks), then passes of their own.
VEXA_WIDE void crypt_message(const std::uint32_t* state, const std::uint8_t* ks, std::size_t first, const Output& o,
                             std::size_t n) {
  const std::size_t head = std::min(n, first * kBlock);
  o.put(0, ks + kBlock, head);
  xor_stream(state, static_cast<std::uint32_t>(1 + first), o, head, n);
}

// The data blocks a message's first pass makes behind its key block: all
// of them when one pass holds them, else fifteen.
std::size_t first_blocks(std::size_t n) {
  const std::size_t blocks = blocks_for(n);
  return blocks < kPassBlocks ? blocks : 15;
}

// What the AEAD's Poly1305 hashes, as whole blocks: the associated data
// and the text, each padded with zeros, then the lengths block. Laid out
// behind zero blocks (which carry no 2^128 bit and so leave the zero
// accumulator as it is) it ends on a 256-byte step, and the whole of it
// is one lane run with no block left over for the one-at-a-time road. The
// steps that hold anything but whole text blocks (at most two at the
// front and the last) are assembled here; the others are read where the
// text lies. For a text of 256 bytes or more (two steps at least) and
// associated data of at most 64.
struct RunInput {
  static constexpr std::size_t kMaxAad = 64;

  RunInput(base::ConstByteSpan aad, const std::uint8_t* text, std::size_t n) : text(text) {
    const std::size_t aad_blocks = (aad.size() + 15) / 16;
    const std::size_t blocks = aad_blocks + (n + 15) / 16 + 1;
    steps = (blocks + 15) / 16;
    lead = steps * 16 - blocks;
    text_at = lead + aad_blocks;
    first_direct = (text_at + 15) / 16;
    end_direct = std::max(first_direct, (text_at + n / 16) / 16);
    std::uint8_t lengths[16];
    store_le64(lengths, aad.size());
    store_le64(lengths + 8, n);
    for (std::size_t k = 0; k < steps; ++k) {
      if (k >= first_direct && k < end_direct) continue;
      std::uint8_t* slot = scratch + 256 * slot_of(k);
      std::memset(slot, 0, 256);
      place(slot, k, aad.data(), lead * 16, aad.size());
      place(slot, k, text, text_at * 16, n);
      place(slot, k, lengths, steps * 256 - 16, 16);
    }
  }

  const std::uint8_t* step(std::size_t k) const {
    if (k >= first_direct && k < end_direct) return text + (16 * k - text_at) * 16;
    return scratch + 256 * slot_of(k);
  }
  // The first step's blocks that are not lead zeros.
  std::uint16_t first_whole() const { return static_cast<std::uint16_t>(0xffffu << lead); }

  std::size_t slot_of(std::size_t k) const { return k < first_direct ? k : 2; }
  // The bytes of `src` that lie at `at` .. at + len of the layout and
  // inside step k, into that step's slot.
  static void place(std::uint8_t* slot, std::size_t k, const std::uint8_t* src, std::size_t at, std::size_t len) {
    const std::size_t from = std::max(at, 256 * k), to = std::min(at + len, 256 * k + 256);
    if (from < to) std::memcpy(slot + (from - 256 * k), src + (from - at), to - from);
  }

  alignas(64) std::uint8_t scratch[3 * 256];
  const std::uint8_t* text;
  std::size_t steps, lead, text_at, first_direct, end_direct;
};

bool runs_whole(base::ConstByteSpan aad, std::size_t n) { return n >= 256 && aad.size() <= RunInput::kMaxAad; }

}  // namespace

bool wide_chacha_supported() {
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512ifma");
  }();
  return supported;
}

WideChachaPoly* WideChachaPoly::create(base::ConstByteSpan key) {
  if (key.size() != 32 || !wide_chacha_supported()) return nullptr;
  auto* aead = new (std::nothrow) WideChachaPoly;
  if (aead == nullptr) return nullptr;
  chacha_key_words(key.first<kChaChaKeyLen>(), std::span(aead->state_).first<12>());
  aead->state_[12] = 0;
  return aead;
}

void WideChachaPoly::destroy(WideChachaPoly* aead) noexcept {
  if (aead == nullptr) return;
  OPENSSL_cleanse(aead, sizeof *aead);
  delete aead;
}

void WideChachaPoly::begin_key(AeadNonce nonce, unsigned blocks, std::uint8_t* ks) {
  for (int i = 0; i < 3; ++i) state_[13 + i] = load_le32(nonce.data() + 4 * i);
  keystream(state_, 0, 1 + blocks, ks);
  // The key block's first 32 bytes key Poly1305; its other 32 are unused.
  poly_.start(ks);
  OPENSSL_cleanse(ks, kBlock);
}

void WideChachaPoly::begin(AeadNonce nonce, base::ConstByteSpan aad, unsigned blocks, std::uint8_t* ks) {
  begin_key(nonce, blocks, ks);
  aad_len_ = aad.size();
  text_len_ = 0;
  poly_.update(aad.data(), aad.size());
  poly_.pad();
}

void WideChachaPoly::tag_of(std::uint8_t* tag) {
  // The text's padding, then both lengths as 64-bit little-endian words.
  std::uint8_t lengths[16];
  store_le64(lengths, aad_len_);
  store_le64(lengths + 8, text_len_);
  poly_.pad();
  poly_.update(lengths, sizeof lengths);
  poly_.finish(tag);
}

VEXA_RUN void WideChachaPoly::tag_of_run(base::ConstByteSpan aad, const std::uint8_t* text, std::size_t n,
                                         std::uint8_t* tag) {
  const RunInput input(aad, text, n);
  poly_lanes::LaneRun run;
  run.begin(poly_.accumulator(), poly_.key_r(), input.step(0), input.first_whole());
  for (std::size_t k = 1; k < input.steps; ++k) run.step(input.step(k));
  run.end(poly_.accumulator());
  poly_.finish(tag);
}

bool WideChachaPoly::seal(AeadNonce nonce, base::ConstByteSpan aad, const std::uint8_t* in, std::uint8_t* out,
                          std::size_t n, std::uint8_t* tag) {
  if (n > kMaxTextLen) return false;
  alignas(64) std::uint8_t ks[kPassBlocks * kBlock];
  const std::size_t first = first_blocks(n);
  if (runs_whole(aad, n)) {
    begin_key(nonce, static_cast<unsigned>(first), ks);
    crypt_message(state_, ks, first, Output{in, out, n, nullptr}, n);
    tag_of_run(aad, out, n, tag);
    return true;
  }
  begin(nonce, aad, static_cast<unsigned>(first), ks);
  crypt_message(state_, ks, first, Output{in, out, n, nullptr}, n);
  text_len_ = n;
  poly_.update(out, n);
  tag_of(tag);
  return true;
}

bool WideChachaPoly::open(AeadNonce nonce, base::ConstByteSpan aad, const std::uint8_t* in, std::uint8_t* out,
                          std::size_t n, const std::uint8_t* tag) {
  return open_split(nonce, aad, in, n, out, n, nullptr, tag);
}

bool WideChachaPoly::open_split(AeadNonce nonce, base::ConstByteSpan aad, const std::uint8_t* in, std::size_t n,
                                std::uint8_t* out, std::size_t split, std::uint8_t* tail, const std::uint8_t* tag) {
  if (n > kMaxTextLen || split > n) return false;
  const std::size_t first = first_blocks(n);
  alignas(64) std::uint8_t ks[kPassBlocks * kBlock];
  std::uint8_t ours[kAeadTagLen];
  if (runs_whole(aad, n)) {
    begin_key(nonce, static_cast<unsigned>(first), ks);
    tag_of_run(aad, in, n, ours);
  } else {
    begin(nonce, aad, static_cast<unsigned>(first), ks);
    text_len_ = n;
    poly_.update(in, n);
    tag_of(ours);
  }
  if (!tag_matches_wiping(ours, tag, sizeof ours)) return false;
  crypt_message(state_, ks, first, Output{in, out, split, tail}, n);
  return true;
}

void WideChachaPoly::start(AeadNonce nonce, base::ConstByteSpan aad) {
  alignas(64) std::uint8_t ks[4 * kBlock];
  begin(nonce, aad, 0, ks);
  keystream_at_ = keystream_len_ = 0;
  counter_ = 1;
}

bool WideChachaPoly::update(const std::uint8_t* in, std::uint8_t* out, std::size_t n, bool decrypt) {
  if (n > kMaxTextLen - text_len_) return false;
  if (decrypt) poly_.update(in, n);
  text_len_ += n;
  std::size_t done = std::min<std::size_t>(n, keystream_len_ - keystream_at_);
  xor_keystream(in, out, keystream_ + keystream_at_, done);
  keystream_at_ += static_cast<unsigned>(done);
  const std::size_t whole = (n - done) / kBlock * kBlock;
  xor_stream(state_, counter_, Output{in + done, out + done, whole, nullptr}, 0, whole);
  counter_ += static_cast<std::uint32_t>(whole / kBlock);
  done += whole;
  if (done < n) {
    // A cut block: the rest of its keystream kept for the next update.
    alignas(64) std::uint8_t ks[4 * kBlock];
    keystream(state_, counter_, 1, ks);
    std::memcpy(keystream_, ks, kBlock);
    ++counter_;
    keystream_at_ = static_cast<unsigned>(n - done);
    keystream_len_ = kBlock;
    xor_keystream(in + done, out + done, keystream_, n - done);
  }
  if (!decrypt) poly_.update(out, n);
  return true;
}

void WideChachaPoly::finish(std::uint8_t* tag) { tag_of(tag); }

bool WideChachaPoly::check(const std::uint8_t* tag) {
  std::uint8_t ours[kAeadTagLen];
  tag_of(ours);
  return tag_matches_wiping(ours, tag, sizeof ours);
}

}  // namespace vexa::crypto::detail

#undef VEXA_WIDE_INLINE
#undef VEXA_WIDE
#undef VEXA_RUN
#pragma GCC diagnostic pop

#endif

// RC4 interleaved with HMAC-MD5. The MD5 compression is written out here
// (not taken from the library) so that eight keystream bytes per message
// can sit between every eight of its steps, where the out-of-order core
// overlaps the two.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "base/md5.hpp"
#include "base/wire.hpp"
#include "crypto/rc4.hpp"
#include "crypto/rc4_steps.hpp"
#include "crypto/wipe.hpp"

namespace vexa::crypto {

namespace {

constexpr std::size_t kMd5Block = 64;

using Md5Words = std::array<std::uint32_t, 4>;
template <std::size_t N>
using Md5Lanes = std::array<Md5Words, N>;

// MD5 reads its message as little-endian words whatever the host's order.
inline std::uint32_t md5_word(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// The chaining word of `N` lanes: a 32-bit word for one, else a vector whose
// first `N` elements are the lanes. Several lanes' MD5 then runs on the
// vector units (on x86-64), beside the keystream's loads, stores and byte
// arithmetic on the integer ones.
template <std::size_t N>
struct LaneWordOf {
  using type = std::uint32_t;
};
template <>
struct LaneWordOf<2> {
#if defined(__SSE2__)
  typedef std::uint32_t type __attribute__((vector_size(16)));
#else
  typedef std::uint32_t type __attribute__((vector_size(8)));
#endif
};
template <>
struct LaneWordOf<4> {
  typedef std::uint32_t type __attribute__((vector_size(16)));
};
#if defined(__x86_64__)
// Eight lanes fill an AVX2 register: half the vector instructions a byte of
// four, which beside the keystream share the core's issue with it. Their
// words never cross a call (every function taking one is inlined into the
// one built for AVX2), so the ABI of passing them, which the compiler
// notes, is never used. The note comes as the compile unit ends, so it is
// silenced to there rather than within this file.
#pragma GCC diagnostic ignored "-Wpsabi"
constexpr std::size_t kWideLanes = 8;
template <>
struct LaneWordOf<kWideLanes> {
  typedef std::uint32_t type __attribute__((vector_size(32)));
};
#endif
template <std::size_t N>
using LaneWord = typename LaneWordOf<N>::type;

// The word whose lane l is `of(l)`.
template <std::size_t N, class Of>
inline LaneWord<N> lanes(Of&& of) {
  if constexpr (N == 1) {
    return of(0);
  } else {
    LaneWord<N> w = {};
    for (std::size_t l = 0; l < N; ++l) w[l] = of(l);
    return w;
  }
}

template <std::size_t N>
inline std::uint32_t lane(const LaneWord<N>& w, std::size_t l) {
  if constexpr (N == 1) {
    return w;
  } else {
    return w[l];
  }
}

template <int S, class W>
inline W rotl(W x) {
  return (x << S) | (x >> (32 - S));
}

// The function of b, c and d (the newest word b last in) is added last:
// the sum of the rest is ready early, off the chain of dependent steps.
template <int S, class W>
inline void md5_f(W& a, W b, W c, W d, W m, std::uint32_t t) {
  a = b + rotl<S>(((m + t) + a) + (d ^ (b & (c ^ d))));
}
template <int S, class W>
inline void md5_g(W& a, W b, W c, W d, W m, std::uint32_t t) {
  a = b + rotl<S>(((m + t) + a) + (c ^ (d & (b ^ c))));
}
template <int S, class W>
inline void md5_h(W& a, W b, W c, W d, W m, std::uint32_t t) {
  a = b + rotl<S>(((m + t) + a) + (b ^ c ^ d));
}
template <int S, class W>
inline void md5_i(W& a, W b, W c, W d, W m, std::uint32_t t) {
  a = b + rotl<S>(((m + t) + a) + (c ^ (b | ~d)));
}

// The sixteen message words of each lane's block, lane l of word k in
// lane l of `m[k]`.
template <std::size_t N>
inline void md5_words(const std::array<const std::uint8_t*, N>& block, LaneWord<N> (&m)[16]) {
  using W = LaneWord<N>;
#if defined(__SSE2__)
  if constexpr (N == 4) {
    // Four words of each lane at a time, turned from rows into lanes
    // (x86 is little-endian, as MD5's words are): a word gathered lane by
    // lane costs a load and an insert each, which beside the keystream's
    // own loads and stores outweighs the four chains' gain.
    for (std::size_t k = 0; k < 16; k += 4) {
      __m128i r[4];
      for (std::size_t l = 0; l < 4; ++l) r[l] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block[l] + 4 * k));
      const __m128i lo01 = _mm_unpacklo_epi32(r[0], r[1]), lo23 = _mm_unpacklo_epi32(r[2], r[3]);
      const __m128i hi01 = _mm_unpackhi_epi32(r[0], r[1]), hi23 = _mm_unpackhi_epi32(r[2], r[3]);
      m[k] = reinterpret_cast<W>(_mm_unpacklo_epi64(lo01, lo23));
      m[k + 1] = reinterpret_cast<W>(_mm_unpackhi_epi64(lo01, lo23));
      m[k + 2] = reinterpret_cast<W>(_mm_unpacklo_epi64(hi01, hi23));
      m[k + 3] = reinterpret_cast<W>(_mm_unpackhi_epi64(hi01, hi23));
    }
    return;
  }
#endif
  for (std::size_t k = 0; k < 16; ++k) m[k] = lanes<N>([&](std::size_t l) { return md5_word(block[l] + 4 * k); });
}

// How many of MD5's steps run between two calls of the keystream work
// beside them: eight, or four for eight lanes, whose call would otherwise
// take 64 keystream bytes, long enough for the steps after it to wait on
// the in-order end of everything before them (four steps were ~6 % faster,
// two slower again; four lanes gained nothing at four).
template <std::size_t N>
constexpr std::size_t kStepsBetween = N == 8 ? 4 : 8;

// `N` compressions at once (RFC 1321 3.4) of the words `m` into `h`,
// calling `between` after every kStepsBetween<N>-th step. Written out step
// by step: a loop over tables, even unrolled whole by the compiler, came
// out slower beside the keystream.
template <std::size_t N, class Between>
inline void md5_rounds(Md5Lanes<N>& h, const LaneWord<N> (&m)[16], Between&& between) {
  using W = LaneWord<N>;
  W a = lanes<N>([&](std::size_t l) { return h[l][0]; });
  W b = lanes<N>([&](std::size_t l) { return h[l][1]; });
  W c = lanes<N>([&](std::size_t l) { return h[l][2]; });
  W d = lanes<N>([&](std::size_t l) { return h[l][3]; });

  md5_f<7>(a, b, c, d, m[0], 0xd76aa478), md5_f<12>(d, a, b, c, m[1], 0xe8c7b756);
  md5_f<17>(c, d, a, b, m[2], 0x242070db), md5_f<22>(b, c, d, a, m[3], 0xc1bdceee);
  if constexpr (kStepsBetween<N> == 4) between();
  md5_f<7>(a, b, c, d, m[4], 0xf57c0faf), md5_f<12>(d, a, b, c, m[5], 0x4787c62a);
  md5_f<17>(c, d, a, b, m[6], 0xa8304613), md5_f<22>(b, c, d, a, m[7], 0xfd469501);
  between();
  md5_f<7>(a, b, c, d, m[8], 0x698098d8), md5_f<12>(d, a, b, c, m[9], 0x8b44f7af);
  md5_f<17>(c, d, a, b, m[10], 0xffff5bb1), md5_f<22>(b, c, d, a, m[11], 0x895cd7be);
  if constexpr (kStepsBetween<N> == 4) between();
  md5_f<7>(a, b, c, d, m[12], 0x6b901122), md5_f<12>(d, a, b, c, m[13], 0xfd987193);
  md5_f<17>(c, d, a, b, m[14], 0xa679438e), md5_f<22>(b, c, d, a, m[15], 0x49b40821);
  between();

  md5_g<5>(a, b, c, d, m[1], 0xf61e2562), md5_g<9>(d, a, b, c, m[6], 0xc040b340);
  md5_g<14>(c, d, a, b, m[11], 0x265e5a51), md5_g<20>(b, c, d, a, m[0], 0xe9b6c7aa);
  if constexpr (kStepsBetween<N> == 4) between();
  md5_g<5>(a, b, c, d, m[5], 0xd62f105d), md5_g<9>(d, a, b, c, m[10], 0x02441453);
  md5_g<14>(c, d, a, b, m[15], 0xd8a1e681), md5_g<20>(b, c, d, a, m[4], 0xe7d3fbc8);
  between();
  md5_g<5>(a, b, c, d, m[9], 0x21e1cde6), md5_g<9>(d, a, b, c, m[14], 0xc33707d6);
  md5_g<14>(c, d, a, b, m[3], 0xf4d50d87), md5_g<20>(b, c, d, a, m[8], 0x455a14ed);
  if constexpr (kStepsBetween<N> == 4) between();
  md5_g<5>(a, b, c, d, m[13], 0xa9e3e905), md5_g<9>(d, a, b, c, m[2], 0xfcefa3f8);
  md5_g<14>(c, d, a, b, m[7], 0x676f02d9), md5_g<20>(b, c, d, a, m[12], 0x8d2a4c8a);
  between();

  md5_h<4>(a, b, c, d, m[5], 0xfffa3942), md5_h<11>(d, a, b, c, m[8], 0x8771f681);
  md5_h<16>(c, d, a, b, m[11], 0x6d9d6122), md5_h<23>(b, c, d, a, m[14], 0xfde5380c);
  if constexpr (kStepsBetween<N> == 4) between();
  md5_h<4>(a, b, c, d, m[1], 0xa4beea44), md5_h<11>(d, a, b, c, m[4], 0x4bdecfa9);
  md5_h<16>(c, d, a, b, m[7], 0xf6bb4b60), md5_h<23>(b, c, d, a, m[10], 0xbebfbc70);
  between();
  md5_h<4>(a, b, c, d, m[13], 0x289b7ec6), md5_h<11>(d, a, b, c, m[0], 0xeaa127fa);
  md5_h<16>(c, d, a, b, m[3], 0xd4ef3085), md5_h<23>(b, c, d, a, m[6], 0x04881d05);
  if constexpr (kStepsBetween<N> == 4) between();
  md5_h<4>(a, b, c, d, m[9], 0xd9d4d039), md5_h<11>(d, a, b, c, m[12], 0xe6db99e5);
  md5_h<16>(c, d, a, b, m[15], 0x1fa27cf8), md5_h<23>(b, c, d, a, m[2], 0xc4ac5665);
  between();

  md5_i<6>(a, b, c, d, m[0], 0xf4292244), md5_i<10>(d, a, b, c, m[7], 0x432aff97);
  md5_i<15>(c, d, a, b, m[14], 0xab9423a7), md5_i<21>(b, c, d, a, m[5], 0xfc93a039);
  if constexpr (kStepsBetween<N> == 4) between();
  md5_i<6>(a, b, c, d, m[12], 0x655b59c3), md5_i<10>(d, a, b, c, m[3], 0x8f0ccc92);
  md5_i<15>(c, d, a, b, m[10], 0xffeff47d), md5_i<21>(b, c, d, a, m[1], 0x85845dd1);
  between();
  md5_i<6>(a, b, c, d, m[8], 0x6fa87e4f), md5_i<10>(d, a, b, c, m[15], 0xfe2ce6e0);
  md5_i<15>(c, d, a, b, m[6], 0xa3014314), md5_i<21>(b, c, d, a, m[13], 0x4e0811a1);
  if constexpr (kStepsBetween<N> == 4) between();
  md5_i<6>(a, b, c, d, m[4], 0xf7537e82), md5_i<10>(d, a, b, c, m[11], 0xbd3af235);
  md5_i<15>(c, d, a, b, m[2], 0x2ad7d2bb), md5_i<21>(b, c, d, a, m[9], 0xeb86d391);
  between();
  for (std::size_t l = 0; l < N; ++l) {
    h[l][0] += lane<N>(a, l);
    h[l][1] += lane<N>(b, l);
    h[l][2] += lane<N>(c, l);
    h[l][3] += lane<N>(d, l);
  }
}

#if defined(__x86_64__)
// Eight lanes on AVX2, for processors that have it (the caller asks): the
// rounds are inlined here to be built for it; `between` stays a call.
template <class Between>
[[gnu::target("avx2"), gnu::flatten]] void md5_compress_wide(Md5Lanes<kWideLanes>& h,
                                                             const std::array<const std::uint8_t*, kWideLanes>& block,
                                                             Between& between) {
  using W = LaneWord<kWideLanes>;
  W m[16];
  // Eight words of each lane at a time, turned from rows into lanes: pairs
  // of words, then of pairs, interleaved within each half of the register,
  // then the halves exchanged.
  for (std::size_t k = 0; k < 16; k += 8) {
    __m256i r[8];
    for (std::size_t l = 0; l < 8; ++l) r[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block[l] + 4 * k));
    __m256i t[8], u[8];
    for (std::size_t l = 0; l < 8; l += 2) {
      t[l] = _mm256_unpacklo_epi32(r[l], r[l + 1]);
      t[l + 1] = _mm256_unpackhi_epi32(r[l], r[l + 1]);
    }
    for (std::size_t l = 0; l < 8; l += 4) {
      u[l] = _mm256_unpacklo_epi64(t[l], t[l + 2]);
      u[l + 1] = _mm256_unpackhi_epi64(t[l], t[l + 2]);
      u[l + 2] = _mm256_unpacklo_epi64(t[l + 1], t[l + 3]);
      u[l + 3] = _mm256_unpackhi_epi64(t[l + 1], t[l + 3]);
    }
    for (std::size_t w = 0; w < 4; ++w) {
      m[k + w] = reinterpret_cast<W>(_mm256_permute2x128_si256(u[w], u[w + 4], 0x20));
      m[k + w + 4] = reinterpret_cast<W>(_mm256_permute2x128_si256(u[w], u[w + 4], 0x31));
    }
  }
  md5_rounds<kWideLanes>(h, m, between);
}
#endif

// `N` compressions at once, lane l of `block` into lane l of `h`, with
// `between` after every kStepsBetween<N>-th step.
template <std::size_t N, class Between>
inline void md5_compress(Md5Lanes<N>& h, const std::array<const std::uint8_t*, N>& block, Between& between) {
#if defined(__x86_64__)
  if constexpr (N == kWideLanes) {
    md5_compress_wide(h, block, between);
    return;
  }
#endif
  LaneWord<N> m[16];
  md5_words<N>(block, m);
  md5_rounds<N>(h, m, between);
}

// The keystream still to be XORed into `p[0, n)`, taken `N` bytes a step
// at a time beside the steps of any compression of `N` lanes, so that each of
// the HMAC's blocks (its pads and padding too, not the message alone) has
// keystream work beside it while bytes remain.
template <std::size_t N, class Cell>
struct KeystreamBeside {
  Cell* s;
  unsigned& i;
  unsigned& j;
  std::uint8_t* p;
  std::size_t n;

  // A call from the rounds, never inlined there: the keystream's unrolled
  // steps at each of the rounds' calls would crowd the instruction cache.
  [[gnu::noinline]] void operator()() {
    constexpr std::size_t kBytes = N * kStepsBetween<N>;
    if (n < kBytes) return;
    // The indices in locals: stores to the table's cells may alias the
    // members as far as the compiler knows, which would put a store and a
    // reload of `j` on the keystream's chain every eight bytes.
    unsigned ii = i, jj = j;
#pragma GCC unroll 4
    for (std::size_t l = 0; l < kBytes / 8; ++l, p += 8) detail::rc4_xor8<detail::Rc4RowRead::Next>(s, ii, jj, p);
    i = ii;
    j = jj;
    n -= kBytes;
  }
  // What no compression had room for.
  void rest() {
    detail::rc4_xor<detail::Rc4RowRead::Next>(s, i, j, p, n);
    n = 0;
  }
};

// Compresses `count` whole blocks of each lane's message with `beside`
// between their steps.
template <std::size_t N, class Beside>
void md5_blocks(Md5Lanes<N>& h, std::array<const std::uint8_t*, N> blocks, std::size_t count, Beside& beside) {
  for (; count > 0; --count) {
    md5_compress(h, blocks, beside);
    for (auto& b : blocks) b += kMd5Block;
  }
}

// The padding of RFC 1321 for messages of `total` bytes each whose last
// `rest[l].size()` (< 64, one size for all lanes) are `rest[l]`,
// compressed into `h` with `beside` between the steps.
template <std::size_t N, class Beside>
void md5_finish(Md5Lanes<N>& h, const std::array<base::ConstByteSpan, N>& rest, std::uint64_t total,
                Beside& beside) {
  std::array<base::Md5Tail, N> tail;
  std::size_t len = 0;
  for (std::size_t l = 0; l < N; ++l) len = base::md5_tail(rest[l], total, tail[l]);
  for (std::size_t at = 0; at < len; at += kMd5Block) {
    std::array<const std::uint8_t*, N> blocks;
    for (std::size_t l = 0; l < N; ++l) blocks[l] = tail[l].data() + at;
    md5_compress(h, blocks, beside);
  }
  secure_wipe(base::ByteSpan(tail.data()->data(), sizeof(tail)));
}

using Tag = std::array<std::uint8_t, 16>;

template <std::size_t N>
void store_tags(const Md5Lanes<N>& h, std::array<Tag, N>& tags) {
  for (std::size_t l = 0; l < N; ++l)
    for (std::size_t k = 0; k < 4; ++k) base::wire::store_le32(base::ByteSpan(tags[l]).subspan(4 * k), h[l][k]);
}

// HMAC-MD5 (RFC 2104) of each lane's message under its key, all messages
// of one length, with the keystream of the table `s` XORed into `data`
// beside it.
template <std::size_t N, class Cell>
std::array<Tag, N> hmac_md5_beside_rc4(Cell* s, unsigned& i, unsigned& j, base::ByteSpan data,
                                       const std::array<base::ConstByteSpan, N>& keys,
                                       const std::array<base::ConstByteSpan, N>& messages) {
  std::array<std::array<std::uint8_t, kMd5Block>, N> pad{};
  std::array<const std::uint8_t*, N> at;
  Md5Lanes<N> inner;
  for (std::size_t l = 0; l < N; ++l) {
    if (keys[l].size() > kMd5Block) {
      const base::Md5Digest k = base::md5_digest(keys[l]);
      std::copy(k.begin(), k.end(), pad[l].begin());
    } else {
      std::copy(keys[l].begin(), keys[l].end(), pad[l].begin());
    }
    for (auto& b : pad[l]) b ^= 0x36;
    inner[l] = base::Md5State{}.words;
    at[l] = pad[l].data();
  }
  KeystreamBeside<N, Cell> beside{s, i, j, data.data(), data.size()};
  md5_compress(inner, at, beside);

  const std::size_t size = messages[0].size();
  const std::size_t whole = size / kMd5Block;
  std::array<base::ConstByteSpan, N> rest;
  for (std::size_t l = 0; l < N; ++l) {
    at[l] = messages[l].data();
    rest[l] = messages[l].subspan(whole * kMd5Block);
  }
  md5_blocks(inner, at, whole, beside);
  md5_finish(inner, rest, std::uint64_t{kMd5Block} + size, beside);

  std::array<Tag, N> tags;
  store_tags(inner, tags);
  Md5Lanes<N> outer;
  for (std::size_t l = 0; l < N; ++l) {
    for (auto& b : pad[l]) b ^= 0x36 ^ 0x5C;
    outer[l] = base::Md5State{}.words;
    at[l] = pad[l].data();
    rest[l] = tags[l];
  }
  md5_compress(outer, at, beside);
  md5_finish(outer, rest, kMd5Block + Tag{}.size(), beside);
  beside.rest();
  store_tags(outer, tags);
  secure_wipe(base::ByteSpan(pad.data()->data(), sizeof(pad)));
  return tags;
}

// As above on the state `s` (its cells as the keystream's length asks).
template <std::size_t N>
std::array<Tag, N> hmac_md5_beside_rc4(std::array<std::uint8_t, 256>& s, std::uint8_t& i8, std::uint8_t& j8,
                                       base::ByteSpan data, const std::array<base::ConstByteSpan, N>& keys,
                                       const std::array<base::ConstByteSpan, N>& messages) {
  unsigned i = i8, j = j8;
  std::array<Tag, N> tags;
  detail::on_rc4_table(s, data.size(),
                       [&](auto* cells) { tags = hmac_md5_beside_rc4<N>(cells, i, j, data, keys, messages); });
  i8 = static_cast<std::uint8_t>(i);
  j8 = static_cast<std::uint8_t>(j);
  return tags;
}

}  // namespace

std::array<std::uint8_t, 16> Rc4::apply_beside_hmac_md5(base::ByteSpan data, base::ConstByteSpan key,
                                                         base::ConstByteSpan message) {
  return hmac_md5_beside_rc4<1>(s_, i_, j_, data, {key}, {message})[0];
}

template <std::size_t N>
std::array<std::array<std::uint8_t, 16>, N> Rc4::apply_beside_hmac_md5s(
    base::ByteSpan data, const std::array<base::ConstByteSpan, N>& keys,
    const std::array<base::ConstByteSpan, N>& messages) {
  return hmac_md5_beside_rc4<N>(s_, i_, j_, data, keys, messages);
}

template std::array<std::array<std::uint8_t, 16>, 2> Rc4::apply_beside_hmac_md5s<2>(
    base::ByteSpan, const std::array<base::ConstByteSpan, 2>&, const std::array<base::ConstByteSpan, 2>&);
template std::array<std::array<std::uint8_t, 16>, 4> Rc4::apply_beside_hmac_md5s<4>(
    base::ByteSpan, const std::array<base::ConstByteSpan, 4>&, const std::array<base::ConstByteSpan, 4>&);
#if defined(__x86_64__)
template std::array<std::array<std::uint8_t, 16>, 8> Rc4::apply_beside_hmac_md5s<8>(
    base::ByteSpan, const std::array<base::ConstByteSpan, 8>&, const std::array<base::ConstByteSpan, 8>&);
#endif

std::size_t Rc4::hmac_md5_lanes() {
#if defined(__x86_64__)
  return __builtin_cpu_supports("avx2") ? kWideLanes : 4;
#else
  return kHmacMd5MaxLanes;
#endif
}

}  // namespace vexa::crypto

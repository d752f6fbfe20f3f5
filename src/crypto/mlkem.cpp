#include "crypto/mlkem.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "base/wire.hpp"
#include "crypto/keccak.hpp"
#include "crypto/random.hpp"
#include "crypto/vector_clones.hpp"
#include "crypto/wipe.hpp"

// A constant-time check build marks the secrets undefined for valgrind;
// values the standard makes public (the matrix seed derived from d) are
// declared defined again where they become public.
#if defined(VEXA_CONSTANT_TIME_CHECK)
#include <valgrind/memcheck.h>
#define VEXA_DECLASSIFY(ptr, len) VALGRIND_MAKE_MEM_DEFINED(ptr, len)
#else
#define VEXA_DECLASSIFY(ptr, len) static_cast<void>(0)
#endif

namespace vexa::crypto {

namespace {

constexpr std::uint32_t kQ = 3329;
constexpr std::size_t kN = 256;
constexpr std::size_t kK = 3;
constexpr std::size_t kPolyBytes = 384;             // 256 coefficients of 12 bits
constexpr std::size_t kVecBytes = kK * kPolyBytes;  // 1152
constexpr std::size_t kDu = 10;
constexpr std::size_t kDv = 4;
constexpr std::size_t kU = kK * kN * kDu / 8;  // 960 ciphertext bytes of u
constexpr std::size_t kEta = 2;
constexpr std::size_t kCbdBytes = 64 * kEta;

static_assert(kVecBytes + 32 == kMlKem768EncapsKeyLen);
static_assert(2 * kVecBytes + 96 == kMlKem768DecapsKeyLen);
static_assert(kU + kN * kDv / 8 == kMlKem768CiphertextLen);

// Coefficients as signed 16-bit values congruent mod q; each step says how
// far from [0, q) it may leave them, and the encodings take [0, q). The
// products use Montgomery's form with R = 2^16, so no step divides.
using Poly = std::array<std::int16_t, kN>;
using PolyVec = std::array<Poly, kK>;

// Keeps the optimiser from turning a mask back into a branch.
std::uint32_t value_barrier(std::uint32_t x) {
  __asm__("" : "+r"(x));
  return x;
}

// x < 2q to x mod q.
std::uint32_t reduce_once(std::uint32_t x) {
  const std::uint32_t t = x - kQ;
  const std::uint32_t below = value_barrier(0u - (t >> 31));  // all ones when x < q
  return t + (below & kQ);
}

// floor(x / q) for x < 2^23, exactly: ceil(2^40 / q) errs by less than
// 1/q over that range.
std::uint32_t divide_by_q(std::uint32_t x) { return static_cast<std::uint32_t>((std::uint64_t{x} * 330282857u) >> 40); }

constexpr std::int32_t kQSigned = kQ;
constexpr std::int16_t kQInverse = -3327;  // q^-1 mod 2^16

// a R^-1 mod q, in (-q, q), for |a| < q 2^15.
std::int16_t montgomery_reduce(std::int32_t a) {
  const auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * kQInverse);
  return static_cast<std::int16_t>((a - std::int32_t{t} * kQSigned) >> 16);
}

// The high 16 bits of a 32-bit product: vector units have this multiply.
std::int16_t multiply_high(std::int16_t a, std::int16_t b) {
  return static_cast<std::int16_t>((std::int32_t{a} * b) >> 16);
}

// a b R^-1 mod q, in (-q, q), for |a b| < q 2^15: Montgomery's reduction
// in 16-bit halves. t q has the low half of a b, so the difference of the
// high halves is (a b - t q) / 2^16 exactly.
std::int16_t mul_montgomery(std::int16_t a, std::int16_t b) {
  const auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(a * b) * kQInverse);
  return static_cast<std::int16_t>(multiply_high(a, b) - multiply_high(t, static_cast<std::int16_t>(kQ)));
}

// Any value to its representative in [-(q-1)/2, (q-1)/2]: 2^26 / q rounded
// leaves the estimate of the quotient off by at most a half. The shift by
// 26 is taken as the high half then 10 more, which rounds the same.
std::int16_t barrett_reduce(std::int16_t a) {
  constexpr std::int16_t kEstimate = ((1 << 26) + kQSigned / 2) / kQSigned;
  const auto quotient = static_cast<std::int16_t>((multiply_high(a, kEstimate) + (1 << 9)) >> 10);
  return static_cast<std::int16_t>(a - quotient * kQSigned);
}

// Any value to [0, q), the form the encodings take.
std::uint32_t canonical(std::int16_t a) {
  const std::int32_t r = barrett_reduce(a);
  const std::uint32_t negative = value_barrier(0u - (static_cast<std::uint32_t>(r) >> 31));
  return static_cast<std::uint32_t>(r) + (negative & kQ);
}

constexpr std::uint32_t bit_reverse7(std::uint32_t i) {
  std::uint32_t r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1u) << (6 - b);
  return r;
}

constexpr std::uint32_t power_of_17(std::uint32_t e) {
  std::uint32_t r = 1;
  for (std::uint32_t i = 0; i < e; ++i) r = r * 17 % kQ;
  return r;
}

// x R mod q in [-(q-1)/2, (q-1)/2], for x < q.
constexpr std::int16_t montgomery_form(std::uint32_t x) {
  const std::uint32_t r = (x << 16) % kQ;
  return static_cast<std::int16_t>(r > kQ / 2 ? static_cast<std::int32_t>(r) - kQSigned : static_cast<std::int32_t>(r));
}

// zeta^BitRev7(i), zeta = 17 the 256th root of unity, in Montgomery form.
constexpr auto kZetas = [] {
  std::array<std::int16_t, 128> z{};
  for (std::uint32_t i = 0; i < 128; ++i) z[i] = montgomery_form(power_of_17(bit_reverse7(i)));
  return z;
}();
// zeta^(2 BitRev7(i) + 1), the moduli of the degree-two base products, in
// Montgomery form.
constexpr auto kGammas = [] {
  std::array<std::int16_t, 128> g{};
  for (std::uint32_t i = 0; i < 128; ++i) g[i] = montgomery_form(power_of_17(2 * bit_reverse7(i) + 1));
  return g;
}();
// R^2 / 128 mod q: the inverse transform's 1/128 that also takes away the
// R^-1 its input's products carry.
constexpr std::int16_t kInverseScale = static_cast<std::int16_t>((1353u * 3303u) % kQ);
// R^2 mod q, to take a product's R^-1 away outside the inverse transform.
constexpr std::int16_t kRSquared = 1353;

// A layer of butterflies over blocks of 2 len gathers the blocks' low and
// high halves into two runs of 128, gives each place its block's zeta
// from a table spread out the same way, runs the butterflies over the
// runs in vector lanes (whatever the block length) and puts the halves
// back. The forward layer of len takes zetas 128/len on, the inverse one
// 256/len - 1 down. Inlined, so each vector build of the transforms has
// its own.
template <std::size_t len, bool inverse>
constexpr auto kSpreadZetas = [] {
  std::array<std::int16_t, kN / 2> z{};
  for (std::size_t b = 0; b < kN / (2 * len); ++b) {
    for (std::size_t r = 0; r < len; ++r) z[b * len + r] = kZetas[inverse ? kN / len - 1 - b : kN / 2 / len + b];
  }
  return z;
}();

using Halves = std::array<std::int16_t, kN / 2>;

template <std::size_t len>
[[gnu::always_inline]] inline void split_halves(const Poly& f, Halves& low, Halves& high) {
  for (std::size_t b = 0; b < kN / (2 * len); ++b) {
    std::memcpy(&low[b * len], &f[2 * len * b], len * sizeof(std::int16_t));
    std::memcpy(&high[b * len], &f[2 * len * b + len], len * sizeof(std::int16_t));
  }
}

template <std::size_t len>
[[gnu::always_inline]] inline void join_halves(Poly& f, const Halves& low, const Halves& high) {
  for (std::size_t b = 0; b < kN / (2 * len); ++b) {
    std::memcpy(&f[2 * len * b], &low[b * len], len * sizeof(std::int16_t));
    std::memcpy(&f[2 * len * b + len], &high[b * len], len * sizeof(std::int16_t));
  }
}

template <std::size_t len>
[[gnu::always_inline]] inline void ntt_layer(Poly& f) {
  Halves low, high;
  split_halves<len>(f, low, high);
  for (std::size_t c = 0; c < kN / 2; ++c) {
    const std::int16_t t = mul_montgomery(kSpreadZetas<len, false>[c], high[c]);
    high[c] = static_cast<std::int16_t>(low[c] - t);
    low[c] = static_cast<std::int16_t>(low[c] + t);
  }
  join_halves<len>(f, low, high);
}

template <std::size_t len, bool reduce>
[[gnu::always_inline]] inline void inverse_ntt_layer(Poly& f) {
  Halves low, high;
  split_halves<len>(f, low, high);
  for (std::size_t c = 0; c < kN / 2; ++c) {
    const std::int16_t t = low[c];
    const auto sum = static_cast<std::int16_t>(t + high[c]);
    low[c] = reduce ? barrett_reduce(sum) : sum;
    high[c] = mul_montgomery(kSpreadZetas<len, true>[c], static_cast<std::int16_t>(high[c] - t));
  }
  join_halves<len>(f, low, high);
}

// |f| < q in, [-(q-1)/2, (q-1)/2] out: the values grow by below q per
// layer, 8q fits in 16 bits, and one reduction ends it.
VEXA_VECTOR_CLONES void ntt(Poly& f) {
  ntt_layer<128>(f);
  ntt_layer<64>(f);
  ntt_layer<32>(f);
  ntt_layer<16>(f);
  ntt_layer<8>(f);
  ntt_layer<4>(f);
  ntt_layer<2>(f);
  for (auto& c : f) c = barrett_reduce(c);
}

// The inverse transform of a product of the transforms (whose R^-1 it
// takes away); |f| < q in, (-q, q) out.
VEXA_VECTOR_CLONES void inverse_ntt(Poly& f) {
  // Bounds of the inputs: q, 2q, 4q; 8q sums reduced to q; 2q, 4q; 8q
  // reduced; 2q into the scaling.
  inverse_ntt_layer<2, false>(f);
  inverse_ntt_layer<4, false>(f);
  inverse_ntt_layer<8, true>(f);
  inverse_ntt_layer<16, false>(f);
  inverse_ntt_layer<32, false>(f);
  inverse_ntt_layer<64, true>(f);
  inverse_ntt_layer<128, false>(f);
  for (auto& c : f) c = mul_montgomery(c, kInverseScale);
}

// out = (sum of a[j] b[j] in the NTT domain) R^-1, in (-q, q), for a in
// [0, q) and |b| <= (q-1)/2. The products of each pair of coefficients
// (degree-one polynomials mod X^2 - gamma) are summed over j first, in
// 32 bits and in whole-polynomial loops the compiler runs in vector
// lanes: same-place products and neighbour-swapped ones; each sum stays
// below 6 (q^2 / 2), well inside Montgomery's bound.
VEXA_VECTOR_CLONES void dot(Poly& out, const std::array<const Poly*, kK>& a, const PolyVec& b) {
  std::array<std::int32_t, kN> same{}, crossed{};
  for (std::size_t j = 0; j < kK; ++j) {
    const Poly& x = *a[j];
    const Poly& y = b[j];
    for (std::size_t c = 0; c < kN; ++c) same[c] += std::int32_t{x[c]} * y[c];
    for (std::size_t c = 0; c < kN; c += 2) {
      crossed[c] += std::int32_t{x[c]} * y[c + 1];
      crossed[c + 1] += std::int32_t{x[c + 1]} * y[c];
    }
  }
  for (std::size_t i = 0; i < kN / 2; ++i) {
    out[2 * i] = montgomery_reduce(same[2 * i] + std::int32_t{montgomery_reduce(same[2 * i + 1])} * kGammas[i]);
    out[2 * i + 1] = montgomery_reduce(crossed[2 * i] + crossed[2 * i + 1]);
  }
}

// Room for a candidate written past the last coefficient and not counted.
using Candidates = std::array<std::int16_t, kN + 2>;

// The 12-bit candidates of a block of the matrix entry's stream taken
// below q, from `n` on; the new count. Each candidate is written and
// counted only when it is below q, without a branch the predictor would
// miss one time in five. The seed is public: a branch would leak
// nothing, it is only slower.
std::size_t take_candidates(Candidates& out, std::size_t n, base::ConstByteSpan bytes) {
  for (std::size_t p = 0; p + 3 <= bytes.size() && n < kN; p += 3) {
    const std::uint32_t d1 = bytes[p] | ((bytes[p + 1] & 0x0Fu) << 8);
    const std::uint32_t d2 = (bytes[p + 1] >> 4) | (std::uint32_t{bytes[p + 2]} << 4);
    out[n] = static_cast<std::int16_t>(d1);
    n += d1 < kQ;
    out[n] = static_cast<std::int16_t>(d2);
    n += (d2 < kQ) & (n < kN);
  }
  return n;
}

using Matrix = std::array<PolyVec, kK>;

// Three blocks of SHAKE128 hold an entry's 256 candidates almost always.
constexpr std::size_t kMatrixBlocks = 3;

// A[i][j] = SampleNTT(rho || j || i), entries in [0, q): rejection
// sampling, up to four entries' streams side by side.
void expand_matrix(Matrix& a, base::ConstByteSpan rho) {
  for (std::size_t first = 0; first < kK * kK; first += 4) {
    const std::size_t count = std::min<std::size_t>(4, kK * kK - first);
    std::array<std::array<std::uint8_t, 34>, 4> inputs;
    std::array<base::ConstByteSpan, 4> in;
    std::array<std::array<std::uint8_t, kMatrixBlocks * 168>, 4> bytes;
    std::array<base::ByteSpan, 4> blocks;
    std::array<Candidates, 4> out;
    for (std::size_t s = 0; s < count; ++s) {
      const std::size_t i = (first + s) / kK, j = (first + s) % kK;
      std::memcpy(inputs[s].data(), rho.data(), 32);
      inputs[s][32] = static_cast<std::uint8_t>(j);
      inputs[s][33] = static_cast<std::uint8_t>(i);
      in[s] = inputs[s];
      blocks[s] = bytes[s];
    }
    KeccakX4 xof = KeccakX4::shake128();
    xof.absorb_once(std::span(in).first(count));
    xof.squeeze_blocks(std::span(blocks).first(count));
    std::array<std::size_t, 4> n{};
    bool short_of_some = false;
    for (std::size_t s = 0; s < count; ++s) {
      n[s] = take_candidates(out[s], 0, bytes[s]);
      short_of_some |= n[s] < kN;
    }
    // The seed is public: the rare extra block may depend on it.
    while (short_of_some) {
      for (std::size_t s = 0; s < count; ++s) blocks[s] = blocks[s].first(168);
      xof.squeeze_blocks(std::span(blocks).first(count));
      short_of_some = false;
      for (std::size_t s = 0; s < count; ++s) {
        n[s] = take_candidates(out[s], n[s], blocks[s]);
        short_of_some |= n[s] < kN;
      }
    }
    for (std::size_t s = 0; s < count; ++s)
      std::memcpy(a[(first + s) / kK][(first + s) % kK].data(), out[s].data(), sizeof(Poly));
  }
}

// The centred binomial distribution with eta = 2 of one PRF block: each
// nibble is one coefficient, its low two bits' sum minus its high two's;
// values in [-2, 2]. Eight at a time from a little-endian word, the
// pairs of bits summed at once.
void cbd_from_bytes(Poly& f, const std::uint8_t* bytes) {
  for (std::size_t i = 0; i < kCbdBytes / 4; ++i) {
    const std::uint32_t word = base::wire::load_le32(base::ConstByteSpan(bytes + 4 * i, 4));
    const std::uint32_t sums = (word & 0x55555555u) + ((word >> 1) & 0x55555555u);
    for (std::size_t k = 0; k < 8; ++k) {
      const auto plus = static_cast<std::int32_t>((sums >> (4 * k)) & 3u);
      const auto minus = static_cast<std::int32_t>((sums >> (4 * k + 2)) & 3u);
      f[8 * i + k] = static_cast<std::int16_t>(plus - minus);
    }
  }
}

// Polynomials f[k] = CBD(SHAKE256(seed || k)), up to four streams side
// by side.
template <std::size_t count>
void sample_cbd(const std::array<Poly*, count>& f, base::ConstByteSpan seed) {
  for (std::size_t first = 0; first < count; first += 4) {
    const std::size_t streams = std::min<std::size_t>(4, count - first);
    std::array<std::array<std::uint8_t, 33>, 4> inputs;
    std::array<base::ConstByteSpan, 4> in;
    std::array<std::array<std::uint8_t, 136>, 4> bytes;
    std::array<base::ByteSpan, 4> out;
    for (std::size_t s = 0; s < streams; ++s) {
      std::memcpy(inputs[s].data(), seed.data(), 32);
      inputs[s][32] = static_cast<std::uint8_t>(first + s);
      in[s] = inputs[s];
      out[s] = bytes[s];
    }
    KeccakX4 prf = KeccakX4::shake256();
    prf.absorb_once(std::span(in).first(streams));
    prf.squeeze_blocks(std::span(out).first(streams));
    for (std::size_t s = 0; s < streams; ++s) cbd_from_bytes(*f[first + s], bytes[s].data());
    secure_wipe(base::ByteSpan(bytes[0].data(), sizeof(bytes)));
    secure_wipe(base::ByteSpan(inputs[0].data(), sizeof(inputs)));
  }
}

void encode12(const Poly& f, std::uint8_t* out) {
  for (std::size_t i = 0; i < kN / 2; ++i) {
    const std::uint32_t a = canonical(f[2 * i]), b = canonical(f[2 * i + 1]);
    out[3 * i] = static_cast<std::uint8_t>(a);
    out[3 * i + 1] = static_cast<std::uint8_t>((a >> 8) | (b << 4));
    out[3 * i + 2] = static_cast<std::uint8_t>(b >> 4);
  }
}

// The 12-bit values reduced mod q, as the standard decodes them.
void decode12(Poly& f, const std::uint8_t* in) {
  for (std::size_t i = 0; i < kN / 2; ++i) {
    const std::uint32_t b0 = in[3 * i], b1 = in[3 * i + 1], b2 = in[3 * i + 2];
    f[2 * i] = static_cast<std::int16_t>(reduce_once(b0 | ((b1 & 0x0Fu) << 8)));
    f[2 * i + 1] = static_cast<std::int16_t>(reduce_once((b1 >> 4) | (b2 << 4)));
  }
}

// round(2^d x / q) mod 2^d; q is odd, so adding floor(q/2) rounds as the
// half would.
std::uint32_t compress(std::uint32_t x, std::size_t d) { return divide_by_q((x << d) + kQ / 2) & ((1u << d) - 1); }
// round(q y / 2^d).
std::uint16_t decompress(std::uint32_t y, std::size_t d) {
  return static_cast<std::uint16_t>((y * kQ + (1u << (d - 1))) >> d);
}

// The coefficients of d bits each that fill whole bytes: 4 for 10 bits
// (5 bytes), 2 for 4 (1 byte).
template <std::size_t d>
constexpr std::size_t kGroup = 8 / std::gcd(d, std::size_t{8});

// Compress_d, then the little-endian bit packing of ByteEncode_d.
template <std::size_t d>
void compress_encode(const Poly& f, std::uint8_t* out) {
  for (std::size_t i = 0; i < kN; i += kGroup<d>) {
    std::uint64_t acc = 0;
    for (std::size_t c = 0; c < kGroup<d>; ++c) acc |= std::uint64_t{compress(canonical(f[i + c]), d)} << (c * d);
    for (std::size_t b = 0; b < kGroup<d> * d / 8; ++b) *out++ = static_cast<std::uint8_t>(acc >> (8 * b));
  }
}

template <std::size_t d>
void decode_decompress(Poly& f, const std::uint8_t* in) {
  for (std::size_t i = 0; i < kN; i += kGroup<d>) {
    std::uint64_t acc = 0;
    for (std::size_t b = 0; b < kGroup<d> * d / 8; ++b) acc |= std::uint64_t{*in++} << (8 * b);
    for (std::size_t c = 0; c < kGroup<d>; ++c)
      f[i + c] = static_cast<std::int16_t>(decompress(static_cast<std::uint32_t>(acc >> (c * d)) & ((1u << d) - 1), d));
  }
}

template <typename T>
void wipe(T& value) {
  secure_wipe(base::ByteSpan(reinterpret_cast<std::uint8_t*>(&value), sizeof(value)));
}

// The matrix's column i, or row i, as dot() takes its left side.
std::array<const Poly*, kK> column(const Matrix& a, std::size_t i) { return {&a[0][i], &a[1][i], &a[2][i]}; }
std::array<const Poly*, kK> row(const PolyVec& v) { return {&v[0], &v[1], &v[2]}; }

// K-PKE encryption of the 32-byte message with the coins r under ek.
void pke_encrypt(const std::uint8_t* ek, const std::uint8_t* message, base::ConstByteSpan coins, std::uint8_t* out) {
  PolyVec t;
  for (std::size_t i = 0; i < kK; ++i) decode12(t[i], ek + i * kPolyBytes);
  Matrix a;
  expand_matrix(a, base::ConstByteSpan(ek + kVecBytes, 32));

  PolyVec y, e1;
  Poly e2;
  sample_cbd<2 * kK + 1>({&y[0], &y[1], &y[2], &e1[0], &e1[1], &e1[2], &e2}, coins);
  for (auto& p : y) ntt(p);

  Poly u;
  for (std::size_t i = 0; i < kK; ++i) {
    dot(u, column(a, i), y);
    inverse_ntt(u);
    for (std::size_t c = 0; c < kN; ++c) u[c] = static_cast<std::int16_t>(u[c] + e1[i][c]);
    compress_encode<kDu>(u, out + i * (kN * kDu / 8));
  }

  Poly v;
  dot(v, row(t), y);
  inverse_ntt(v);
  for (std::size_t c = 0; c < kN; ++c) {
    // Decompress_1 of the message bit without a branch: 0 or round(q/2).
    const std::uint32_t bit = (message[c / 8] >> (c % 8)) & 1u;
    const auto mu = static_cast<std::int32_t>((0u - bit) & ((kQ + 1) / 2));
    v[c] = static_cast<std::int16_t>(v[c] + e2[c] + mu);
  }
  compress_encode<kDv>(v, out + kU);

  wipe(y);
  wipe(e1);
  wipe(e2);
  wipe(u);
  wipe(v);
}

void pke_decrypt(const std::uint8_t* dk_pke, const std::uint8_t* ciphertext, std::uint8_t* message) {
  PolyVec u, s;
  for (std::size_t i = 0; i < kK; ++i) {
    decode_decompress<kDu>(u[i], ciphertext + i * (kN * kDu / 8));
    ntt(u[i]);
    decode12(s[i], dk_pke + i * kPolyBytes);
  }
  Poly v;
  decode_decompress<kDv>(v, ciphertext + kU);
  Poly w;
  dot(w, row(s), u);
  inverse_ntt(w);
  std::memset(message, 0, 32);
  for (std::size_t c = 0; c < kN; ++c) {
    const std::uint32_t x = canonical(static_cast<std::int16_t>(v[c] - w[c]));
    message[c / 8] |= static_cast<std::uint8_t>(compress(x, 1) << (c % 8));
  }
  wipe(s);
  wipe(w);
}

// G: SHA3-512 of the parts, split into two 32-byte halves.
void hash_g(base::ConstByteSpan first, base::ConstByteSpan second, std::array<std::uint8_t, 64>& out) {
  Keccak g = Keccak::sha3_512();
  g.absorb(first);
  g.absorb(second);
  g.squeeze(out);
}

}  // namespace

void mlkem768_keygen(base::ConstByteSpan d, base::ConstByteSpan z, base::ByteSpan ek, base::ByteSpan dk) {
  if (d.size() != kMlKemSeedLen || z.size() != kMlKemSeedLen || ek.size() != kMlKem768EncapsKeyLen ||
      dk.size() != kMlKem768DecapsKeyLen)
    std::abort();
  // (rho, sigma) = G(d || k): the final standard binds the parameter set.
  std::array<std::uint8_t, 64> rho_sigma;
  const std::uint8_t k = kK;
  hash_g(d.first(32), base::ConstByteSpan(&k, 1), rho_sigma);
  const base::ConstByteSpan rho(rho_sigma.data(), 32), sigma(rho_sigma.data() + 32, 32);
  VEXA_DECLASSIFY(rho_sigma.data(), 32);

  Matrix a;
  expand_matrix(a, rho);
  PolyVec s, e;
  sample_cbd<2 * kK>({&s[0], &s[1], &s[2], &e[0], &e[1], &e[2]}, sigma);
  for (auto& p : s) ntt(p);
  for (auto& p : e) ntt(p);
  Poly t;
  for (std::size_t i = 0; i < kK; ++i) {
    dot(t, row(a[i]), s);
    // The product's R^-1 away before the error joins it.
    for (std::size_t c = 0; c < kN; ++c) t[c] = static_cast<std::int16_t>(mul_montgomery(t[c], kRSquared) + e[i][c]);
    encode12(t, ek.data() + i * kPolyBytes);
    encode12(s[i], dk.data() + i * kPolyBytes);
  }
  std::memcpy(ek.data() + kVecBytes, rho.data(), 32);

  // dk = dk_pke || ek || H(ek) || z
  std::memcpy(dk.data() + kVecBytes, ek.data(), kMlKem768EncapsKeyLen);
  sha3_256(ek.first(kMlKem768EncapsKeyLen), dk.subspan(kVecBytes + kMlKem768EncapsKeyLen, 32));
  std::memcpy(dk.data() + kVecBytes + kMlKem768EncapsKeyLen + 32, z.data(), 32);

  wipe(rho_sigma);
  wipe(s);
  wipe(e);
  wipe(t);
}

bool mlkem768_generate(base::ByteSpan ek, base::ByteSpan dk) {
  std::array<std::uint8_t, 64> seeds;
  if (!random_fill(seeds)) return false;
  mlkem768_keygen(base::ConstByteSpan(seeds).first(32), base::ConstByteSpan(seeds).subspan(32), ek, dk);
  secure_wipe(seeds);
  return true;
}

bool mlkem768_encaps_key_valid(base::ConstByteSpan ek) {
  if (ek.size() != kMlKem768EncapsKeyLen) return false;
  // The key is public: an early exit leaks nothing.
  for (std::size_t i = 0; i < kVecBytes; i += 3) {
    const std::uint32_t b0 = ek[i], b1 = ek[i + 1], b2 = ek[i + 2];
    if ((b0 | ((b1 & 0x0Fu) << 8)) >= kQ || ((b1 >> 4) | (b2 << 4)) >= kQ) return false;
  }
  return true;
}

bool mlkem768_encaps(base::ConstByteSpan ek, base::ConstByteSpan m, base::ByteSpan ciphertext, base::ByteSpan secret) {
  if (m.size() != 32 || ciphertext.size() != kMlKem768CiphertextLen || secret.size() != kMlKemSharedSecretLen ||
      !mlkem768_encaps_key_valid(ek))
    return false;
  std::array<std::uint8_t, 32> ek_hash;
  sha3_256(ek, ek_hash);
  // (K, r) = G(m || H(ek))
  std::array<std::uint8_t, 64> key_coins;
  hash_g(m.first(32), ek_hash, key_coins);
  pke_encrypt(ek.data(), m.data(), base::ConstByteSpan(key_coins).subspan(32), ciphertext.data());
  std::memcpy(secret.data(), key_coins.data(), kMlKemSharedSecretLen);
  wipe(key_coins);
  return true;
}

bool mlkem768_encaps_random(base::ConstByteSpan ek, base::ByteSpan ciphertext, base::ByteSpan secret) {
  std::array<std::uint8_t, 32> m;
  if (!random_fill(m)) return false;
  const bool ok = mlkem768_encaps(ek, m, ciphertext, secret);
  secure_wipe(m);
  return ok;
}

bool mlkem768_decaps(base::ConstByteSpan dk, base::ConstByteSpan ciphertext, base::ByteSpan secret) {
  if (dk.size() != kMlKem768DecapsKeyLen || ciphertext.size() != kMlKem768CiphertextLen ||
      secret.size() != kMlKemSharedSecretLen)
    return false;
  const std::uint8_t* ek = dk.data() + kVecBytes;
  const std::uint8_t* ek_hash = ek + kMlKem768EncapsKeyLen;
  const std::uint8_t* z = ek_hash + 32;
  // The embedded key and its hash are public halves of dk.
  std::array<std::uint8_t, 32> check;
  sha3_256(base::ConstByteSpan(ek, kMlKem768EncapsKeyLen), check);
  if (std::memcmp(check.data(), ek_hash, 32) != 0) return false;

  std::array<std::uint8_t, 32> message;
  pke_decrypt(dk.data(), ciphertext.data(), message.data());
  std::array<std::uint8_t, 64> key_coins;
  hash_g(message, base::ConstByteSpan(ek_hash, 32), key_coins);
  std::array<std::uint8_t, kMlKem768CiphertextLen> again;
  pke_encrypt(ek, message.data(), base::ConstByteSpan(key_coins).subspan(32), again.data());

  // The rejection secret J(z || c).
  std::array<std::uint8_t, 32> rejection;
  Keccak j = Keccak::shake256();
  j.absorb(base::ConstByteSpan(z, 32));
  j.absorb(ciphertext);
  j.squeeze(rejection);

  std::uint32_t diff = 0;
  for (std::size_t i = 0; i < kMlKem768CiphertextLen; ++i) diff |= std::uint32_t{again[i]} ^ ciphertext[i];
  // All ones when the ciphertexts are equal.
  const auto keep = static_cast<std::uint8_t>(value_barrier((diff - 1u) >> 8) & 0xFFu);
  for (std::size_t i = 0; i < kMlKemSharedSecretLen; ++i)
    secret[i] = static_cast<std::uint8_t>((key_coins[i] & keep) | (rejection[i] & ~keep));

  wipe(message);
  wipe(key_coins);
  wipe(again);
  wipe(rejection);
  return true;
}

}  // namespace vexa::crypto

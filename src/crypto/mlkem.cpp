#include "crypto/mlkem.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crypto/keccak.hpp"
#include "crypto/random.hpp"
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

// Coefficients in [0, q).
using Poly = std::array<std::uint16_t, kN>;
using PolyVec = std::array<Poly, kK>;
// Sums of products before their one reduction.
using Accumulator = std::array<std::uint32_t, kN>;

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

// Any 32-bit x to x mod q: floor(2^32 / q) leaves the estimate at most one
// short of the quotient.
std::uint32_t reduce(std::uint32_t x) {
  const auto estimate = static_cast<std::uint32_t>((std::uint64_t{x} * 1290167u) >> 32);
  return reduce_once(x - estimate * kQ);
}

// floor(x / q) for x < 2^23, exactly: ceil(2^40 / q) errs by less than
// 1/q over that range.
std::uint32_t divide_by_q(std::uint32_t x) { return static_cast<std::uint32_t>((std::uint64_t{x} * 330282857u) >> 40); }

std::uint16_t add(std::uint32_t a, std::uint32_t b) { return static_cast<std::uint16_t>(reduce_once(a + b)); }
std::uint16_t sub(std::uint32_t a, std::uint32_t b) { return static_cast<std::uint16_t>(reduce_once(a + kQ - b)); }
std::uint16_t mul(std::uint32_t a, std::uint32_t b) { return static_cast<std::uint16_t>(reduce(a * b)); }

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

// zeta^BitRev7(i), zeta = 17 the 256th root of unity.
constexpr auto kZetas = [] {
  std::array<std::uint16_t, 128> z{};
  for (std::uint32_t i = 0; i < 128; ++i) z[i] = static_cast<std::uint16_t>(power_of_17(bit_reverse7(i)));
  return z;
}();
// zeta^(2 BitRev7(i) + 1), the moduli of the degree-two base products.
constexpr auto kGammas = [] {
  std::array<std::uint16_t, 128> g{};
  for (std::uint32_t i = 0; i < 128; ++i) g[i] = static_cast<std::uint16_t>(power_of_17(2 * bit_reverse7(i) + 1));
  return g;
}();
constexpr std::uint32_t kInverse128 = 3303;  // 128^-1 mod q

void ntt(Poly& f) {
  std::size_t i = 1;
  for (std::size_t len = 128; len >= 2; len /= 2) {
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      const std::uint32_t zeta = kZetas[i++];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::uint16_t t = mul(zeta, f[j + len]);
        f[j + len] = sub(f[j], t);
        f[j] = add(f[j], t);
      }
    }
  }
}

void inverse_ntt(Poly& f) {
  std::size_t i = 127;
  for (std::size_t len = 2; len <= 128; len *= 2) {
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      const std::uint32_t zeta = kZetas[i--];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::uint16_t t = f[j];
        f[j] = add(t, f[j + len]);
        f[j + len] = mul(zeta, sub(f[j + len], t));
      }
    }
  }
  for (auto& c : f) c = mul(c, kInverse128);
}

// acc += a * b in the NTT domain; each call adds below 2q^2 per entry, so
// three calls fit in 32 bits.
void multiply_add(Accumulator& acc, const Poly& a, const Poly& b) {
  for (std::size_t i = 0; i < kN / 2; ++i) {
    const std::uint32_t a0 = a[2 * i], a1 = a[2 * i + 1], b0 = b[2 * i], b1 = b[2 * i + 1];
    acc[2 * i] += a0 * b0 + reduce(a1 * b1) * kGammas[i];
    acc[2 * i + 1] += a0 * b1 + a1 * b0;
  }
}

void reduce_into(Poly& out, const Accumulator& acc) {
  for (std::size_t i = 0; i < kN; ++i) out[i] = static_cast<std::uint16_t>(reduce(acc[i]));
}

// The matrix entry of the seed: rejection sampling of 12-bit candidates
// from SHAKE128(rho || j || i). The seed is public, so the loop may branch.
void sample_ntt(Poly& out, base::ConstByteSpan rho, std::uint8_t j, std::uint8_t i) {
  Keccak xof = Keccak::shake128();
  xof.absorb(rho);
  const std::array<std::uint8_t, 2> index{j, i};
  xof.absorb(index);
  std::array<std::uint8_t, 168> block;
  std::size_t n = 0;
  while (n < kN) {
    xof.squeeze(block);
    for (std::size_t p = 0; p < block.size() && n < kN; p += 3) {
      const std::uint32_t d1 = block[p] | ((block[p + 1] & 0x0Fu) << 8);
      const std::uint32_t d2 = (block[p + 1] >> 4) | (std::uint32_t{block[p + 2]} << 4);
      if (d1 < kQ) out[n++] = static_cast<std::uint16_t>(d1);
      if (d2 < kQ && n < kN) out[n++] = static_cast<std::uint16_t>(d2);
    }
  }
}

using Matrix = std::array<PolyVec, kK>;

void expand_matrix(Matrix& a, base::ConstByteSpan rho) {
  for (std::size_t i = 0; i < kK; ++i) {
    for (std::size_t j = 0; j < kK; ++j)
      sample_ntt(a[i][j], rho, static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(i));
  }
}

// The centred binomial distribution with eta = 2 over SHAKE256(seed || n):
// each nibble is one coefficient, its low two bits minus its high two.
void sample_cbd(Poly& f, base::ConstByteSpan seed, std::uint8_t n) {
  Keccak prf = Keccak::shake256();
  prf.absorb(seed);
  prf.absorb(base::ConstByteSpan(&n, 1));
  std::array<std::uint8_t, kCbdBytes> bytes;
  prf.squeeze(bytes);
  for (std::size_t i = 0; i < kCbdBytes; ++i) {
    const std::uint32_t b = bytes[i];
    const std::uint32_t lo = (b & 1u) + ((b >> 1) & 1u), lo_neg = ((b >> 2) & 1u) + ((b >> 3) & 1u);
    const std::uint32_t hi = ((b >> 4) & 1u) + ((b >> 5) & 1u), hi_neg = ((b >> 6) & 1u) + ((b >> 7) & 1u);
    f[2 * i] = static_cast<std::uint16_t>(reduce_once(lo + kQ - lo_neg));
    f[2 * i + 1] = static_cast<std::uint16_t>(reduce_once(hi + kQ - hi_neg));
  }
  secure_wipe(bytes);
}

void encode12(const Poly& f, std::uint8_t* out) {
  for (std::size_t i = 0; i < kN / 2; ++i) {
    const std::uint32_t a = f[2 * i], b = f[2 * i + 1];
    out[3 * i] = static_cast<std::uint8_t>(a);
    out[3 * i + 1] = static_cast<std::uint8_t>((a >> 8) | (b << 4));
    out[3 * i + 2] = static_cast<std::uint8_t>(b >> 4);
  }
}

// The 12-bit values reduced mod q, as the standard decodes them.
void decode12(Poly& f, const std::uint8_t* in) {
  for (std::size_t i = 0; i < kN / 2; ++i) {
    const std::uint32_t b0 = in[3 * i], b1 = in[3 * i + 1], b2 = in[3 * i + 2];
    f[2 * i] = static_cast<std::uint16_t>(reduce_once(b0 | ((b1 & 0x0Fu) << 8)));
    f[2 * i + 1] = static_cast<std::uint16_t>(reduce_once((b1 >> 4) | (b2 << 4)));
  }
}

// round(2^d x / q) mod 2^d; q is odd, so adding floor(q/2) rounds as the
// half would.
std::uint32_t compress(std::uint32_t x, std::size_t d) { return divide_by_q((x << d) + kQ / 2) & ((1u << d) - 1); }
// round(q y / 2^d).
std::uint16_t decompress(std::uint32_t y, std::size_t d) {
  return static_cast<std::uint16_t>((y * kQ + (1u << (d - 1))) >> d);
}

// Compress_d, then the little-endian bit packing of ByteEncode_d.
void compress_encode(const Poly& f, std::size_t d, std::uint8_t* out) {
  std::uint32_t acc = 0;
  std::size_t bits = 0, o = 0;
  for (std::size_t i = 0; i < kN; ++i) {
    acc |= compress(f[i], d) << bits;
    bits += d;
    while (bits >= 8) {
      out[o++] = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

void decode_decompress(Poly& f, std::size_t d, const std::uint8_t* in) {
  std::uint32_t acc = 0;
  std::size_t bits = 0, at = 0;
  for (std::size_t i = 0; i < kN; ++i) {
    while (bits < d) {
      acc |= std::uint32_t{in[at++]} << bits;
      bits += 8;
    }
    f[i] = decompress(acc & ((1u << d) - 1), d);
    acc >>= d;
    bits -= d;
  }
}

template <typename T>
void wipe(T& value) {
  secure_wipe(base::ByteSpan(reinterpret_cast<std::uint8_t*>(&value), sizeof(value)));
}

// K-PKE encryption of the 32-byte message with the coins r under ek.
void pke_encrypt(const std::uint8_t* ek, const std::uint8_t* message, base::ConstByteSpan coins, std::uint8_t* out) {
  PolyVec t;
  for (std::size_t i = 0; i < kK; ++i) decode12(t[i], ek + i * kPolyBytes);
  Matrix a;
  expand_matrix(a, base::ConstByteSpan(ek + kVecBytes, 32));

  PolyVec y, e1;
  Poly e2;
  std::uint8_t n = 0;
  for (auto& p : y) sample_cbd(p, coins, n++);
  for (auto& p : e1) sample_cbd(p, coins, n++);
  sample_cbd(e2, coins, n);
  for (auto& p : y) ntt(p);

  Accumulator acc;
  PolyVec u;
  for (std::size_t i = 0; i < kK; ++i) {
    acc.fill(0);
    for (std::size_t j = 0; j < kK; ++j) multiply_add(acc, a[j][i], y[j]);
    reduce_into(u[i], acc);
    inverse_ntt(u[i]);
    for (std::size_t c = 0; c < kN; ++c) u[i][c] = add(u[i][c], e1[i][c]);
    compress_encode(u[i], kDu, out + i * (kN * kDu / 8));
  }

  acc.fill(0);
  for (std::size_t j = 0; j < kK; ++j) multiply_add(acc, t[j], y[j]);
  Poly v;
  reduce_into(v, acc);
  inverse_ntt(v);
  for (std::size_t c = 0; c < kN; ++c) {
    // Decompress_1 of the message bit without a branch: 0 or round(q/2).
    const std::uint32_t bit = (message[c / 8] >> (c % 8)) & 1u;
    const std::uint32_t mu = (0u - bit) & ((kQ + 1) / 2);
    v[c] = add(add(v[c], e2[c]), mu);
  }
  compress_encode(v, kDv, out + kU);

  wipe(y);
  wipe(e1);
  wipe(e2);
  wipe(v);
  wipe(acc);
}

void pke_decrypt(const std::uint8_t* dk_pke, const std::uint8_t* ciphertext, std::uint8_t* message) {
  PolyVec u, s;
  for (std::size_t i = 0; i < kK; ++i) {
    decode_decompress(u[i], kDu, ciphertext + i * (kN * kDu / 8));
    ntt(u[i]);
    decode12(s[i], dk_pke + i * kPolyBytes);
  }
  Poly v;
  decode_decompress(v, kDv, ciphertext + kU);
  Accumulator acc{};
  for (std::size_t j = 0; j < kK; ++j) multiply_add(acc, s[j], u[j]);
  Poly w;
  reduce_into(w, acc);
  inverse_ntt(w);
  std::memset(message, 0, 32);
  for (std::size_t c = 0; c < kN; ++c)
    message[c / 8] |= static_cast<std::uint8_t>(compress(sub(v[c], w[c]), 1) << (c % 8));
  wipe(s);
  wipe(w);
  wipe(acc);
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
  std::uint8_t n = 0;
  for (auto& p : s) {
    sample_cbd(p, sigma, n++);
    ntt(p);
  }
  for (auto& p : e) {
    sample_cbd(p, sigma, n++);
    ntt(p);
  }
  Accumulator acc;
  for (std::size_t i = 0; i < kK; ++i) {
    acc.fill(0);
    for (std::size_t j = 0; j < kK; ++j) multiply_add(acc, a[i][j], s[j]);
    Poly t;
    reduce_into(t, acc);
    for (std::size_t c = 0; c < kN; ++c) t[c] = add(t[c], e[i][c]);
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
  wipe(acc);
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

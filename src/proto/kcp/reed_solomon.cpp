#include "proto/kcp/reed_solomon.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vexa::proto::kcp {
namespace {

struct Field {
  std::array<std::uint8_t, 512> exp{};
  std::array<std::uint8_t, 256> log{};

  constexpr Field() {
    unsigned x = 1;
    for (unsigned i = 0; i < 255; ++i) {
      exp[i] = static_cast<std::uint8_t>(x);
      log[x] = static_cast<std::uint8_t>(i);
      x <<= 1;
      if (x & 0x100) x ^= 0x11D;
    }
    for (unsigned i = 255; i < 512; ++i) exp[i] = exp[i - 255];
  }
  constexpr std::uint8_t mul(std::uint8_t a, std::uint8_t b) const {
    if (a == 0 || b == 0) return 0;
    return exp[log[a] + log[b]];
  }
  constexpr std::uint8_t inv(std::uint8_t a) const { return exp[255 - log[a]]; }
  constexpr std::uint8_t pow(std::uint8_t a, std::size_t n) const {
    if (n == 0) return 1;
    if (a == 0) return 0;
    return exp[(log[a] * n) % 255];
  }
};

constexpr Field kField{};

// c * x for every coefficient c and nibble x, low (x) and high (x << 4): the
// byte shuffle's tables, built once at compile time rather than on every
// shard a coefficient multiplies.
struct NibbleProducts {
  alignas(16) std::array<std::array<std::uint8_t, 16>, 256> low{};
  alignas(16) std::array<std::array<std::uint8_t, 16>, 256> high{};

  constexpr NibbleProducts() {
    for (unsigned c = 0; c < 256; ++c)
      for (unsigned x = 0; x < 16; ++x) {
        low[c][x] = kField.mul(static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(x));
        high[c][x] = kField.mul(static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(x << 4));
      }
  }
};

constexpr NibbleProducts kNibbles{};

using Matrix = std::vector<std::uint8_t>;  // row-major

// Inverts the n x n matrix `m` in place by Gauss-Jordan elimination; false
// when it is singular.
bool invert(Matrix& m, std::size_t n) {
  Matrix inv(n * n, 0);
  for (std::size_t i = 0; i < n; ++i) inv[i * n + i] = 1;
  for (std::size_t col = 0; col < n; ++col) {
    std::size_t pivot = col;
    while (pivot < n && m[pivot * n + col] == 0) ++pivot;
    if (pivot == n) return false;
    if (pivot != col) {
      for (std::size_t k = 0; k < n; ++k) {
        std::swap(m[pivot * n + k], m[col * n + k]);
        std::swap(inv[pivot * n + k], inv[col * n + k]);
      }
    }
    const std::uint8_t scale = kField.inv(m[col * n + col]);
    for (std::size_t k = 0; k < n; ++k) {
      m[col * n + k] = kField.mul(m[col * n + k], scale);
      inv[col * n + k] = kField.mul(inv[col * n + k], scale);
    }
    for (std::size_t row = 0; row < n; ++row) {
      const std::uint8_t f = m[row * n + col];
      if (row == col || f == 0) continue;
      for (std::size_t k = 0; k < n; ++k) {
        m[row * n + k] ^= kField.mul(f, m[col * n + k]);
        inv[row * n + k] ^= kField.mul(f, inv[col * n + k]);
      }
    }
  }
  m = std::move(inv);
  return true;
}

// c * x for every byte x, built by linearity (c * 2x is c * x doubled,
// c * (2x + 1) adds c): a shift and a reduction per entry instead of two
// table look-ups and a branch.
std::array<std::uint8_t, 256> product_row(std::uint8_t c) {
  std::array<std::uint8_t, 256> row;
  row[0] = 0;
  for (unsigned x = 1; x < 256; ++x) {
    if (x & 1) {
      row[x] = static_cast<std::uint8_t>(row[x - 1] ^ c);
    } else {
      const unsigned half = row[x / 2];
      row[x] = static_cast<std::uint8_t>((half << 1) ^ ((half & 0x80) != 0 ? 0x1D : 0));
    }
  }
  return row;
}

// out ^= c * in, a table look-up a byte.
void mul_add_bytes(std::uint8_t c, const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  const auto row = product_row(c);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    dst[i] ^= row[src[i]];
    dst[i + 1] ^= row[src[i + 1]];
    dst[i + 2] ^= row[src[i + 2]];
    dst[i + 3] ^= row[src[i + 3]];
    dst[i + 4] ^= row[src[i + 4]];
    dst[i + 5] ^= row[src[i + 5]];
    dst[i + 6] ^= row[src[i + 6]];
    dst[i + 7] ^= row[src[i + 7]];
  }
  for (; i < n; ++i) dst[i] ^= row[src[i]];
}

#if defined(__x86_64__)
// The same with a byte shuffle as a 16-entry table: c * x is c times the
// low nibble XOR c times the high one, 32 bytes an instruction. A byte a
// look-up was a fifth of the sender's time with parity on, more than its
// cipher.
[[gnu::target("avx2")]] void mul_add_avx2(std::uint8_t c, const std::uint8_t* src, std::uint8_t* dst,
                                          std::size_t n) {
  const auto& low = kNibbles.low[c];
  const auto& high = kNibbles.high[c];
  const __m256i lo = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(low.data())));
  const __m256i hi = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(high.data())));
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    const __m256i l = _mm256_shuffle_epi8(lo, _mm256_and_si256(x, nibble));
    const __m256i h = _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble));
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_xor_si256(d, _mm256_xor_si256(l, h)));
  }
  for (; i < n; ++i) dst[i] ^= static_cast<std::uint8_t>(low[src[i] & 0x0F] ^ high[src[i] >> 4]);
}
#endif

// out ^= c * in, over the shorter of the two.
void mul_add(std::uint8_t c, base::ConstByteSpan in, base::ByteSpan out) {
  if (c == 0) return;
  const std::size_t n = std::min(in.size(), out.size());
#if defined(__x86_64__)
  if (n >= 64 && __builtin_cpu_supports("avx2")) return mul_add_avx2(c, in.data(), out.data(), n);
#endif
  mul_add_bytes(c, in.data(), out.data(), n);
}

}  // namespace

std::optional<ReedSolomon> ReedSolomon::create(std::size_t data, std::size_t parity) {
  if (data < 1 || parity < 1 || data + parity > 256) return std::nullopt;
  const std::size_t n = data + parity;
  Matrix vander(n * data);
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < data; ++c) vander[r * data + c] = kField.pow(static_cast<std::uint8_t>(r), c);
  Matrix top(vander.begin(), vander.begin() + static_cast<std::ptrdiff_t>(data * data));
  if (!invert(top, data)) return std::nullopt;
  Matrix m(n * data, 0);
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < data; ++c) {
      std::uint8_t v = 0;
      for (std::size_t k = 0; k < data; ++k) v ^= kField.mul(vander[r * data + k], top[k * data + c]);
      m[r * data + c] = v;
    }
  return ReedSolomon(data, parity, std::move(m));
}

void ReedSolomon::encode(std::span<const base::ConstByteSpan> data, std::span<const base::ByteSpan> parity) const {
  for (std::size_t k = 0; k < parity_; ++k) {
    std::memset(parity[k].data(), 0, parity[k].size());
    const std::uint8_t* row = &matrix_[(data_ + k) * data_];
    for (std::size_t c = 0; c < data_; ++c) mul_add(row[c], data[c], parity[k]);
  }
}

void ReedSolomon::add_to_parity(std::size_t row, std::size_t index, base::ConstByteSpan data,
                                base::ByteSpan parity) const {
  mul_add(matrix_[(data_ + row) * data_ + index], data, parity);
}

bool ReedSolomon::reconstruct_data(std::span<const base::ByteSpan> shards, const std::vector<bool>& present) const {
  std::vector<std::size_t> rows;
  bool missing = false;
  for (std::size_t i = 0; i < shards.size() && rows.size() < data_; ++i)
    if (present[i]) rows.push_back(i);
  for (std::size_t i = 0; i < data_; ++i) missing = missing || !present[i];
  if (!missing) return true;
  if (rows.size() < data_) return false;
  Matrix sub(data_ * data_);
  for (std::size_t r = 0; r < data_; ++r) std::memcpy(&sub[r * data_], &matrix_[rows[r] * data_], data_);
  if (!invert(sub, data_)) return false;
  for (std::size_t i = 0; i < data_; ++i) {
    if (present[i]) continue;
    base::ByteSpan out = shards[i];
    std::memset(out.data(), 0, out.size());
    for (std::size_t j = 0; j < data_; ++j) mul_add(sub[i * data_ + j], shards[rows[j]], out);
  }
  return true;
}

}  // namespace vexa::proto::kcp

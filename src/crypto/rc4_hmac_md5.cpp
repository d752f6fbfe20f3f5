// RC4 interleaved with HMAC-MD5. The MD5 compression is written out here
// (not taken from the library) so that eight keystream bytes can sit
// between every eight of its steps, where the out-of-order core overlaps
// the two.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "base/md5.hpp"
#include "base/wire.hpp"
#include "crypto/rc4.hpp"
#include "crypto/rc4_steps.hpp"
#include "crypto/wipe.hpp"

namespace vexa::crypto {

namespace {

constexpr std::size_t kMd5Block = 64;

using Md5Words = std::array<std::uint32_t, 4>;

// MD5 reads its message as little-endian words whatever the host's order.
inline std::uint32_t md5_word(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

template <int S>
inline void md5_f(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t m, std::uint32_t t) {
  a = b + std::rotl(a + (d ^ (b & (c ^ d))) + m + t, S);
}
template <int S>
inline void md5_g(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t m, std::uint32_t t) {
  a = b + std::rotl(a + (c ^ (d & (b ^ c))) + m + t, S);
}
template <int S>
inline void md5_h(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t m, std::uint32_t t) {
  a = b + std::rotl(a + (b ^ c ^ d) + m + t, S);
}
template <int S>
inline void md5_i(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t m, std::uint32_t t) {
  a = b + std::rotl(a + (c ^ (b | ~d)) + m + t, S);
}

// One compression of `block` into `h` (RFC 1321 3.4), calling `between`
// after every eighth step (eight times). Written out step by step: a loop
// over tables, even unrolled whole by the compiler, came out slower beside
// the keystream.
template <class Between>
inline void md5_compress(Md5Words& h, const std::uint8_t* block, Between&& between) {
  std::uint32_t m[16];
  for (std::size_t k = 0; k < 16; ++k) m[k] = md5_word(block + 4 * k);
  std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3];

  md5_f<7>(a, b, c, d, m[0], 0xd76aa478), md5_f<12>(d, a, b, c, m[1], 0xe8c7b756);
  md5_f<17>(c, d, a, b, m[2], 0x242070db), md5_f<22>(b, c, d, a, m[3], 0xc1bdceee);
  md5_f<7>(a, b, c, d, m[4], 0xf57c0faf), md5_f<12>(d, a, b, c, m[5], 0x4787c62a);
  md5_f<17>(c, d, a, b, m[6], 0xa8304613), md5_f<22>(b, c, d, a, m[7], 0xfd469501);
  between();
  md5_f<7>(a, b, c, d, m[8], 0x698098d8), md5_f<12>(d, a, b, c, m[9], 0x8b44f7af);
  md5_f<17>(c, d, a, b, m[10], 0xffff5bb1), md5_f<22>(b, c, d, a, m[11], 0x895cd7be);
  md5_f<7>(a, b, c, d, m[12], 0x6b901122), md5_f<12>(d, a, b, c, m[13], 0xfd987193);
  md5_f<17>(c, d, a, b, m[14], 0xa679438e), md5_f<22>(b, c, d, a, m[15], 0x49b40821);
  between();

  md5_g<5>(a, b, c, d, m[1], 0xf61e2562), md5_g<9>(d, a, b, c, m[6], 0xc040b340);
  md5_g<14>(c, d, a, b, m[11], 0x265e5a51), md5_g<20>(b, c, d, a, m[0], 0xe9b6c7aa);
  md5_g<5>(a, b, c, d, m[5], 0xd62f105d), md5_g<9>(d, a, b, c, m[10], 0x02441453);
  md5_g<14>(c, d, a, b, m[15], 0xd8a1e681), md5_g<20>(b, c, d, a, m[4], 0xe7d3fbc8);
  between();
  md5_g<5>(a, b, c, d, m[9], 0x21e1cde6), md5_g<9>(d, a, b, c, m[14], 0xc33707d6);
  md5_g<14>(c, d, a, b, m[3], 0xf4d50d87), md5_g<20>(b, c, d, a, m[8], 0x455a14ed);
  md5_g<5>(a, b, c, d, m[13], 0xa9e3e905), md5_g<9>(d, a, b, c, m[2], 0xfcefa3f8);
  md5_g<14>(c, d, a, b, m[7], 0x676f02d9), md5_g<20>(b, c, d, a, m[12], 0x8d2a4c8a);
  between();

  md5_h<4>(a, b, c, d, m[5], 0xfffa3942), md5_h<11>(d, a, b, c, m[8], 0x8771f681);
  md5_h<16>(c, d, a, b, m[11], 0x6d9d6122), md5_h<23>(b, c, d, a, m[14], 0xfde5380c);
  md5_h<4>(a, b, c, d, m[1], 0xa4beea44), md5_h<11>(d, a, b, c, m[4], 0x4bdecfa9);
  md5_h<16>(c, d, a, b, m[7], 0xf6bb4b60), md5_h<23>(b, c, d, a, m[10], 0xbebfbc70);
  between();
  md5_h<4>(a, b, c, d, m[13], 0x289b7ec6), md5_h<11>(d, a, b, c, m[0], 0xeaa127fa);
  md5_h<16>(c, d, a, b, m[3], 0xd4ef3085), md5_h<23>(b, c, d, a, m[6], 0x04881d05);
  md5_h<4>(a, b, c, d, m[9], 0xd9d4d039), md5_h<11>(d, a, b, c, m[12], 0xe6db99e5);
  md5_h<16>(c, d, a, b, m[15], 0x1fa27cf8), md5_h<23>(b, c, d, a, m[2], 0xc4ac5665);
  between();

  md5_i<6>(a, b, c, d, m[0], 0xf4292244), md5_i<10>(d, a, b, c, m[7], 0x432aff97);
  md5_i<15>(c, d, a, b, m[14], 0xab9423a7), md5_i<21>(b, c, d, a, m[5], 0xfc93a039);
  md5_i<6>(a, b, c, d, m[12], 0x655b59c3), md5_i<10>(d, a, b, c, m[3], 0x8f0ccc92);
  md5_i<15>(c, d, a, b, m[10], 0xffeff47d), md5_i<21>(b, c, d, a, m[1], 0x85845dd1);
  between();
  md5_i<6>(a, b, c, d, m[8], 0x6fa87e4f), md5_i<10>(d, a, b, c, m[15], 0xfe2ce6e0);
  md5_i<15>(c, d, a, b, m[6], 0xa3014314), md5_i<21>(b, c, d, a, m[13], 0x4e0811a1);
  md5_i<6>(a, b, c, d, m[4], 0xf7537e82), md5_i<10>(d, a, b, c, m[11], 0xbd3af235);
  md5_i<15>(c, d, a, b, m[2], 0x2ad7d2bb), md5_i<21>(b, c, d, a, m[9], 0xeb86d391);
  between();
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
}

inline void md5_compress(Md5Words& h, const std::uint8_t* block) {
  md5_compress(h, block, [] {});
}

// Compresses `blocks` whole blocks while XORing the keystream into
// `p[0, n)`: 64 keystream bytes beside each block as long as they last,
// the rest of either on its own.
template <class Cell>
void md5_beside_rc4(Md5Words& h, const std::uint8_t* blocks, std::size_t count, Cell* s, unsigned& i, unsigned& j,
                 std::uint8_t* p, std::size_t n) {
  for (; count > 0 && n >= kMd5Block; --count, blocks += kMd5Block, n -= kMd5Block) {
    md5_compress(h, blocks, [&] {
      detail::rc4_xor8(s, i, j, p);
      p += 8;
    });
  }
  for (; count > 0; --count, blocks += kMd5Block) md5_compress(h, blocks);
  detail::rc4_xor(s, i, j, p, n);
}

// The padding of RFC 1321 for a message of `total` bytes whose last
// `rest.size()` (< 64) are `rest`, compressed into `h`.
void md5_finish(Md5Words& h, base::ConstByteSpan rest, std::uint64_t total) {
  base::Md5Tail tail;
  const std::size_t len = base::md5_tail(rest, total, tail);
  for (std::size_t at = 0; at < len; at += kMd5Block) md5_compress(h, tail.data() + at);
  secure_wipe(tail);
}

}  // namespace

std::array<std::uint8_t, 16> Rc4::apply_beside_hmac_md5(base::ByteSpan data, base::ConstByteSpan key,
                                                         base::ConstByteSpan message) {
  std::array<std::uint8_t, kMd5Block> pad{};
  if (key.size() > kMd5Block) {
    const base::Md5Digest k = base::md5_digest(key);
    std::copy(k.begin(), k.end(), pad.begin());
  } else {
    std::copy(key.begin(), key.end(), pad.begin());
  }
  for (auto& b : pad) b ^= 0x36;
  Md5Words inner = base::Md5State{}.words;
  md5_compress(inner, pad.data());

  const std::size_t whole = message.size() / kMd5Block;
  unsigned i = i_, j = j_;
  // Byte cells throughout: beside MD5 the word table's copy in and out (and
  // its wipe) per packet costs more than it saves.
  md5_beside_rc4(inner, message.data(), whole, s_.data(), i, j, data.data(), data.size());
  i_ = static_cast<std::uint8_t>(i);
  j_ = static_cast<std::uint8_t>(j);
  md5_finish(inner, message.subspan(whole * kMd5Block), std::uint64_t{kMd5Block} + message.size());

  std::array<std::uint8_t, 16> tag{};
  for (std::size_t k = 0; k < 4; ++k) base::wire::store_le32(base::ByteSpan(tag).subspan(4 * k), inner[k]);
  for (auto& b : pad) b ^= 0x36 ^ 0x5C;
  Md5Words outer = base::Md5State{}.words;
  md5_compress(outer, pad.data());
  md5_finish(outer, tag, kMd5Block + tag.size());
  for (std::size_t k = 0; k < 4; ++k) base::wire::store_le32(base::ByteSpan(tag).subspan(4 * k), outer[k]);
  secure_wipe(pad);
  return tag;
}

}  // namespace vexa::crypto

/*
 * Computes MD5 in separable steps: whole 64-byte blocks are folded into a running state, then the
 * leftover bytes are padded into one or two final blocks and folded in the same way. No state is
 * held between calls, so a caller hashing in pieces must keep the running state, the leftover
 * bytes and the total length itself. The one-shot digest runs these steps over a single buffer.
 */
#include "base/md5.hpp"

#include "base/text.hpp"
#include "base/wire.hpp"

#include <algorithm>
#include <bit>

namespace vexa::base {
namespace {

constexpr std::size_t kBlockSize = 64;

// Per-step shift amounts and sine-derived constants of RFC 1321 3.4.
constexpr std::uint32_t kShift[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,  //
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,  //
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,  //
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

constexpr std::uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// MD5 is defined over little-endian words, whatever the host's order.
void compress(std::array<std::uint32_t, 4>& h, ConstByteSpan block) {
  std::uint32_t m[16];
  for (std::size_t i = 0; i < 16; ++i) m[i] = wire::load_le32(block.subspan(4 * i));
  std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
  for (std::size_t i = 0; i < 64; ++i) {
    std::uint32_t f;
    std::size_t g;
    // Each group of sixteen steps has its own mixing function and its own order of reading the
    // message words: step 17 reads word (5 * 17 + 1) % 16 = 6.
    switch (i / 16) {
      case 0:
        f = (b & c) | (~b & d);
        g = i;
        break;
      case 1:
        f = (d & b) | (~d & c);
        g = (5 * i + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
        break;
    }
    // Uses a, b, c and d before they shift along below, so it must come first. The additions wrap
    // modulo 2^32, as MD5 requires.
    const std::uint32_t rotated = std::rotl(a + f + kSine[i] + m[g], static_cast<int>(kShift[i]));
    a = d;
    d = c;
    c = b;
    b = b + rotated;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
}

}  // namespace

void md5_block(Md5State& state, ConstByteSpan bytes, std::size_t blocks) {
  const std::size_t available = bytes.size() / kBlockSize;
  // Caps the count at the whole blocks present; bytes beyond them are ignored.
  if (blocks > available) blocks = available;
  for (std::size_t i = 0; i < blocks; ++i) compress(state.words, bytes.subspan(i * kBlockSize, kBlockSize));
}

// Expects rest to be shorter than one block, and total to be the length of the whole message in
// bytes, not just of rest.
std::size_t md5_tail(ConstByteSpan rest, std::uint64_t total, Md5Tail& tail) {
  tail.fill(0);
  std::copy(rest.begin(), rest.end(), tail.begin());
  tail[rest.size()] = 0x80;
  // The 0x80 marker and the 8-byte length need nine bytes, so 55 leftover bytes still fit one
  // block while 56 need a second.
  const std::size_t len = rest.size() < 56 ? kBlockSize : 2 * kBlockSize;
  wire::store_le64(ByteSpan(tail).subspan(len - 8), total * 8);
  return len;
}

Md5Digest md5_digest(ConstByteSpan bytes) {
  Md5State state;
  const std::size_t whole = bytes.size() / kBlockSize;
  md5_block(state, bytes, whole);

  Md5Tail tail;
  // A 120-byte input leaves 56 bytes after one whole block, so the tail is 128 bytes; empty input
  // gives one block of padding.
  const std::size_t tail_len = md5_tail(bytes.subspan(whole * kBlockSize), bytes.size(), tail);
  md5_block(state, ConstByteSpan(tail.data(), tail_len), tail_len / kBlockSize);

  Md5Digest out;
  for (std::size_t i = 0; i < 4; ++i) wire::store_le32(ByteSpan(out).subspan(4 * i), state.words[i]);
  return out;
}

std::string md5_hex(const Md5Digest& digest) { return hex_lower(digest); }

}  // namespace vexa::base

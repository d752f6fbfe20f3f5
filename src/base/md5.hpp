// MD5 (RFC 1321). Not for security: providers name cached files after the
// digest of their source, contents are compared by digest, and several
// legacy protocols derive keys from chained MD5 blocks.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/buffer.hpp"

namespace vexa::base {

using Md5Digest = std::array<std::uint8_t, 16>;

// The four chaining words A, B, C, D, starting at the RFC 1321 values.
struct Md5State {
  std::array<std::uint32_t, 4> words{0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
};

// Applies the compression function to `blocks` consecutive 64-byte blocks
// of `bytes`, with no padding. Blocks the span does not fully hold are not
// processed.
void md5_block(Md5State& state, ConstByteSpan bytes, std::size_t blocks);

// The padded end of a message of `total` bytes whose last `rest.size()`
// (< 64) are `rest`: `rest`, the 0x80 marker, zeros up to 56 mod 64, then
// the length in bits (modulo 2^64) as a little-endian 64-bit value, put in
// `tail`. The count of its bytes, one block or two.
using Md5Tail = std::array<std::uint8_t, 128>;
std::size_t md5_tail(ConstByteSpan rest, std::uint64_t total, Md5Tail& tail);

Md5Digest md5_digest(ConstByteSpan bytes);

// Two lowercase hex digits per byte, in order.
std::string md5_hex(const Md5Digest& digest);

}  // namespace vexa::base

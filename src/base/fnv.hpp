// FNV-1a (Fowler, Noll, Vo), byte by byte: XOR, then multiply by the prime.
// Protocols fix these as checksums and as ids of a source address.
#pragma once

#include <cstdint>

#include "base/buffer.hpp"

namespace vexa::base {

constexpr std::uint32_t fnv1a32(ConstByteSpan bytes, std::uint32_t h = 0x811C9DC5u) {
  for (const std::uint8_t b : bytes) h = (h ^ b) * 0x01000193u;
  return h;
}

constexpr std::uint64_t fnv1a64(ConstByteSpan bytes, std::uint64_t h = 0xCBF29CE484222325ull) {
  for (const std::uint8_t b : bytes) h = (h ^ b) * 0x00000100000001B3ull;
  return h;
}

}  // namespace vexa::base

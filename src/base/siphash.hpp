// SipHash-c-d (Aumasson and Bernstein): a keyed 64-bit hash of short inputs.
//
// The words of the key and the message are read little-endian byte by byte,
// as the algorithm defines them, so a big-endian host gives the same value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/buffer.hpp"

namespace vexa::base {

struct SipKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
  // The two key halves from the 16 key bytes (k0 from bytes 0-7).
  static SipKey from_bytes(ConstByteSpan bytes16);
  // A fresh key from the system's random source, for hash tables whose keys
  // come from outside and must not be chosen to collide.
  static SipKey random();
};

// Streaming form: the value of finish() is that of the one-shot hash over
// the concatenation of everything written. `c` compression rounds per
// message word, `d` finalization rounds; the reference parameters are 2-4,
// hash tables favour 1-3.
class SipHasher {
 public:
  SipHasher(unsigned c, unsigned d, SipKey key);
  void write(ConstByteSpan bytes);
  void write_u8(std::uint8_t b) { write(ConstByteSpan(&b, 1)); }
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);

  unsigned c_;
  unsigned d_;
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;    // pending bytes, little-endian
  std::size_t ntail_ = 0;     // how many
  std::uint64_t length_ = 0;  // total bytes written (mod 256 enters the hash)
};

std::uint64_t siphash(unsigned c, unsigned d, SipKey key, ConstByteSpan message);

inline std::uint64_t siphash24(SipKey key, ConstByteSpan message) { return siphash(2, 4, key, message); }
inline std::uint64_t siphash13(SipKey key, ConstByteSpan message) { return siphash(1, 3, key, message); }

}  // namespace vexa::base

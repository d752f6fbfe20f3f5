// Poly1305 (RFC 8439) for the ChaCha20-Poly1305 contexts of our own, in
// 44-bit limbs: one 130-bit accumulator in three 64-bit words, and for
// runs of blocks sixteen accumulators in two registers' lanes on the 52-bit
// multiply instructions of AVX-512 (IFMA), folded back with the powers
// r^16 .. r^1.
// A message is hashed under one key, so the powers are made per run of
// blocks, and only when it has blocks enough to pay for them; a few blocks (a
// 2-byte length chunk and its lengths block) go one at a time.
//
// Internal to this library: `WideChachaPoly` is the one user.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)

namespace vexa::crypto::detail {

class Poly1305Ifma {
 public:
  // A message under its one-time key (r, then s).
  void start(const std::uint8_t* key);
  // Bytes of the message, in any pieces.
  void update(const std::uint8_t* data, std::size_t n);
  // Zeros up to a 16-byte boundary, as the AEAD pads each part.
  void pad();
  // The tag of what was given (padded or not), 16 bytes.
  void finish(std::uint8_t* tag);

  // For a caller that lays a whole message out as one run of blocks (see
  // poly1305_lanes.hpp) after start(): the accumulator and r. Its run
  // leaves the message's accumulator, which finish() turns into the tag.
  std::uint64_t* accumulator() { return h_; }
  const std::uint64_t* key_r() const { return r_; }

 private:
  // Whole 16-byte blocks, each with its 2^128 bit.
  void blocks(const std::uint8_t* data, std::size_t count);

  // r and the pad s, the accumulator, a block not yet whole.
  std::uint64_t r_[3];
  std::uint64_t s_[2];
  std::uint64_t h_[3];
  std::uint8_t partial_[16];
  unsigned partial_len_ = 0;
};

}  // namespace vexa::crypto::detail

#endif

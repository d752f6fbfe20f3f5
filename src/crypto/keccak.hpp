// The Keccak-f[1600] sponge of FIPS 202: SHA3-256, SHA3-512 and the two
// SHAKE extendable-output functions, absorbing and squeezing in as many
// calls as the caller likes (OpenSSL 3.0 squeezes a SHAKE only once).
// Lanes are read and written little-endian byte by byte, whatever the
// host's order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/buffer.hpp"

namespace vexa::crypto {

class Keccak {
 public:
  static Keccak sha3_256() { return Keccak(136, 0x06); }
  static Keccak sha3_512() { return Keccak(72, 0x06); }
  static Keccak shake128() { return Keccak(168, 0x1F); }
  static Keccak shake256() { return Keccak(136, 0x1F); }

  Keccak(const Keccak&) = default;
  Keccak& operator=(const Keccak&) = default;
  ~Keccak();

  // Bytes in the rate, the block a squeeze produces per permutation.
  std::size_t rate() const { return rate_; }

  // Only before the first squeeze.
  void absorb(base::ConstByteSpan data);
  // The next out.size() bytes of output; the first call pads the input.
  // A fixed-length hash takes its digest with one squeeze of its length.
  void squeeze(base::ByteSpan out);

 private:
  Keccak(std::size_t rate, std::uint8_t domain) : rate_(rate), domain_(domain) {}
  void pad();

  std::array<std::uint64_t, 25> lanes_{};
  std::size_t rate_;
  std::size_t pos_ = 0;  // next byte of the rate to absorb into or squeeze
  std::uint8_t domain_;
  bool squeezing_ = false;
};

// Up to four SHAKE sponges of one kind side by side, the states permuted
// by one call (in vector lanes where the target has them): for streams
// that are independent of each other, as a lattice scheme's matrix
// entries and noise polynomials are.
class KeccakX4 {
 public:
  static KeccakX4 shake128() { return KeccakX4(168); }
  static KeccakX4 shake256() { return KeccakX4(136); }

  KeccakX4(const KeccakX4&) = delete;
  KeccakX4& operator=(const KeccakX4&) = delete;
  ~KeccakX4();

  std::size_t rate() const { return rate_; }

  // One to four streams' whole inputs, each shorter than the rate; once,
  // before the first squeeze.
  void absorb_once(std::span<const base::ConstByteSpan> inputs);
  // The next whole blocks of as many streams as were absorbed: the spans
  // have one size, a multiple of the rate.
  void squeeze_blocks(std::span<const base::ByteSpan> out);

 private:
  explicit KeccakX4(std::size_t rate) : rate_(rate) {}

  alignas(32) std::array<std::uint64_t, 100> lanes_{};  // lane i of state s at 4 i + s
  std::size_t rate_;
  std::size_t streams_ = 0;
};

// One-shot forms: SHA3-256 into 32 bytes, SHA3-512 into 64.
void sha3_256(base::ConstByteSpan data, base::ByteSpan out);
void sha3_512(base::ConstByteSpan data, base::ByteSpan out);

}  // namespace vexa::crypto

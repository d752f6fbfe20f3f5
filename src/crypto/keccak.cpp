#include "crypto/keccak.hpp"

#include <bit>

#include "base/wire.hpp"
#include "crypto/wipe.hpp"

namespace vexa::crypto {

namespace {

constexpr std::array<std::uint64_t, 24> kRoundConstants{
    0x0000000000000001, 0x0000000000008082, 0x800000000000808A, 0x8000000080008000, 0x000000000000808B,
    0x0000000080000001, 0x8000000080008081, 0x8000000000008009, 0x000000000000008A, 0x0000000000000088,
    0x0000000080008009, 0x000000008000000A, 0x000000008000808B, 0x800000000000008B, 0x8000000000008089,
    0x8000000000008003, 0x8000000000008002, 0x8000000000000080, 0x000000000000800A, 0x800000008000000A,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008};

void xor_byte(std::array<std::uint64_t, 25>& lanes, std::size_t at, std::uint8_t b) {
  lanes[at / 8] ^= std::uint64_t{b} << (8 * (at % 8));
}

std::uint8_t lane_byte(const std::array<std::uint64_t, 25>& lanes, std::size_t at) {
  return static_cast<std::uint8_t>(lanes[at / 8] >> (8 * (at % 8)));
}

// Theta, rho and pi, chi, iota, written out lane by lane: the permutation
// is most of what ML-KEM costs, and the unrolled form keeps the lanes in
// registers.
void keccak_f1600(std::array<std::uint64_t, 25>& a) {
  for (const std::uint64_t rc : kRoundConstants) {
    const std::uint64_t c0 = a[0] ^ a[5] ^ a[10] ^ a[15] ^ a[20];
    const std::uint64_t c1 = a[1] ^ a[6] ^ a[11] ^ a[16] ^ a[21];
    const std::uint64_t c2 = a[2] ^ a[7] ^ a[12] ^ a[17] ^ a[22];
    const std::uint64_t c3 = a[3] ^ a[8] ^ a[13] ^ a[18] ^ a[23];
    const std::uint64_t c4 = a[4] ^ a[9] ^ a[14] ^ a[19] ^ a[24];
    const std::uint64_t d0 = c4 ^ std::rotl(c1, 1);
    const std::uint64_t d1 = c0 ^ std::rotl(c2, 1);
    const std::uint64_t d2 = c1 ^ std::rotl(c3, 1);
    const std::uint64_t d3 = c2 ^ std::rotl(c4, 1);
    const std::uint64_t d4 = c3 ^ std::rotl(c0, 1);
    const std::uint64_t b0 = a[0] ^ d0;
    const std::uint64_t b1 = std::rotl(a[6] ^ d1, 44);
    const std::uint64_t b2 = std::rotl(a[12] ^ d2, 43);
    const std::uint64_t b3 = std::rotl(a[18] ^ d3, 21);
    const std::uint64_t b4 = std::rotl(a[24] ^ d4, 14);
    const std::uint64_t b5 = std::rotl(a[3] ^ d3, 28);
    const std::uint64_t b6 = std::rotl(a[9] ^ d4, 20);
    const std::uint64_t b7 = std::rotl(a[10] ^ d0, 3);
    const std::uint64_t b8 = std::rotl(a[16] ^ d1, 45);
    const std::uint64_t b9 = std::rotl(a[22] ^ d2, 61);
    const std::uint64_t b10 = std::rotl(a[1] ^ d1, 1);
    const std::uint64_t b11 = std::rotl(a[7] ^ d2, 6);
    const std::uint64_t b12 = std::rotl(a[13] ^ d3, 25);
    const std::uint64_t b13 = std::rotl(a[19] ^ d4, 8);
    const std::uint64_t b14 = std::rotl(a[20] ^ d0, 18);
    const std::uint64_t b15 = std::rotl(a[4] ^ d4, 27);
    const std::uint64_t b16 = std::rotl(a[5] ^ d0, 36);
    const std::uint64_t b17 = std::rotl(a[11] ^ d1, 10);
    const std::uint64_t b18 = std::rotl(a[17] ^ d2, 15);
    const std::uint64_t b19 = std::rotl(a[23] ^ d3, 56);
    const std::uint64_t b20 = std::rotl(a[2] ^ d2, 62);
    const std::uint64_t b21 = std::rotl(a[8] ^ d3, 55);
    const std::uint64_t b22 = std::rotl(a[14] ^ d4, 39);
    const std::uint64_t b23 = std::rotl(a[15] ^ d0, 41);
    const std::uint64_t b24 = std::rotl(a[21] ^ d1, 2);
    a[0] = b0 ^ (~b1 & b2);
    a[1] = b1 ^ (~b2 & b3);
    a[2] = b2 ^ (~b3 & b4);
    a[3] = b3 ^ (~b4 & b0);
    a[4] = b4 ^ (~b0 & b1);
    a[5] = b5 ^ (~b6 & b7);
    a[6] = b6 ^ (~b7 & b8);
    a[7] = b7 ^ (~b8 & b9);
    a[8] = b8 ^ (~b9 & b5);
    a[9] = b9 ^ (~b5 & b6);
    a[10] = b10 ^ (~b11 & b12);
    a[11] = b11 ^ (~b12 & b13);
    a[12] = b12 ^ (~b13 & b14);
    a[13] = b13 ^ (~b14 & b10);
    a[14] = b14 ^ (~b10 & b11);
    a[15] = b15 ^ (~b16 & b17);
    a[16] = b16 ^ (~b17 & b18);
    a[17] = b17 ^ (~b18 & b19);
    a[18] = b18 ^ (~b19 & b15);
    a[19] = b19 ^ (~b15 & b16);
    a[20] = b20 ^ (~b21 & b22);
    a[21] = b21 ^ (~b22 & b23);
    a[22] = b22 ^ (~b23 & b24);
    a[23] = b23 ^ (~b24 & b20);
    a[24] = b24 ^ (~b20 & b21);
    a[0] ^= rc;
  }
}

}  // namespace

Keccak::~Keccak() { secure_wipe(base::ByteSpan(reinterpret_cast<std::uint8_t*>(lanes_.data()), sizeof(lanes_))); }

void Keccak::absorb(base::ConstByteSpan data) {
  std::size_t i = 0;
  // Whole lanes at a time once aligned to one: the common case of a long input.
  while (i < data.size()) {
    if (pos_ % 8 == 0 && data.size() - i >= 8) {
      lanes_[pos_ / 8] ^= base::wire::load_le64(data.subspan(i));
      pos_ += 8;
      i += 8;
    } else {
      xor_byte(lanes_, pos_++, data[i++]);
    }
    if (pos_ == rate_) {
      keccak_f1600(lanes_);
      pos_ = 0;
    }
  }
}

void Keccak::pad() {
  xor_byte(lanes_, pos_, domain_);
  xor_byte(lanes_, rate_ - 1, 0x80);
  keccak_f1600(lanes_);
  pos_ = 0;
  squeezing_ = true;
}

void Keccak::squeeze(base::ByteSpan out) {
  if (!squeezing_) pad();
  std::size_t i = 0;
  while (i < out.size()) {
    if (pos_ == rate_) {
      keccak_f1600(lanes_);
      pos_ = 0;
    }
    if (pos_ % 8 == 0 && out.size() - i >= 8) {
      base::wire::store_le64(out.subspan(i), lanes_[pos_ / 8]);
      pos_ += 8;
      i += 8;
    } else {
      out[i++] = lane_byte(lanes_, pos_++);
    }
  }
}

void sha3_256(base::ConstByteSpan data, base::ByteSpan out) {
  Keccak k = Keccak::sha3_256();
  k.absorb(data);
  k.squeeze(out.first(32));
}

void sha3_512(base::ConstByteSpan data, base::ByteSpan out) {
  Keccak k = Keccak::sha3_512();
  k.absorb(data);
  k.squeeze(out.first(64));
}

}  // namespace vexa::crypto

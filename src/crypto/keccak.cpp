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

// The rho rotations along the pi walk that starts at lane 1.
constexpr std::array<int, 24> kRotations{1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                         27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
constexpr std::array<int, 24> kPiLanes{10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                                       15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

void xor_byte(std::array<std::uint64_t, 25>& lanes, std::size_t at, std::uint8_t b) {
  lanes[at / 8] ^= std::uint64_t{b} << (8 * (at % 8));
}

std::uint8_t lane_byte(const std::array<std::uint64_t, 25>& lanes, std::size_t at) {
  return static_cast<std::uint8_t>(lanes[at / 8] >> (8 * (at % 8)));
}

void keccak_f1600(std::array<std::uint64_t, 25>& a) {
  for (const std::uint64_t rc : kRoundConstants) {
    std::array<std::uint64_t, 5> c;
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) {
      const std::uint64_t d = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
    }
    std::uint64_t carry = a[1];
    for (int i = 0; i < 24; ++i) {
      const int lane = kPiLanes[i];
      const std::uint64_t next = a[lane];
      a[lane] = std::rotl(carry, kRotations[i]);
      carry = next;
    }
    for (int y = 0; y < 25; y += 5) {
      const std::uint64_t r0 = a[y], r1 = a[y + 1], r2 = a[y + 2], r3 = a[y + 3], r4 = a[y + 4];
      a[y] = r0 ^ (~r1 & r2);
      a[y + 1] = r1 ^ (~r2 & r3);
      a[y + 2] = r2 ^ (~r3 & r4);
      a[y + 3] = r3 ^ (~r4 & r0);
      a[y + 4] = r4 ^ (~r0 & r1);
    }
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

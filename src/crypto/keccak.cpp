/*
 * Hashes bytes by XORing them into 25 lanes of 64 bits and permuting the lanes after each full
 * block of rate bytes. The single sponge tracks its place in the block with pos_, shared by
 * absorbing and squeezing, so input and output may be cut at any byte. The four-way sponge
 * interleaves its states and keeps no position: it takes each input whole and hands out whole
 * blocks. Both run the same permutation template, on integers or on vectors of four.
 */
#include "crypto/keccak.hpp"

#include <cstdlib>
#include <cstring>

#include "base/wire.hpp"
#include "crypto/vector_clones.hpp"
#include "crypto/wipe.hpp"

namespace vexa::crypto {

namespace {

constexpr std::array<std::uint64_t, 24> kRoundConstants{
    0x0000000000000001, 0x0000000000008082, 0x800000000000808A, 0x8000000080008000, 0x000000000000808B,
    0x0000000080000001, 0x8000000080008081, 0x8000000000008009, 0x000000000000008A, 0x0000000000000088,
    0x0000000080008009, 0x000000008000000A, 0x000000008000808B, 0x800000000000008B, 0x8000000000008089,
    0x8000000000008003, 0x8000000000008002, 0x8000000000000080, 0x000000000000800A, 0x800000008000000A,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008};

// Byte `at` counts from the low end of its lane, whatever the host's order: at = 10 goes into lane
// 1, shifted left by 16.
void xor_byte(std::array<std::uint64_t, 25>& lanes, std::size_t at, std::uint8_t b) {
  lanes[at / 8] ^= std::uint64_t{b} << (8 * (at % 8));
}

std::uint8_t lane_byte(const std::array<std::uint64_t, 25>& lanes, std::size_t at) {
  return static_cast<std::uint8_t>(lanes[at / 8] >> (8 * (at % 8)));
}

// A rotation spelt out rather than a function: a function that returned
// the vector form would have GCC warn that its calling convention differs
// with and without AVX.
#define VEXA_KECCAK_ROTL(x, n) (((x) << (n)) | ((x) >> (64 - (n))))

// Theta, rho and pi, chi, iota, written out lane by lane: the permutation
// is most of what ML-KEM costs, and the unrolled form keeps the lanes in
// registers. `Lane` is one 64-bit lane, or the same lane of several
// states side by side in a vector.
template <typename Lane>
[[gnu::always_inline]] inline void permute(Lane* a) {
  for (const std::uint64_t rc : kRoundConstants) {
    // Theta: each c is the parity of a column, whose lanes lie five apart. The d values are mixed
    // in as the lanes are read below, not stored back first.
    const Lane c0 = a[0] ^ a[5] ^ a[10] ^ a[15] ^ a[20];
    const Lane c1 = a[1] ^ a[6] ^ a[11] ^ a[16] ^ a[21];
    const Lane c2 = a[2] ^ a[7] ^ a[12] ^ a[17] ^ a[22];
    const Lane c3 = a[3] ^ a[8] ^ a[13] ^ a[18] ^ a[23];
    const Lane c4 = a[4] ^ a[9] ^ a[14] ^ a[19] ^ a[24];
    const Lane d0 = c4 ^ VEXA_KECCAK_ROTL(c1, 1);
    const Lane d1 = c0 ^ VEXA_KECCAK_ROTL(c2, 1);
    const Lane d2 = c1 ^ VEXA_KECCAK_ROTL(c3, 1);
    const Lane d3 = c2 ^ VEXA_KECCAK_ROTL(c4, 1);
    const Lane d4 = c3 ^ VEXA_KECCAK_ROTL(c0, 1);
    // Rho and pi together: each b takes its lane from its old place, already rotated. Lane 0 has
    // rotation zero and stays out of the macro, which would shift right by 64, undefined for this
    // width.
    const Lane b0 = a[0] ^ d0;
    const Lane b1 = VEXA_KECCAK_ROTL(a[6] ^ d1, 44);
    const Lane b2 = VEXA_KECCAK_ROTL(a[12] ^ d2, 43);
    const Lane b3 = VEXA_KECCAK_ROTL(a[18] ^ d3, 21);
    const Lane b4 = VEXA_KECCAK_ROTL(a[24] ^ d4, 14);
    const Lane b5 = VEXA_KECCAK_ROTL(a[3] ^ d3, 28);
    const Lane b6 = VEXA_KECCAK_ROTL(a[9] ^ d4, 20);
    const Lane b7 = VEXA_KECCAK_ROTL(a[10] ^ d0, 3);
    const Lane b8 = VEXA_KECCAK_ROTL(a[16] ^ d1, 45);
    const Lane b9 = VEXA_KECCAK_ROTL(a[22] ^ d2, 61);
    const Lane b10 = VEXA_KECCAK_ROTL(a[1] ^ d1, 1);
    const Lane b11 = VEXA_KECCAK_ROTL(a[7] ^ d2, 6);
    const Lane b12 = VEXA_KECCAK_ROTL(a[13] ^ d3, 25);
    const Lane b13 = VEXA_KECCAK_ROTL(a[19] ^ d4, 8);
    const Lane b14 = VEXA_KECCAK_ROTL(a[20] ^ d0, 18);
    const Lane b15 = VEXA_KECCAK_ROTL(a[4] ^ d4, 27);
    const Lane b16 = VEXA_KECCAK_ROTL(a[5] ^ d0, 36);
    const Lane b17 = VEXA_KECCAK_ROTL(a[11] ^ d1, 10);
    const Lane b18 = VEXA_KECCAK_ROTL(a[17] ^ d2, 15);
    const Lane b19 = VEXA_KECCAK_ROTL(a[23] ^ d3, 56);
    const Lane b20 = VEXA_KECCAK_ROTL(a[2] ^ d2, 62);
    const Lane b21 = VEXA_KECCAK_ROTL(a[8] ^ d3, 55);
    const Lane b22 = VEXA_KECCAK_ROTL(a[14] ^ d4, 39);
    const Lane b23 = VEXA_KECCAK_ROTL(a[15] ^ d0, 41);
    const Lane b24 = VEXA_KECCAK_ROTL(a[21] ^ d1, 2);
    // Chi mixes within rows of five and wraps at the end, so a[3] uses b4 and b0. It reads b
    // alone, so overwriting a cannot disturb a later lane.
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

void keccak_f1600(std::array<std::uint64_t, 25>& a) { permute(a.data()); }

// Four states, lane i of state s at 4 i + s. Where the target has vectors,
// each lane of the four is one vector.
#if defined(__x86_64__) || defined(__aarch64__)
using Lane4 = std::uint64_t __attribute__((vector_size(32)));
// The vector form permutes all four whatever `streams` says: the unused
// states cost nothing extra.
VEXA_VECTOR_CLONES void keccak_f1600_x4(std::uint64_t* lanes, std::size_t /*streams*/) {
  Lane4 a[25];
  // The 100 interleaved words are exactly 25 vectors of 32 bytes, so a[i] receives lane i of all
  // four states without any shuffling.
  std::memcpy(a, lanes, sizeof a);
  permute(a);
  std::memcpy(lanes, a, sizeof a);
}
#else
void keccak_f1600_x4(std::uint64_t* lanes, std::size_t streams) {
  for (std::size_t s = 0; s < streams; ++s) {
    std::array<std::uint64_t, 25> one;
    for (std::size_t i = 0; i < 25; ++i) one[i] = lanes[4 * i + s];
    permute(one.data());
    for (std::size_t i = 0; i < 25; ++i) lanes[4 * i + s] = one[i];
  }
}
#endif
#undef VEXA_KECCAK_ROTL

}  // namespace

Keccak::~Keccak() { secure_wipe(base::ByteSpan(reinterpret_cast<std::uint8_t*>(lanes_.data()), sizeof(lanes_))); }

void Keccak::absorb(base::ConstByteSpan data) {
  std::size_t i = 0;
  // Whole lanes at a time once aligned to one: the common case of a long input.
  while (i < data.size()) {
    // The rates are multiples of 8, so a whole-lane step from an aligned position cannot run past
    // the block. After a 3-byte call, the next 5 bytes go in singly, then lanes resume at position
    // 8.
    if (pos_ % 8 == 0 && data.size() - i >= 8) {
      lanes_[pos_ / 8] ^= base::wire::load_le64(data.subspan(i));
      pos_ += 8;
      i += 8;
    } else {
      xor_byte(lanes_, pos_++, data[i++]);
    }
    // Permuting as soon as the block fills leaves pos_ below rate_ on return, which pad() needs
    // for its first byte.
    if (pos_ == rate_) {
      keccak_f1600(lanes_);
      pos_ = 0;
    }
  }
}

void Keccak::pad() {
  // Both marks are XORed because they can share a byte: with pos_ at rate_ - 1, 0x06 and 0x80
  // combine to 0x86. Empty input is padded at position 0.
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
    // The next permutation waits until more output is wanted, so a request ending exactly on a
    // block boundary does not pay for an unused one.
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

KeccakX4::~KeccakX4() { secure_wipe(base::ByteSpan(reinterpret_cast<std::uint8_t*>(lanes_.data()), sizeof(lanes_))); }

void KeccakX4::absorb_once(std::span<const base::ConstByteSpan> inputs) {
  // A fifth input would spill into the next lane of the first state, and a second call would XOR
  // over padded states.
  if (streams_ != 0 || inputs.empty() || inputs.size() > 4) std::abort();
  streams_ = inputs.size();
  for (std::size_t s = 0; s < streams_; ++s) {
    const base::ConstByteSpan in = inputs[s];
    if (in.size() >= rate_) std::abort();
    for (std::size_t at = 0; at < in.size(); ++at) lanes_[4 * (at / 8) + s] ^= std::uint64_t{in[at]} << (8 * (at % 8));
    const std::size_t end = in.size();
    // The same padding as Keccak::pad(), without the permutation. A 34-byte input gets 0x1F in
    // lane 4, shifted by 16; the closing 0x80 is the top byte of the rate's last lane.
    lanes_[4 * (end / 8) + s] ^= std::uint64_t{0x1F} << (8 * (end % 8));
    lanes_[4 * ((rate_ - 1) / 8) + s] ^= std::uint64_t{0x80} << 56;
  }
}

void KeccakX4::squeeze_blocks(std::span<const base::ByteSpan> out) {
  if (out.size() != streams_) std::abort();
  for (std::size_t at = 0; at < out[0].size(); at += rate_) {
    // Permuting comes before reading because absorb_once leaves the states unpermuted. The last
    // block is not permuted again, so a later call continues with the next one.
    keccak_f1600_x4(lanes_.data(), streams_);
    for (std::size_t s = 0; s < streams_; ++s) {
      for (std::size_t i = 0; i < rate_ / 8; ++i) base::wire::store_le64(out[s].subspan(at + 8 * i), lanes_[4 * i + s]);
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

/*
 * Hashes a message by absorbing it eight bytes at a time into four state words seeded from the
 * key. The constructor sets the state, write() compresses full words and keeps up to seven bytes
 * pending, and finish() mixes in those bytes with the length. How the input is split across writes
 * therefore does not change the result.
 */
#include "base/siphash.hpp"

#include <random>

namespace vexa::base {

namespace {

// b must be 1 to 63: at 0 the right shift would be by 64, which is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, unsigned b) { return (x << b) | (x >> (64 - b)); }

std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < 8; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

}  // namespace

SipKey SipKey::random() {
  std::random_device rd;
  const auto word = [&] { return (std::uint64_t{rd()} << 32) | rd(); };
  SipKey k;
  k.k0 = word();
  k.k1 = word();
  return k;
}

SipKey SipKey::from_bytes(ConstByteSpan bytes16) {
  SipKey key;
  if (bytes16.size() < 16) return key;
  key.k0 = load_le64(bytes16.data());
  key.k1 = load_le64(bytes16.data() + 8);
  return key;
}

SipHasher::SipHasher(unsigned c, unsigned d, SipKey key)
    : c_(c),
      d_(d),
      v0_(key.k0 ^ 0x736f6d6570736575ULL),
      v1_(key.k1 ^ 0x646f72616e646f6dULL),
      v2_(key.k0 ^ 0x6c7967656e657261ULL),
      v3_(key.k1 ^ 0x7465646279746573ULL) {}

void SipHasher::compress(std::uint64_t m) {
  v3_ ^= m;
  for (unsigned i = 0; i < c_; ++i) sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void SipHasher::write(ConstByteSpan bytes) {
  length_ += bytes.size();
  std::size_t i = 0;
  // Top up a partial word first, then whole words, then keep the rest.
  while (ntail_ != 0 && i < bytes.size()) {
    tail_ |= std::uint64_t{bytes[i++]} << (8 * ntail_);
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
  for (; i + 8 <= bytes.size(); i += 8) compress(load_le64(bytes.data() + i));
  // Bytes are left here only when ntail_ is 0, so at most seven are stored.
  for (; i < bytes.size(); ++i) tail_ |= std::uint64_t{bytes[i]} << (8 * ntail_++);
}

std::uint64_t SipHasher::finish() const {
  // Works on a copy, so finish() can be repeated or followed by more writes.
  SipHasher s = *this;
  // The tail holds at most seven bytes, which leaves the top one for the length: after 10 bytes,
  // two pending bytes sit under 0x0A.
  s.compress(s.tail_ | ((s.length_ & 0xff) << 56));
  s.v2_ ^= 0xff;
  for (unsigned i = 0; i < s.d_; ++i) sip_round(s.v0_, s.v1_, s.v2_, s.v3_);
  return s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
}

std::uint64_t siphash(unsigned c, unsigned d, SipKey key, ConstByteSpan message) {
  SipHasher h(c, d, key);
  h.write(message);
  return h.finish();
}

}  // namespace vexa::base

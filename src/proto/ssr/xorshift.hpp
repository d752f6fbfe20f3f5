// The generator auth_chain's two peers run in step to agree on padding
// lengths without sending them, the padding rules built on it and
// auth_chain_b's size tables. Every constant, byte order and remainder here
// is on the wire; the remainders are taken on the full 64-bit values, also
// on 32-bit targets.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "base/buffer.hpp"

namespace vexa::proto::ssr {

class XorShift128Plus {
 public:
  XorShift128Plus() = default;
  XorShift128Plus(std::uint64_t s0, std::uint64_t s1) : s_{s0, s1} {}

  std::uint64_t next();
  // The state from seed bytes 0..7 and 8..15, little-endian; `seed` holds at
  // least 16 bytes (a shorter one is a broken caller and aborts).
  void init_from_bin(base::ConstByteSpan seed);
  // init_from_bin of `hash` with its first two bytes replaced by the low 16
  // bits of `length` (little-endian), then four outputs dropped.
  void init_from_bin_with_length(base::ConstByteSpan hash, std::uint32_t length);

  const std::array<std::uint64_t, 2>& state() const { return s_; }

 private:
  std::array<std::uint64_t, 2> s_ = {};
};

enum class AuthChainVariant : std::uint8_t { A, B };

// auth_chain_b's two tables, sorted: 4 to 11 and 8 to 23 sizes below 1440.
struct DataSizeLists {
  std::vector<std::int64_t> first;
  std::vector<std::int64_t> second;
};
DataSizeLists build_data_size_lists(base::ConstByteSpan key);

namespace auth_chain {

// Whether a stream packet of `length` payload bytes is too long to be
// padded: its padding is none whatever the hash.
bool never_padded(AuthChainVariant variant, std::uint32_t length);
// Padding bytes of a stream packet of `length` payload bytes, keyed with
// the 16-byte `hash`; `g` is re-seeded unless the length is too long to be
// padded. The tables count under variant B only.
std::uint32_t padding_length(AuthChainVariant variant, std::uint32_t length, base::ConstByteSpan hash,
                             XorShift128Plus& g, const DataSizeLists& tables, std::uint32_t overhead);
// Padding bytes before the payload, `g` as padding_length left it;
// `padding` above 0.
std::uint32_t padding_split(XorShift128Plus& g, std::uint32_t padding);
// Padding bytes of a datagram whose tag digest is `digest`.
std::uint32_t udp_padding_length(XorShift128Plus& g, base::ConstByteSpan digest);

}  // namespace auth_chain
}  // namespace vexa::proto::ssr

// The ones'-complement sum of the internet checksums (IPv4 header, TCP,
// UDP, ICMP, the pseudo-headers, the virtio offloads' partial sums): one
// fast loop for every caller, as the segments of a GSO packet run up to
// 64 KiB and the TUN path sums every byte it forwards at least once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/buffer.hpp"

namespace vexa::base {

// Words are added in pairs, as 32-bit values, to a 64-bit accumulator:
// 2^16 is 1 in this arithmetic, so the folded result is the same, and no
// carry is lost below 2^32 pairs (16 GiB).
class OnesSum {
 public:
  void add(std::uint32_t word) { sum_ += word; }
  // `bytes` as big-endian 16-bit words, an odd last byte padded with zero.
  // Only the last call may end at an odd length.
  void add_bytes(ConstByteSpan bytes);
  // Sums `bytes` with [skip, skip + 2) left out (a checksum field; `skip`
  // is even, so the words keep their places).
  void add_bytes_skipping(ConstByteSpan bytes, std::size_t skip) {
    add_bytes(bytes.first(skip));
    if (bytes.size() > skip + 2) add_bytes(bytes.subspan(skip + 2));
  }
  // Folded to 16 bits, not complemented.
  std::uint16_t folded() const;
  std::uint16_t checksum() const { return static_cast<std::uint16_t>(~folded()); }

 private:
  std::uint64_t sum_ = 0;
};

}  // namespace vexa::base

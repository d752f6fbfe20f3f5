/*
 * Computes CRC-32 a byte at a time through a table built at compile time, and Adler-32 with its
 * modulo put off to once per run of up to 5552 bytes.
 */
#include "crypto/checksum.hpp"

#include <array>

namespace vexa::crypto {

namespace {

constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

constexpr auto kCrcTable = make_crc_table();

constexpr std::uint32_t kAdlerMod = 65521;
// The most bytes whose sums cannot overflow 32 bits before the next
// reduction (zlib's NMAX).
constexpr std::size_t kAdlerRun = 5552;

}  // namespace

std::uint32_t crc32(base::ConstByteSpan data, std::uint32_t crc) {
  // The register is the inverse of the returned value: inverting a previous result resumes it, and
  // 0 gives the all-ones start.
  std::uint32_t c = ~crc;
  for (const std::uint8_t byte : data) c = kCrcTable[(c ^ byte) & 0xFF] ^ (c >> 8);
  return ~c;
}

std::uint32_t adler32(base::ConstByteSpan data, std::uint32_t adler) {
  std::uint32_t a = adler & 0xFFFF;
  std::uint32_t b = adler >> 16;
  while (!data.empty()) {
    const std::size_t run = data.size() < kAdlerRun ? data.size() : kAdlerRun;
    for (const std::uint8_t byte : data.first(run)) {
      a += byte;
      b += a;
    }
    // Reduced below 65521, each sum fits its 16-bit half of the result.
    a %= kAdlerMod;
    b %= kAdlerMod;
    data = data.subspan(run);
  }
  return (b << 16) | a;
}

}  // namespace vexa::crypto

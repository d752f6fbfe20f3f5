// The two checksums the ShadowsocksR plugins put on their frames: CRC-32
// (the reflected IEEE polynomial of zlib and Ethernet) and Adler-32
// (RFC 1950). Both can be carried on across calls: pass the previous
// result to continue over the next bytes.
#pragma once

#include <cstdint>

#include "base/buffer.hpp"

namespace vexa::crypto {

// CRC-32 of `data`; `crc` is the result over the bytes before them (0 to
// start). crc32("123456789") is 0xCBF43926.
std::uint32_t crc32(base::ConstByteSpan data, std::uint32_t crc = 0);

// Adler-32 of `data`; `adler` is the result over the bytes before them (1
// to start). adler32("Wikipedia") is 0x11E60398.
std::uint32_t adler32(base::ConstByteSpan data, std::uint32_t adler = 1);

}  // namespace vexa::crypto

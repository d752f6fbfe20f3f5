// The hash functions HMAC and HKDF are built on, looked up by kind.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexa::crypto {

enum class Digest : std::uint8_t {
  Md5 = 0,
  Sha1 = 1,
  Sha256 = 2,
  Sha384 = 3,
  Sha512 = 4,
};

// The output length in bytes: 16, 20, 32, 48, 64.
std::size_t digest_len(Digest digest);

// The largest digest_len of any kind, for stack buffers.
inline constexpr std::size_t kMaxDigestLen = 64;

}  // namespace vexa::crypto

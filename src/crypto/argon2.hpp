// Argon2id (RFC 9106, version 0x13) with one lane, no secret and no
// associated data, over libsodium's.
#pragma once

#include <cstdint>

#include "base/buffer.hpp"

namespace vexa::crypto {

inline constexpr std::size_t kArgon2SaltLen = 16;

struct Argon2Cost {
  std::uint32_t passes = 3;
  std::uint32_t memory_kib = 8;
};

// Fills `tag` with the hash of `password` under `salt`. False when the
// library refuses the inputs (a salt other than kArgon2SaltLen bytes, a tag
// under 16 bytes, a cost below its minimum of 1 pass and 8 KiB); `tag` is
// then wiped.
bool argon2id(base::ConstByteSpan password, base::ConstByteSpan salt, const Argon2Cost& cost, base::ByteSpan tag);

}  // namespace vexa::crypto

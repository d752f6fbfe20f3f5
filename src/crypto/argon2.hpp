// Argon2id (RFC 9106, version 0x13) with no secret and no associated data,
// over the system's libargon2.
#pragma once

#include <cstdint>

#include "base/buffer.hpp"

namespace vexa::crypto {

struct Argon2Cost {
  std::uint32_t passes = 3;
  std::uint32_t memory_kib = 8;
  std::uint32_t lanes = 1;
};

// Fills `tag` with the hash of `password` under `salt`. False when the
// library refuses the parameters (a salt under 8 bytes, a tag under 4, a
// cost it does not accept); `tag` is then wiped.
bool argon2id(base::ConstByteSpan password, base::ConstByteSpan salt, const Argon2Cost& cost, base::ByteSpan tag);

}  // namespace vexa::crypto

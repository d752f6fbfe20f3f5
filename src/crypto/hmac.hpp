// HMAC (RFC 2104) over any of the digests, through OpenSSL's EVP_MAC.
#pragma once

#include "base/buffer.hpp"
#include "crypto/digest.hpp"

namespace vexa::crypto {

// Writes HMAC(key, message) to `out`, whose length must be the digest's
// (false otherwise, or when the library fails). Keys longer than the
// digest's block are hashed first, as the definition asks.
bool hmac(Digest digest, base::ConstByteSpan key, base::ConstByteSpan message, base::ByteSpan out);

// The same over the concatenation of `parts`, without joining them.
bool hmac_parts(Digest digest, base::ConstByteSpan key, std::span<const base::ConstByteSpan> parts, base::ByteSpan out);

}  // namespace vexa::crypto

// HKDF (RFC 5869) over any of the digests, on HMAC:
// extract and expand apart, as TLS 1.3 schedules them, and both in one.
#pragma once

#include "base/buffer.hpp"
#include "crypto/digest.hpp"

namespace vexa::crypto {

// PRK = HMAC(salt, ikm) into `prk`, which must be the digest's length. An
// empty salt stands for the digest's length of zero bytes.
bool hkdf_extract(Digest digest, base::ConstByteSpan salt, base::ConstByteSpan ikm, base::ByteSpan prk);

// Fills `out` (at most 255 digest lengths) from `prk` and `info`.
bool hkdf_expand(Digest digest, base::ConstByteSpan prk, base::ConstByteSpan info, base::ByteSpan out);

// Extract, then expand into `out`.
bool hkdf(Digest digest, base::ConstByteSpan salt, base::ConstByteSpan ikm, base::ConstByteSpan info,
          base::ByteSpan out);

}  // namespace vexa::crypto

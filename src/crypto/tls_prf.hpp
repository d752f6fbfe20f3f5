// The TLS 1.2 pseudo-random function (RFC 5246 section 5): P_hash over
// HMAC, the one the suite's hash names.
#pragma once

#include "base/buffer.hpp"
#include "crypto/digest.hpp"

namespace vexa::crypto {

// Fills `out` with PRF(secret, label, seed). The label and the seed stay
// two pieces: the function hashes them one after the other. False only
// when the library fails.
bool tls12_prf(Digest digest, base::ConstByteSpan secret, base::ConstByteSpan label, base::ConstByteSpan seed,
               base::ByteSpan out);

}  // namespace vexa::crypto

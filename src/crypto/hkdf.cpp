#include "crypto/hkdf.hpp"

#include <openssl/crypto.h>

#include <array>

#include "crypto/hmac.hpp"

namespace vexa::crypto {

// Extract and expand run on the plain block functions (hmac.hpp): TLS and
// QUIC derive their keys in many short steps, and the library's HKDF looks
// the digest up by name and allocates its contexts at each; a key of
// several blocks (a 32-byte Shadowsocks subkey from SHA-1) pads the PRK
// once for all of them.
bool hkdf_extract(Digest digest, base::ConstByteSpan salt, base::ConstByteSpan ikm, base::ByteSpan prk) {
  // An empty salt pads to the same zero block as hash-length zeros.
  return prk.size() == digest_len(digest) && hmac(digest, salt, ikm, prk);
}

bool hkdf_expand(Digest digest, base::ConstByteSpan prk, base::ConstByteSpan info, base::ByteSpan out) {
  return hmac_expand(digest, prk, info, out);
}

bool hkdf(Digest digest, base::ConstByteSpan salt, base::ConstByteSpan ikm, base::ConstByteSpan info,
          base::ByteSpan out) {
  std::array<std::uint8_t, kMaxDigestLen> prk{};
  const base::ByteSpan key = base::ByteSpan(prk).first(digest_len(digest));
  const bool ok = hkdf_extract(digest, salt, ikm, key) && hkdf_expand(digest, key, info, out);
  OPENSSL_cleanse(prk.data(), prk.size());
  return ok;
}

}  // namespace vexa::crypto

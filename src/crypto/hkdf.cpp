#include "crypto/hkdf.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>

#include "crypto/hmac.hpp"

namespace vexa::crypto {

// Extract and expand are hmac_parts: TLS and QUIC derive their keys in
// many short steps, and the library's HKDF looks the digest up by name and
// allocates its contexts at each.
bool hkdf_extract(Digest digest, base::ConstByteSpan salt, base::ConstByteSpan ikm, base::ByteSpan prk) {
  // An empty salt pads to the same zero block as hash-length zeros.
  return prk.size() == digest_len(digest) && hmac(digest, salt, ikm, prk);
}

bool hkdf_expand(Digest digest, base::ConstByteSpan prk, base::ConstByteSpan info, base::ByteSpan out) {
  const std::size_t n = digest_len(digest);
  if (out.size() > 255 * n || out.empty()) return false;
  std::array<std::uint8_t, kMaxDigestLen> block{};
  std::size_t made = 0;
  bool ok = true;
  for (std::uint8_t counter = 1; ok && made < out.size(); ++counter) {
    // T(i) = HMAC(PRK, T(i-1) | info | i), T(0) empty.
    const base::ConstByteSpan previous(block.data(), counter == 1 ? 0 : n);
    const base::ConstByteSpan parts[] = {previous, info, base::ConstByteSpan(&counter, 1)};
    ok = hmac_parts(digest, prk, parts, base::ByteSpan(block).first(n));
    const std::size_t take = std::min(n, out.size() - made);
    std::copy_n(block.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(made));
    made += take;
  }
  OPENSSL_cleanse(block.data(), n);
  return ok;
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

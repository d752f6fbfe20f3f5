/*
 * Expands a secret into as many bytes as asked for by chained HMACs under one key: a holds the
 * chain value A(i), p the output block made from it, and the PrfBlocks destructor wipes both on
 * each return after they exist.
 */
#include "crypto/tls_prf.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>

#include "crypto/hmac.hpp"

namespace vexa::crypto {

namespace {

// A(i) and P blocks, wiped however the expansion ends.
struct PrfBlocks {
  std::array<std::uint8_t, kMaxDigestLen> a{};
  std::array<std::uint8_t, kMaxDigestLen> p{};
  ~PrfBlocks() {
    OPENSSL_cleanse(a.data(), a.size());
    OPENSSL_cleanse(p.data(), p.size());
  }
};

}  // namespace

bool tls12_prf(Digest digest, base::ConstByteSpan secret, base::ConstByteSpan label, base::ConstByteSpan seed,
               base::ByteSpan out) {
  auto key = HmacKey::create(digest, secret);
  if (!key) return false;
  const std::size_t len = key->tag_len();
  PrfBlocks blocks;
  const base::ByteSpan a(blocks.a.data(), len);
  const base::ByteSpan p(blocks.p.data(), len);
  // A(1) = HMAC(secret, label + seed)
  const base::ConstByteSpan first[] = {label, seed};
  if (!key->sign(first, a)) return false;
  // With a 32-byte tag and 48 bytes wanted, the first round copies 32 bytes and the second 16. An
  // empty out skips the loop and succeeds.
  for (std::size_t done = 0; done < out.size();) {
    const base::ConstByteSpan chunk[] = {a, label, seed};
    if (!key->sign(chunk, p)) return false;
    const std::size_t n = std::min(len, out.size() - done);
    std::copy_n(p.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
    if (done < out.size()) {
      // A(i+1) = HMAC(secret, A(i))
      const base::ConstByteSpan next[] = {a};
      // A(i+1) goes to scratch first, so the HMAC does not write over a while reading it.
      std::array<std::uint8_t, kMaxDigestLen> scratch{};
      const bool ok = key->sign(next, base::ByteSpan(scratch.data(), len));
      std::copy_n(scratch.begin(), len, a.begin());
      OPENSSL_cleanse(scratch.data(), scratch.size());
      if (!ok) return false;
    }
  }
  return true;
}

}  // namespace vexa::crypto

/*
 * Finishes a TLS 1.2 key exchange and expands its secret through an HMAC-based PRF. The shared
 * step completes the exchange, then hands the secret to the virtual for_secret, which one class
 * implements for both digests.
 */
#include "tls/keys/prf.hpp"

#include <cstdlib>

#include "crypto/fips.hpp"
#include "crypto/tls_prf.hpp"

namespace vexa::tls::keys {

codec::TlsResult<void> Tls12Prf::for_key_exchange(std::span<std::uint8_t, 48> out, std::unique_ptr<KeyExchange> kx,
                                                  base::ConstByteSpan peer_share, base::ConstByteSpan label,
                                                  base::ConstByteSpan seed) const {
  auto secret = complete_for_tls_version(*kx, peer_share, codec::ProtocolVersion::TLSv1_2);
  // The secret owns its own buffer, so the exchange can be destroyed before the PRF runs, on
  // success and failure alike.
  kx.reset();
  if (!secret) return std::unexpected(secret.error());
  for_secret(out, secret->secret(), label, seed);
  return {};
}

namespace {

class PrfOverHmac final : public Tls12Prf {
 public:
  constexpr explicit PrfOverHmac(crypto::Digest digest) : digest_(digest) {}

  void for_secret(base::ByteSpan out, base::ConstByteSpan secret, base::ConstByteSpan label,
                  base::ConstByteSpan seed) const override {
    // for_secret returns nothing, so a failed PRF could not be reported and the caller would go on
    // with unfilled key material.
    if (!crypto::tls12_prf(digest_, secret, label, seed, out)) std::abort();
  }
  bool fips() const override { return crypto::fips_mode(); }

 private:
  crypto::Digest digest_;
};

const PrfOverHmac kPrfSha256(crypto::Digest::Sha256);
const PrfOverHmac kPrfSha384(crypto::Digest::Sha384);

}  // namespace

const Tls12Prf& tls12_prf_sha256() { return kPrfSha256; }
const Tls12Prf& tls12_prf_sha384() { return kPrfSha384; }

}  // namespace vexa::tls::keys

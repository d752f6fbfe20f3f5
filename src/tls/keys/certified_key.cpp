/*
 * Loads the private key through the provider first, then lets the chain and key be paired only if
 * the public key the loaded key reports, when it reports one, equals that of the chain's first
 * certificate.
 */
#include "tls/keys/certified_key.hpp"

#include <utility>

#include "tls/verify/der.hpp"
#include "tls/verify/end_entity.hpp"

namespace vexa::tls::keys {

codec::TlsResult<CertifiedKey> CertifiedKey::from_der(std::vector<base::Bytes> chain, const verify::PrivateKeyDer& key,
                                                      const KeyProvider& provider) {
  auto loaded = provider.load_private_key(key);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const base::Bytes public_key = (*loaded)->public_key();
  // A key that reports no public key leaves nothing to compare, so the chain is then neither
  // parsed nor required to hold a certificate.
  if (!public_key.empty()) {
    if (chain.empty()) return std::unexpected(codec::TlsError(codec::TlsError::Kind::NoCertificatesPresented));
    auto end_entity = verify::EndEntity::parse(chain.front());
    if (!end_entity) return std::unexpected(std::move(end_entity.error()));
    // The certificate's algorithm and key are wrapped back into one DER structure, because
    // public_key() is compared byte for byte in that form.
    if (verify::der_spki(end_entity->key().algorithm, end_entity->key().key) != public_key)
      return std::unexpected(codec::TlsError(codec::InconsistentKeys::KeyMismatch));
  }
  return CertifiedKey{std::move(chain), std::move(*loaded), std::nullopt};
}

std::string CertifiedKey::debug() const {
  return "CertifiedKey { cert: [" + std::to_string(cert.size()) +
         " certificates], ocsp: None, key: " + (key ? key->debug() : std::string("None")) + " }";
}

}  // namespace vexa::tls::keys

// A certificate chain with its loaded signing key, refused when the key
// does not belong to the end-entity certificate: what a server presents,
// and what a client presents when asked for a certificate.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/buffer.hpp"
#include "tls/codec/error.hpp"
#include "tls/keys/signing_key.hpp"
#include "tls/verify/pem.hpp"

namespace vexa::tls::keys {

struct CertifiedKey {
  std::vector<base::Bytes> cert;  // DER, end entity first
  SigningKeyPtr key;
  std::optional<base::Bytes> ocsp;

  // The key loaded through `provider` and matched against the end-entity
  // certificate's SubjectPublicKeyInfo: the loader's error,
  // NoCertificatesPresented for an empty chain, the certificate's parse
  // error, or InconsistentKeys KeyMismatch.
  static codec::TlsResult<CertifiedKey> from_der(std::vector<base::Bytes> chain, const verify::PrivateKeyDer& key,
                                                 const KeyProvider& provider);

  std::string debug() const;
};

using CertifiedKeyPtr = std::shared_ptr<const CertifiedKey>;

}  // namespace vexa::tls::keys

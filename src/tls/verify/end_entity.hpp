// A peer's end-entity certificate, parsed once per handshake: the chain
// and name checks read the certificate, the handshake signature checks use
// its key as the library decoded it with the certificate. Parsing costs
// more than anything else a verification does, so nothing parses it again.
#pragma once

#include <optional>

#include "base/buffer.hpp"
#include "crypto/public_key.hpp"
#include "tls/codec/error.hpp"
#include "tls/verify/x509.hpp"

namespace vexa::tls::verify {

class EndEntity {
 public:
  // One whole DER certificate; the failure as a bad certificate.
  static codec::TlsResult<EndEntity> parse(base::ConstByteSpan der);

  base::ConstByteSpan der() const { return der_; }
  X509* certificate() const { return cert_.get(); }
  const x509::SubjectKey& key() const { return key_; }
  // None when the library could not decode the key.
  const std::optional<crypto::PublicKey>& decoded_key() const { return decoded_; }

 private:
  EndEntity(base::Bytes der, x509::CertPtr cert);

  base::Bytes der_;
  x509::CertPtr cert_;
  x509::SubjectKey key_;
  std::optional<crypto::PublicKey> decoded_;
};

}  // namespace vexa::tls::verify

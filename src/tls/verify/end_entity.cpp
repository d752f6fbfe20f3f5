/*
 * Turns DER bytes into a certificate with its key extracted, or a bad-certificate error.
 */
#include "tls/verify/end_entity.hpp"

#include <utility>

#include "tls/verify/pki_error.hpp"

namespace vexa::tls::verify {

codec::TlsResult<EndEntity> EndEntity::parse(base::ConstByteSpan der) {
  auto cert = x509::parse_certificate(der);
  if (!cert) return std::unexpected(pki_error(cert.error()));
  return EndEntity(base::Bytes(der.begin(), der.end()), std::move(*cert));
}

// Members initialise in declaration order, so cert_ must stay declared before key_ and decoded_,
// which read it.
EndEntity::EndEntity(base::Bytes der, x509::CertPtr cert)
    : der_(std::move(der)),
      cert_(std::move(cert)),
      key_(x509::subject_key(cert_.get())),
      decoded_(x509::decoded_key(cert_.get())) {}

}  // namespace vexa::tls::verify

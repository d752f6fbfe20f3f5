// The X.509 library's certificate objects as this library reads them:
// owned handles, whole-DER parsing, times in UNIX seconds, the names and
// key purposes a certificate presents, and its algorithm identifiers as
// the verification algorithms name them. Internal to this library.
#pragma once

#include <openssl/x509.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/buffer.hpp"
#include "crypto/public_key.hpp"
#include "tls/codec/error.hpp"
#include "tls/verify/pki_error.hpp"

namespace vexa::tls::verify::x509 {

struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using CertPtr = std::unique_ptr<X509, CertFree>;

struct CrlFree {
  void operator()(X509_CRL* crl) const { X509_CRL_free(crl); }
};
using CrlPtr = std::unique_ptr<X509_CRL, CrlFree>;

// One whole DER certificate; malformed DER and bytes after it are failures
// of their own kinds.
std::expected<CertPtr, PathFailure> parse_certificate(base::ConstByteSpan der);
std::expected<CrlPtr, PathFailure> parse_crl(base::ConstByteSpan der);

// The library's hash of a name in its canonical form (case and inner white
// space folded), as its own lookups compare names.
unsigned long name_hash(const X509_NAME* name);

// The DER encoding of a certificate.
base::Bytes encode(X509* cert);

// Seconds since the UNIX epoch; none for a time the library cannot read.
std::optional<codec::UnixSeconds> unix_seconds(const ASN1_TIME* time);

// The DNS names and IP addresses of the subject alternative names, in
// their order, as text.
std::vector<std::string> presented_names(X509* cert);

// The extended key usages; none when the certificate has no such extension.
std::optional<std::vector<codec::KeyPurpose>> key_purposes(X509* cert);

// The contents of an AlgorithmIdentifier (no outer SEQUENCE header).
base::Bytes algorithm_contents(const X509_ALGOR* algorithm);

struct SubjectKey {
  base::Bytes algorithm;  // AlgorithmIdentifier contents
  base::Bytes key;        // the BIT STRING's key bits
};
SubjectKey subject_key(X509* cert);
// The subject key as the library decoded it with the certificate; none
// when it could not.
std::optional<crypto::PublicKey> decoded_key(X509* cert);

}  // namespace vexa::tls::verify::x509

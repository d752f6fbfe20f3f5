// The signature verification algorithms the engine accepts: for certificate
// signatures (matched by the certificate's key and signature identifiers)
// and for handshake signatures (chosen by the TLS signature scheme).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/buffer.hpp"
#include "crypto/digest.hpp"
#include "crypto/public_key.hpp"

namespace vexa::tls::verify {

// One signature algorithm over one kind of public key.
struct VerificationAlgorithm {
  std::string_view name;
  // The contents (no outer SEQUENCE header) of the AlgorithmIdentifier a
  // SubjectPublicKeyInfo carries for this algorithm's key, and of the one a
  // certificate's signature carries.
  base::ConstByteSpan public_key_alg_id;
  base::ConstByteSpan signature_alg_id;
  crypto::SignatureEncoding encoding;
  crypto::Digest digest;
  // The RSA modulus sizes accepted; 0 and 0 for the other key kinds.
  std::size_t min_modulus_bits = 0;
  std::size_t max_modulus_bits = 0;

  // Whether `signature` signs `message` under `public_key`, the contents of
  // a SubjectPublicKeyInfo's BIT STRING for a key of this algorithm's kind
  // (the unused-bits byte not included).
  bool verify_signature(base::ConstByteSpan public_key, base::ConstByteSpan message,
                        base::ConstByteSpan signature) const;
  // The same over `key`, which the X.509 library decoded from a
  // SubjectPublicKeyInfo holding this algorithm's `public_key_alg_id` and
  // the bits `public_key`.
  bool verify_signature(const crypto::PublicKey& key, base::ConstByteSpan public_key, base::ConstByteSpan message,
                        base::ConstByteSpan signature) const;

  // None of these is FIPS-approved in this build.
  bool fips() const { return false; }
};

// The 19 algorithms in preference order: ECDSA P-256, P-384, P-521 each
// with SHA-256, SHA-384, SHA-512; Ed25519; RSA-PSS with SHA-256, SHA-384,
// SHA-512; RSA PKCS#1 v1.5 with SHA-256, SHA-384, SHA-512, first with NULL
// parameters and then with the parameters absent.
std::span<const VerificationAlgorithm* const> all_verification_algorithms();

// Rows of that list by name, for the scheme mapping and the tests.
namespace alg {
extern const VerificationAlgorithm ecdsa_p256_sha256, ecdsa_p256_sha384, ecdsa_p256_sha512;
extern const VerificationAlgorithm ecdsa_p384_sha256, ecdsa_p384_sha384, ecdsa_p384_sha512;
extern const VerificationAlgorithm ecdsa_p521_sha256, ecdsa_p521_sha384, ecdsa_p521_sha512;
extern const VerificationAlgorithm ed25519;
extern const VerificationAlgorithm rsa_pss_sha256, rsa_pss_sha384, rsa_pss_sha512;
extern const VerificationAlgorithm rsa_pkcs1_sha256, rsa_pkcs1_sha384, rsa_pkcs1_sha512;
extern const VerificationAlgorithm rsa_pkcs1_sha256_absent_params, rsa_pkcs1_sha384_absent_params,
    rsa_pkcs1_sha512_absent_params;
}  // namespace alg

}  // namespace vexa::tls::verify

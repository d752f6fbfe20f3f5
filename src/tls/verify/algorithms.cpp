/*
 * Defines the rows of the signature algorithm table and checks signatures against a row. Each row
 * ties the identifier bytes of a key and of a signature to an encoding and a digest, and its spans
 * point into the static arrays below. Checking from raw key bits rebuilds a SubjectPublicKeyInfo,
 * has the crypto library decode it and goes on to the overload that takes a decoded key. That one
 * applies the row's size limits before verifying, and a refusal on either path is a plain false.
 */
#include "tls/verify/algorithms.hpp"

#include <array>
#include <optional>

#include "tls/verify/der.hpp"

namespace vexa::tls::verify {

namespace {

using B = const std::uint8_t;

// AlgorithmIdentifier contents (RFC 5480, RFC 8410, RFC 4055, RFC 8017).
B kEcP256[] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06,
               0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
B kEcP384[] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
B kEcP521[] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23};
B kEcdsaSha256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
B kEcdsaSha384[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x03};
B kEcdsaSha512[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x04};
B kEd25519[] = {0x06, 0x03, 0x2B, 0x65, 0x70};
// The RSA rows, PSS ones included, share this key identifier, so only the signature identifier
// tells them apart.
B kRsaEncryption[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
B kRsaSha256[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B, 0x05, 0x00};
B kRsaSha384[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0C, 0x05, 0x00};
B kRsaSha512[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0D, 0x05, 0x00};
// Without the trailing 0x05, 0x00 these are different byte strings from the three above, so each
// form needs a row of its own.
B kRsaSha256Absent[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
B kRsaSha384Absent[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0C};
B kRsaSha512Absent[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0D};

// id-RSASSA-PSS with hashAlgorithm, maskGenAlgorithm MGF1 of the same hash
// and saltLength the hash length; no trailerField.
#define VEXA_PSS(hash_last, salt)                                                                                     \
  {                                                                                                                   \
    0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0A, 0x30, 0x34, 0xA0, 0x0F, 0x30, 0x0D, 0x06, 0x09, \
        0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, hash_last, 0x05, 0x00, 0xA1, 0x1C, 0x30, 0x1A, 0x06, 0x09,    \
        0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x08, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,   \
        0x03, 0x04, 0x02, hash_last, 0x05, 0x00, 0xA2, 0x03, 0x02, 0x01, salt                                         \
  }
// The second argument is the salt length in bytes and has to follow the digest: 0x20 is 32 for
// SHA-256, 0x30 is 48, 0x40 is 64.
B kRsaPssSha256[] = VEXA_PSS(0x01, 0x20);
B kRsaPssSha384[] = VEXA_PSS(0x02, 0x30);
B kRsaPssSha512[] = VEXA_PSS(0x03, 0x40);
#undef VEXA_PSS

constexpr std::size_t kRsaMinBits = 2048;
constexpr std::size_t kRsaMaxBits = 8192;

using crypto::Digest;
using crypto::SignatureEncoding;

}  // namespace

namespace alg {
// The modulus limits are left out and stay 0, which turns the size check off for these rows.
#define VEXA_ECDSA(id, curve, sig, digest) \
  const VerificationAlgorithm id{#id, curve, sig, SignatureEncoding::EcdsaDer, Digest::digest};
// Three rows share each signature identifier, one per curve, so the key identifier is needed to
// pick between them.
VEXA_ECDSA(ecdsa_p256_sha256, kEcP256, kEcdsaSha256, Sha256)
VEXA_ECDSA(ecdsa_p256_sha384, kEcP256, kEcdsaSha384, Sha384)
VEXA_ECDSA(ecdsa_p256_sha512, kEcP256, kEcdsaSha512, Sha512)
VEXA_ECDSA(ecdsa_p384_sha256, kEcP384, kEcdsaSha256, Sha256)
VEXA_ECDSA(ecdsa_p384_sha384, kEcP384, kEcdsaSha384, Sha384)
VEXA_ECDSA(ecdsa_p384_sha512, kEcP384, kEcdsaSha512, Sha512)
VEXA_ECDSA(ecdsa_p521_sha256, kEcP521, kEcdsaSha256, Sha256)
VEXA_ECDSA(ecdsa_p521_sha384, kEcP521, kEcdsaSha384, Sha384)
VEXA_ECDSA(ecdsa_p521_sha512, kEcP521, kEcdsaSha512, Sha512)
#undef VEXA_ECDSA
const VerificationAlgorithm ed25519{"ed25519", kEd25519, kEd25519, SignatureEncoding::Ed25519, Digest::Sha512};
#define VEXA_RSA(id, sig, encoding, digest) \
  const VerificationAlgorithm id{#id, kRsaEncryption, sig, encoding, Digest::digest, kRsaMinBits, kRsaMaxBits};
VEXA_RSA(rsa_pss_sha256, kRsaPssSha256, SignatureEncoding::RsaPss, Sha256)
VEXA_RSA(rsa_pss_sha384, kRsaPssSha384, SignatureEncoding::RsaPss, Sha384)
VEXA_RSA(rsa_pss_sha512, kRsaPssSha512, SignatureEncoding::RsaPss, Sha512)
VEXA_RSA(rsa_pkcs1_sha256, kRsaSha256, SignatureEncoding::RsaPkcs1, Sha256)
VEXA_RSA(rsa_pkcs1_sha384, kRsaSha384, SignatureEncoding::RsaPkcs1, Sha384)
VEXA_RSA(rsa_pkcs1_sha512, kRsaSha512, SignatureEncoding::RsaPkcs1, Sha512)
VEXA_RSA(rsa_pkcs1_sha256_absent_params, kRsaSha256Absent, SignatureEncoding::RsaPkcs1, Sha256)
VEXA_RSA(rsa_pkcs1_sha384_absent_params, kRsaSha384Absent, SignatureEncoding::RsaPkcs1, Sha384)
VEXA_RSA(rsa_pkcs1_sha512_absent_params, kRsaSha512Absent, SignatureEncoding::RsaPkcs1, Sha512)
#undef VEXA_RSA
}  // namespace alg

namespace {

// An EC key is a point: compressed or uncompressed, never empty.
bool plausible_key(const VerificationAlgorithm& alg, base::ConstByteSpan public_key) {
  // The empty test must come before the index. A first byte of 0x04 marks an uncompressed point,
  // 0x02 or 0x03 a compressed one; other key kinds pass unchecked.
  return alg.encoding != SignatureEncoding::EcdsaDer ||
         (!public_key.empty() && public_key[0] >= 0x02 && public_key[0] <= 0x04);
}

}  // namespace

bool VerificationAlgorithm::verify_signature(base::ConstByteSpan public_key, base::ConstByteSpan message,
                                             base::ConstByteSpan signature) const {
  if (!plausible_key(*this, public_key)) return false;
  static const std::uint8_t kNoUnusedBits[] = {0x00};
  // For a 65-byte P-256 point the algorithm sequence takes 2 + 19 = 21 bytes and the bit string 2
  // + 1 + 65 = 68, so the outer header announces 89 and the whole is 91 bytes.
  const base::Bytes spki = der_wrap(0x30, der_wrap(0x30, public_key_alg_id), der_wrap(0x03, kNoUnusedBits, public_key));
  const std::optional<crypto::PublicKey> key = crypto::PublicKey::from_spki(spki);
  return key && verify_signature(*key, public_key, message, signature);
}

// The raw bits serve only the point check here; the signature is verified with `key`. Neither
// identifier is compared, so the caller must have matched the row to the key first.
bool VerificationAlgorithm::verify_signature(const crypto::PublicKey& key, base::ConstByteSpan public_key,
                                             base::ConstByteSpan message, base::ConstByteSpan signature) const {
  if (!plausible_key(*this, public_key)) return false;
  // Both limits are inclusive: 2048 and 8192 bits pass, 2047 and 8193 do not.
  if (max_modulus_bits != 0 && (key.bits() < min_modulus_bits || key.bits() > max_modulus_bits)) return false;
  return key.verify(encoding, digest, message, signature);
}

std::span<const VerificationAlgorithm* const> all_verification_algorithms() {
  using namespace alg;
  // The size is written by hand: one row too many does not compile, one too few leaves a null
  // pointer at the end.
  static constexpr std::array<const VerificationAlgorithm*, 19> kAll{
      &ecdsa_p256_sha256,
      &ecdsa_p256_sha384,
      &ecdsa_p256_sha512,
      &ecdsa_p384_sha256,
      &ecdsa_p384_sha384,
      &ecdsa_p384_sha512,
      &ecdsa_p521_sha256,
      &ecdsa_p521_sha384,
      &ecdsa_p521_sha512,
      &ed25519,
      &rsa_pss_sha256,
      &rsa_pss_sha384,
      &rsa_pss_sha512,
      &rsa_pkcs1_sha256,
      &rsa_pkcs1_sha384,
      &rsa_pkcs1_sha512,
      &rsa_pkcs1_sha256_absent_params,
      &rsa_pkcs1_sha384_absent_params,
      &rsa_pkcs1_sha512_absent_params,
  };
  return kAll;
}

}  // namespace vexa::tls::verify

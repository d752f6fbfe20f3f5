/*
 * Holds the default tables that tie TLS signature schemes to verification algorithms, and the
 * lookups over such a table. WebPkiSupportedAlgorithms only views its arrays through spans, so
 * copying it is cheap, but the arrays must outlive it; the defaults have static storage. Order
 * carries meaning at both levels: that of the schemes is what schemes() lists, that of the
 * algorithms is the order in which signatures are tried.
 */
#include "tls/verify/supported.hpp"

#include <array>

namespace vexa::tls::verify {

namespace {

using alg::ecdsa_p256_sha256, alg::ecdsa_p256_sha384, alg::ecdsa_p256_sha512;
using alg::ecdsa_p384_sha256, alg::ecdsa_p384_sha384, alg::ecdsa_p384_sha512;
using alg::ecdsa_p521_sha256, alg::ecdsa_p521_sha384, alg::ecdsa_p521_sha512;

// The scheme's own curve must stay first, here P-384 for ECDSA_NISTP384_SHA384:
// verify_tls13_signature uses only the first algorithm, and TLS 1.3 ties the scheme to that curve.
// verify_tls12_signature also reaches the others, so a P-256 key can sign with SHA-384 there.
constexpr std::array<const VerificationAlgorithm*, 3> kEcdsaSha384{&ecdsa_p384_sha384, &ecdsa_p256_sha384,
                                                                   &ecdsa_p521_sha384};
constexpr std::array<const VerificationAlgorithm*, 3> kEcdsaSha256{&ecdsa_p256_sha256, &ecdsa_p384_sha256,
                                                                   &ecdsa_p521_sha256};
constexpr std::array<const VerificationAlgorithm*, 3> kEcdsaSha512{&ecdsa_p521_sha512, &ecdsa_p384_sha512,
                                                                   &ecdsa_p256_sha512};
// Schemes with a single algorithm behave alike in both protocol versions once admitted: a key that
// does not fit has no second algorithm to fall to.
constexpr std::array<const VerificationAlgorithm*, 1> kEd25519{&alg::ed25519};
constexpr std::array<const VerificationAlgorithm*, 1> kPssSha512{&alg::rsa_pss_sha512};
constexpr std::array<const VerificationAlgorithm*, 1> kPssSha384{&alg::rsa_pss_sha384};
constexpr std::array<const VerificationAlgorithm*, 1> kPssSha256{&alg::rsa_pss_sha256};
constexpr std::array<const VerificationAlgorithm*, 1> kPkcs1Sha512{&alg::rsa_pkcs1_sha512};
constexpr std::array<const VerificationAlgorithm*, 1> kPkcs1Sha384{&alg::rsa_pkcs1_sha384};
constexpr std::array<const VerificationAlgorithm*, 1> kPkcs1Sha256{&alg::rsa_pkcs1_sha256};

using S = codec::SignatureScheme;
const std::array<SchemeAlgorithms, 10> kMapping{{
    {S::ECDSA_NISTP384_SHA384, kEcdsaSha384},
    {S::ECDSA_NISTP256_SHA256, kEcdsaSha256},
    {S::ECDSA_NISTP521_SHA512, kEcdsaSha512},
    {S::ED25519, kEd25519},
    {S::RSA_PSS_SHA512, kPssSha512},
    {S::RSA_PSS_SHA384, kPssSha384},
    {S::RSA_PSS_SHA256, kPssSha256},
    {S::RSA_PKCS1_SHA512, kPkcs1Sha512},
    {S::RSA_PKCS1_SHA384, kPkcs1Sha384},
    {S::RSA_PKCS1_SHA256, kPkcs1Sha256},
}};

}  // namespace

// The pointer leads into the array behind mapping, not into this object, so it stays valid after a
// temporary WebPkiSupportedAlgorithms is gone.
const SchemeAlgorithms* WebPkiSupportedAlgorithms::find(codec::SignatureScheme scheme) const {
  for (const SchemeAlgorithms& entry : mapping)
    if (entry.scheme == scheme) return &entry;
  return nullptr;
}

std::vector<codec::SignatureScheme> WebPkiSupportedAlgorithms::schemes() const {
  std::vector<codec::SignatureScheme> out;
  out.reserve(mapping.size());
  for (const SchemeAlgorithms& entry : mapping) out.push_back(entry.scheme);
  return out;
}

std::string WebPkiSupportedAlgorithms::debug() const {
  // The algorithms in `all` are shown as a fixed "..", whatever the span holds; only the schemes
  // are spelled out.
  std::string out = "WebPkiSupportedAlgorithms { all: [ .. ], mapping: [";
  for (std::size_t i = 0; i < mapping.size(); ++i) {
    if (i != 0) out += ", ";
    out += codec::debug_text(mapping[i].scheme);
  }
  return out + "] }";
}

std::span<const SchemeAlgorithms> default_scheme_mapping() { return kMapping; }

WebPkiSupportedAlgorithms default_supported_algorithms() {
  return {all_verification_algorithms(), default_scheme_mapping()};
}

}  // namespace vexa::tls::verify

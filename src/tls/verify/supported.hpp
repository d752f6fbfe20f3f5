// Which signatures a verifier can check: every certificate signature
// algorithm (`all`) and, per TLS signature scheme, the algorithms a
// handshake signature of that scheme is checked with, in preference order
// (`mapping`, whose order is also the order verifiers list their schemes in).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "tls/codec/enums.hpp"
#include "tls/verify/algorithms.hpp"

namespace vexa::tls::verify {

struct SchemeAlgorithms {
  codec::SignatureScheme scheme;
  std::span<const VerificationAlgorithm* const> algorithms;  // never empty
};

struct WebPkiSupportedAlgorithms {
  std::span<const VerificationAlgorithm* const> all;
  std::span<const SchemeAlgorithms> mapping;

  // The first entry for the scheme; null when the mapping has none.
  const SchemeAlgorithms* find(codec::SignatureScheme scheme) const;
  // The schemes of the mapping, in its order.
  std::vector<codec::SignatureScheme> schemes() const;
  // WebPkiSupportedAlgorithms { all: [ .. ], mapping: [ECDSA_NISTP384_SHA384, ...] }
  std::string debug() const;
};

// The default provider's table: the 19 algorithms and the ten schemes
// ECDSA_NISTP384_SHA384, ECDSA_NISTP256_SHA256, ECDSA_NISTP521_SHA512,
// ED25519, RSA_PSS_SHA512, RSA_PSS_SHA384, RSA_PSS_SHA256,
// RSA_PKCS1_SHA512, RSA_PKCS1_SHA384, RSA_PKCS1_SHA256. An ECDSA scheme
// names its hash, not its curve: after its own curve come the others.
std::span<const SchemeAlgorithms> default_scheme_mapping();
WebPkiSupportedAlgorithms default_supported_algorithms();

}  // namespace vexa::tls::verify

/*
 * Maps a signature scheme to the algorithm of its key by scanning a fixed table, with Unknown as
 * the answer for a scheme that has no row.
 */
#include "tls/codec/signature_algorithm.hpp"

#include <array>
#include <utility>

namespace vexa::tls::codec {

namespace {

using enum SignatureScheme;

// Each scheme appears once, so row order does not affect the result. The hash plays no part: the
// PKCS1 and PSS rows all give Rsa. A new scheme needs a row here and a larger array size.
constexpr std::array<std::pair<SignatureScheme, SignatureAlgorithm>, 13> kAlgorithms{{
    {RSA_PKCS1_SHA1, SignatureAlgorithm::Rsa},
    {RSA_PKCS1_SHA256, SignatureAlgorithm::Rsa},
    {RSA_PKCS1_SHA384, SignatureAlgorithm::Rsa},
    {RSA_PKCS1_SHA512, SignatureAlgorithm::Rsa},
    {RSA_PSS_SHA256, SignatureAlgorithm::Rsa},
    {RSA_PSS_SHA384, SignatureAlgorithm::Rsa},
    {RSA_PSS_SHA512, SignatureAlgorithm::Rsa},
    {ECDSA_SHA1_Legacy, SignatureAlgorithm::Ecdsa},
    {ECDSA_NISTP256_SHA256, SignatureAlgorithm::Ecdsa},
    {ECDSA_NISTP384_SHA384, SignatureAlgorithm::Ecdsa},
    {ECDSA_NISTP521_SHA512, SignatureAlgorithm::Ecdsa},
    {ED25519, SignatureAlgorithm::Ed25519},
    {ED448, SignatureAlgorithm::Ed448},
}};

}  // namespace

SignatureAlgorithm algorithm_of(SignatureScheme scheme) {
  for (const auto& [known, algorithm] : kAlgorithms) {
    if (known == scheme) return algorithm;
  }
  return SignatureAlgorithm::Unknown;
}

}  // namespace vexa::tls::codec

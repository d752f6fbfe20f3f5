/*
 * Finds the key algorithm behind a signature scheme by a linear search of one constant table of
 * pairs.
 */
#include "tls/keys/scheme_algorithm.hpp"

#include <array>
#include <utility>

namespace vexa::tls::keys {

namespace {

using enum codec::SignatureScheme;

// The size is written out: a fourteenth row without raising it fails to compile, and a row removed
// without lowering it leaves a zero-filled pair.
constexpr std::array<std::pair<codec::SignatureScheme, SignatureAlgorithm>, 13> kAlgorithms{{
    {RSA_PKCS1_SHA1, SignatureAlgorithm::RSA},
    {RSA_PKCS1_SHA256, SignatureAlgorithm::RSA},
    {RSA_PKCS1_SHA384, SignatureAlgorithm::RSA},
    {RSA_PKCS1_SHA512, SignatureAlgorithm::RSA},
    {RSA_PSS_SHA256, SignatureAlgorithm::RSA},
    {RSA_PSS_SHA384, SignatureAlgorithm::RSA},
    {RSA_PSS_SHA512, SignatureAlgorithm::RSA},
    {ECDSA_SHA1_Legacy, SignatureAlgorithm::ECDSA},
    {ECDSA_NISTP256_SHA256, SignatureAlgorithm::ECDSA},
    {ECDSA_NISTP384_SHA384, SignatureAlgorithm::ECDSA},
    {ECDSA_NISTP521_SHA512, SignatureAlgorithm::ECDSA},
    {ED25519, SignatureAlgorithm::ED25519},
    {ED448, SignatureAlgorithm::ED448},
}};

}  // namespace

SignatureAlgorithm algorithm_of(codec::SignatureScheme scheme) {
  for (const auto& [known, algorithm] : kAlgorithms) {
    if (known == scheme) return algorithm;
  }
  // Reached when no row matches, so an unlisted scheme value gives an answer instead of an error.
  return SignatureAlgorithm::Unknown;
}

}  // namespace vexa::tls::keys

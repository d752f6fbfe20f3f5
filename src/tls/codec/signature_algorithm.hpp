// The key algorithm a signature scheme signs with: what a TLS 1.2 suite
// names for its ServerKeyExchange signature.
#pragma once

#include <cstdint>

#include "tls/codec/enums.hpp"

namespace vexa::tls::codec {

enum class SignatureAlgorithm : std::uint8_t { Unknown, Rsa, Ecdsa, Ed25519, Ed448 };

// Unknown for a scheme of no key algorithm the engine knows.
SignatureAlgorithm algorithm_of(SignatureScheme scheme);

}  // namespace vexa::tls::codec

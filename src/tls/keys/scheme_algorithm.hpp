// The key algorithm a signature scheme signs with: what a TLS 1.2 suite
// names for its ServerKeyExchange signature.
#pragma once

#include "tls/codec/enums.hpp"
#include "tls/keys/signing_key.hpp"

namespace vexa::tls::keys {

// Unknown for a scheme of no key algorithm the engine knows.
SignatureAlgorithm algorithm_of(codec::SignatureScheme scheme);

}  // namespace vexa::tls::keys

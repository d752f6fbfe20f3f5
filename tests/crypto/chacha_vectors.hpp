// The published ChaCha20-Poly1305 cases the tests of our own roads share.
#pragma once

#include <vector>

#include "aead_roads.hpp"
#include "vector_file.hpp"

namespace vexa::crypto::aead_roads {

// RFC 7539's appendix A.5 (OpenSSL's copy in the cryptography vectors) and
// Wycheproof's set, whose first case is the RFC's section 2.8.2 and whose
// others sit around the block and Poly1305 edges, with changed tags that
// must not open. Nonces of other lengths than 12 the types rule out.
inline std::vector<VectorCase> chacha_vector_cases() {
  std::vector<VectorCase> cases;
  for (const auto& r : testing::read_vector_file("cryptography_vectors/ciphers/ChaCha20Poly1305/openssl.txt")) {
    cases.push_back({r.bytes("Key"), r.bytes("IV"), r.bytes("AAD"), r.bytes("Plaintext"), r.bytes("Ciphertext"),
                     r.bytes("Tag"), !r.has("Result"), "openssl.txt #" + r.text("COUNT")});
  }
  for (const auto& r : testing::read_wycheproof_file("wycheproof/chacha20_poly1305_test.json")) {
    if (r.bytes("iv").size() != kAeadNonceLen) continue;
    cases.push_back({r.bytes("key"), r.bytes("iv"), r.bytes("aad"), r.bytes("msg"), r.bytes("ct"), r.bytes("tag"),
                     r.field("result") == "valid", "wycheproof tcId " + r.id});
  }
  return cases;
}

}  // namespace vexa::crypto::aead_roads

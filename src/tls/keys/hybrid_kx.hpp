// The post-quantum key-exchange groups: plain ML-KEM-768 (MLKEM768) and
// the X25519MLKEM768 hybrid, an X25519 exchange and an ML-KEM-768 one run
// side by side. Both are TLS 1.3 only.
#pragma once

#include <cstddef>

#include "tls/keys/kx.hpp"

namespace vexa::tls::keys {

// Where a hybrid's two halves sit in its shares and its secret.
struct HybridLayout {
  std::size_t classical_share_len;
  std::size_t post_quantum_client_share_len;
  std::size_t post_quantum_server_share_len;
  // The post-quantum part first, in both shares and in the secret.
  bool post_quantum_first;
};

const KxGroup& mlkem768_group();
// Client share: encapsulation key (1184) then X25519 key (32); server
// share: ciphertext (1088) then X25519 key; secret: ML-KEM's 32 bytes
// then X25519's.
const KxGroup& x25519_mlkem768_group();

}  // namespace vexa::tls::keys

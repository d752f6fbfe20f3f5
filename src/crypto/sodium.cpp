#include "crypto/sodium.hpp"

#include <sodium.h>

namespace vexa::crypto {

namespace {

// sodium_init picks the fastest implementation the processor offers; it is
// idempotent and thread-safe, and this runs it once.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

bool xchacha20_poly1305_seal(ChaChaKey key, XNonce nonce, base::ByteSpan data, AeadTag tag, base::ConstByteSpan aad) {
  unsigned long long tag_len = 0;
  return sodium_ready() && crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
                               data.data(), tag.data(), &tag_len, data.data(), data.size(), aad.data(), aad.size(),
                               nullptr, nonce.data(), key.data()) == 0;
}

bool xchacha20_poly1305_open(ChaChaKey key, XNonce nonce, base::ByteSpan data, AeadConstTag tag,
                             base::ConstByteSpan aad) {
  return sodium_ready() &&
         crypto_aead_xchacha20poly1305_ietf_decrypt_detached(data.data(), nullptr, data.data(), data.size(), tag.data(),
                                                             aad.data(), aad.size(), nonce.data(), key.data()) == 0;
}

void hchacha20(ChaChaKey key, std::span<const std::uint8_t, 16> input, std::span<std::uint8_t, kChaChaKeyLen> out) {
  crypto_core_hchacha20(out.data(), input.data(), key.data(), nullptr);
}

}  // namespace vexa::crypto

// XChaCha20-Poly1305 (the IETF form, 24-byte nonce) and HChaCha20 from
// libsodium.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/buffer.hpp"
#include "crypto/aead.hpp"
#include "crypto/chacha.hpp"

namespace vexa::crypto {

// In place, as AeadContext does. False for a tag mismatch (open) or when
// libsodium cannot start.
bool xchacha20_poly1305_seal(ChaChaKey key, XNonce nonce, base::ByteSpan data, AeadTag tag,
                             base::ConstByteSpan aad = {});
bool xchacha20_poly1305_open(ChaChaKey key, XNonce nonce, base::ByteSpan data, AeadConstTag tag,
                             base::ConstByteSpan aad = {});

// The 32-byte subkey of a key and 16 input bytes.
void hchacha20(ChaChaKey key, std::span<const std::uint8_t, 16> input, std::span<std::uint8_t, kChaChaKeyLen> out);

}  // namespace vexa::crypto

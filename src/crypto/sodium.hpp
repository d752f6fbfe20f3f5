// XChaCha20-Poly1305 (the IETF form, 24-byte nonce) and HChaCha20.
//
// HChaCha20 is libsodium's. A key kept for many messages gets the published
// construction over it: HChaCha20 of the key and the first 16 nonce bytes
// keys OpenSSL's ChaCha20-Poly1305 under the nonce 00000000 || the last 8
// bytes, on one context re-keyed per message. EVP's AEAD is faster than
// libsodium's, so this beats the library's XChaCha20-Poly1305 with the same
// bytes; a single message takes the library's one-shot call, which is
// cheaper than making a context for it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/buffer.hpp"
#include "crypto/aead.hpp"
#include "crypto/chacha.hpp"

struct evp_cipher_ctx_st;  // OpenSSL's EVP_CIPHER_CTX

namespace vexa::crypto {

namespace detail {
// Whether libsodium started; the first call starts it.
bool sodium_ready();
}  // namespace detail

// XChaCha20-Poly1305 under one key, for a caller that seals or opens many
// messages with it (a datagram session): the cipher context is made once and
// only re-keyed with each message's subkey.
class XChaCha20Poly1305 {
 public:
  // None when libsodium cannot start or OpenSSL lacks ChaCha20-Poly1305.
  static std::optional<XChaCha20Poly1305> create(ChaChaKey key);

  XChaCha20Poly1305(XChaCha20Poly1305&& other) noexcept;
  XChaCha20Poly1305& operator=(XChaCha20Poly1305&& other) noexcept;
  XChaCha20Poly1305(const XChaCha20Poly1305&) = delete;
  XChaCha20Poly1305& operator=(const XChaCha20Poly1305&) = delete;
  ~XChaCha20Poly1305();

  // In place, as AeadContext does. False only when the library fails.
  bool seal(XNonce nonce, base::ByteSpan data, AeadTag tag, base::ConstByteSpan aad = {});
  // False for a tag mismatch; `data` is then zeroed, so no unauthenticated
  // plaintext reaches the caller.
  bool open(XNonce nonce, base::ByteSpan data, AeadConstTag tag, base::ConstByteSpan aad = {});

 private:
  XChaCha20Poly1305(ChaChaKey key, evp_cipher_ctx_st* ctx);
  bool run(XNonce nonce, base::ByteSpan data, std::uint8_t* tag, base::ConstByteSpan aad, int encrypt);

  std::array<std::uint8_t, kChaChaKeyLen> key_;
  evp_cipher_ctx_st* ctx_;
};

// One message under a key of its own, through libsodium. False for a tag
// mismatch (open; `data` is then zeroed) or when libsodium cannot start.
bool xchacha20_poly1305_seal(ChaChaKey key, XNonce nonce, base::ByteSpan data, AeadTag tag,
                             base::ConstByteSpan aad = {});
bool xchacha20_poly1305_open(ChaChaKey key, XNonce nonce, base::ByteSpan data, AeadConstTag tag,
                             base::ConstByteSpan aad = {});

// The 32-byte subkey of a key and 16 input bytes.
void hchacha20(ChaChaKey key, std::span<const std::uint8_t, 16> input, std::span<std::uint8_t, kChaChaKeyLen> out);

}  // namespace vexa::crypto

// The Shadowsocks ciphers and subkeys computed straight through OpenSSL's
// EVP calls, as the tests' independent reference: the expected bytes of a
// stream are built here, never by the codecs under test.
#pragma once

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/buffer.hpp"
#include "proto/shadowsocks/cipher_kind.hpp"

namespace vexa::proto::shadowsocks::test {

inline const EVP_CIPHER* evp_cipher_of(AeadKind kind) {
  switch (kind) {
    case AeadKind::Aes128Gcm: return EVP_aes_128_gcm();
    case AeadKind::Aes256Gcm: return EVP_aes_256_gcm();
    default: return EVP_chacha20_poly1305();
  }
}

// The nonce of the n-th seal or open of a direction: n little-endian.
inline base::Bytes nonce_at(std::uint64_t n) {
  base::Bytes nonce(12, 0);
  for (std::size_t i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return nonce;
}

// Ciphertext and tag.
inline base::Bytes evp_seal(AeadKind kind, base::ConstByteSpan key, base::ConstByteSpan nonce,
                            base::ConstByteSpan plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  base::Bytes out(plain.size() + 16);
  int len = 0;
  EVP_EncryptInit_ex(ctx, evp_cipher_of(kind), nullptr, key.data(), nonce.data());
  if (!plain.empty()) EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + plain.size(), &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// The plaintext, none when the tag does not match.
inline std::optional<base::Bytes> evp_open(AeadKind kind, base::ConstByteSpan key, base::ConstByteSpan nonce,
                                           base::ConstByteSpan sealed) {
  if (sealed.size() < 16) return std::nullopt;
  const std::size_t n = sealed.size() - 16;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  base::Bytes out(n);
  int len = 0;
  EVP_DecryptInit_ex(ctx, evp_cipher_of(kind), nullptr, key.data(), nonce.data());
  if (n > 0) EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(n));
  base::Bytes tag(sealed.begin() + static_cast<std::ptrdiff_t>(n), sealed.end());
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data());
  const bool ok = EVP_DecryptFinal_ex(ctx, out.data() + n, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

// HKDF-SHA1 (RFC 5869) with info "ss-subkey".
inline base::Bytes evp_classic_subkey(base::ConstByteSpan master, base::ConstByteSpan salt, std::size_t n) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha1());
  EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), static_cast<int>(salt.size()));
  EVP_PKEY_CTX_set1_hkdf_key(ctx, master.data(), static_cast<int>(master.size()));
  static constexpr std::string_view kInfo = "ss-subkey";
  EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(kInfo.data()),
                              static_cast<int>(kInfo.size()));
  base::Bytes out(n);
  std::size_t len = n;
  EVP_PKEY_derive(ctx, out.data(), &len);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

}  // namespace vexa::proto::shadowsocks::test

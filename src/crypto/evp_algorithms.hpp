// OpenSSL's algorithm objects, fetched once per process: a fetch takes the
// provider store's lock, which a per-connection key set-up should not pay.
// Internal to this library.
#pragma once

#include <openssl/evp.h>

#include <cstdint>

#include "crypto/aead.hpp"
#include "crypto/digest.hpp"

namespace vexa::crypto::detail {

struct EvpAlgorithms {
  EVP_CIPHER* aead[3] = {};     // by AeadAlgorithm
  EVP_CIPHER* aes_ecb[3] = {};  // 128, 192, 256
  EVP_CIPHER* aes_ctr[3] = {};  // likewise
  EVP_CIPHER* aes_cfb[3] = {};  // CFB-128, likewise
  EVP_CIPHER* chacha20 = nullptr;
  EVP_MD* md[5] = {};  // by Digest
  EVP_MAC* hmac = nullptr;
  EVP_MAC* poly1305 = nullptr;
};

// Immutable once made; any entry may be null when the library lacks it.
const EvpAlgorithms& evp_algorithms();

// One AEAD call on a context whose cipher is set: the nonce, and the key
// too unless `key` is null (the context keeps the one it has), then `data`
// sealed or opened in place with `tag` written or checked. On a failed open
// `data` may hold unauthenticated bytes.
bool aead_cipher_run(EVP_CIPHER_CTX* ctx, const std::uint8_t* key, AeadNonce nonce, base::ByteSpan data,
                     std::uint8_t* tag, base::ConstByteSpan aad, int encrypt);
// The same from `in` into `out`, as long as `in` (the same bytes, or
// apart).
bool aead_cipher_run_to(EVP_CIPHER_CTX* ctx, const std::uint8_t* key, AeadNonce nonce, base::ConstByteSpan in,
                        base::ByteSpan out, std::uint8_t* tag, base::ConstByteSpan aad, int encrypt);

// The digest's name as OpenSSL knows it ("SHA1", "SHA2-256", ...).
const char* digest_name(Digest digest);

}  // namespace vexa::crypto::detail

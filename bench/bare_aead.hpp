// OpenSSL's EVP AEAD used bare, the yardstick of the in-process cipher
// rows: what sealing and opening cost with nothing of ours around them.
#pragma once

#include <openssl/evp.h>

#include <cstdint>

namespace vexa::bench {

// A bare EVP AEAD: keyed once, nonce per call, in place, tag behind.
struct BareAead {
  EVP_CIPHER_CTX* seal_ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* open_ctx = EVP_CIPHER_CTX_new();
  BareAead(const EVP_CIPHER* cipher, const std::uint8_t* key) {
    EVP_EncryptInit_ex2(seal_ctx, cipher, key, nullptr, nullptr);
    EVP_DecryptInit_ex2(open_ctx, cipher, key, nullptr, nullptr);
  }
  ~BareAead() {
    EVP_CIPHER_CTX_free(seal_ctx);
    EVP_CIPHER_CTX_free(open_ctx);
  }
  BareAead(const BareAead&) = delete;
  BareAead& operator=(const BareAead&) = delete;
  bool seal(const std::uint8_t* nonce, std::uint8_t* data, int n) {
    int len = 0;
    return EVP_EncryptInit_ex2(seal_ctx, nullptr, nullptr, nonce, nullptr) == 1 &&
           EVP_EncryptUpdate(seal_ctx, data, &len, data, n) == 1 &&
           EVP_EncryptFinal_ex(seal_ctx, data + n, &len) == 1 &&
           EVP_CIPHER_CTX_ctrl(seal_ctx, EVP_CTRL_AEAD_GET_TAG, 16, data + n) == 1;
  }
  bool open(const std::uint8_t* nonce, std::uint8_t* data, int n) {
    int len = 0;
    return EVP_DecryptInit_ex2(open_ctx, nullptr, nullptr, nonce, nullptr) == 1 &&
           EVP_CIPHER_CTX_ctrl(open_ctx, EVP_CTRL_AEAD_SET_TAG, 16, data + n) == 1 &&
           EVP_DecryptUpdate(open_ctx, data, &len, data, n) == 1 && EVP_DecryptFinal_ex(open_ctx, data + n, &len) == 1;
  }
};

}  // namespace vexa::bench

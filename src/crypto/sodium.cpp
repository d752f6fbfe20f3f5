#include "crypto/sodium.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <utility>

#include "crypto/evp_algorithms.hpp"

namespace vexa::crypto {

// sodium_init picks the fastest implementation the processor offers; it is
// idempotent and thread-safe, and this runs it once.
bool detail::sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<XChaCha20Poly1305> XChaCha20Poly1305::create(ChaChaKey key) {
  const EVP_CIPHER* cipher = detail::evp_algorithms().aead[static_cast<std::size_t>(AeadAlgorithm::ChaCha20Poly1305)];
  if (!detail::sodium_ready() || cipher == nullptr) {
    return std::nullopt;
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The cipher is set once; every call brings its own subkey and nonce.
  if (ctx == nullptr || EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, 1, nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return std::nullopt;
  }
  return XChaCha20Poly1305(key, ctx);
}

XChaCha20Poly1305::XChaCha20Poly1305(ChaChaKey key, evp_cipher_ctx_st* ctx) : ctx_(ctx) {
  std::copy(key.begin(), key.end(), key_.begin());
}

XChaCha20Poly1305::XChaCha20Poly1305(XChaCha20Poly1305&& other) noexcept
    : key_(other.key_), ctx_(std::exchange(other.ctx_, nullptr)) {
  OPENSSL_cleanse(other.key_.data(), other.key_.size());
}

XChaCha20Poly1305& XChaCha20Poly1305::operator=(XChaCha20Poly1305&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(ctx_);
    key_ = other.key_;
    ctx_ = std::exchange(other.ctx_, nullptr);
    OPENSSL_cleanse(other.key_.data(), other.key_.size());
  }
  return *this;
}

XChaCha20Poly1305::~XChaCha20Poly1305() {
  OPENSSL_cleanse(key_.data(), key_.size());
  EVP_CIPHER_CTX_free(ctx_);
}

bool XChaCha20Poly1305::run(XNonce nonce, base::ByteSpan data, std::uint8_t* tag, base::ConstByteSpan aad,
                            int encrypt) {
  detail::XChaChaKeys keys;
  detail::xchacha_keys(key_, nonce, keys);
  const bool ok = detail::aead_cipher_run(ctx_, keys.key.data(), keys.nonce, data, tag, aad, encrypt);
  if (!ok && !encrypt) {
    // EVP decrypts before it checks the tag.
    OPENSSL_cleanse(data.data(), data.size());
  }
  return ok;
}

bool XChaCha20Poly1305::seal(XNonce nonce, base::ByteSpan data, AeadTag tag, base::ConstByteSpan aad) {
  return run(nonce, data, tag.data(), aad, 1);
}

bool XChaCha20Poly1305::open(XNonce nonce, base::ByteSpan data, AeadConstTag tag, base::ConstByteSpan aad) {
  // The library reads the tag only; its interface takes it as writable.
  return run(nonce, data, const_cast<std::uint8_t*>(tag.data()), aad, 0);
}

// A context made and dropped per message costs more than libsodium's own
// one-shot AEAD saves over EVP's, so a single message takes the library's.
bool xchacha20_poly1305_seal(ChaChaKey key, XNonce nonce, base::ByteSpan data, AeadTag tag, base::ConstByteSpan aad) {
  unsigned long long tag_len = 0;
  return detail::sodium_ready() && crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
                                       data.data(), tag.data(), &tag_len, data.data(), data.size(), aad.data(),
                                       aad.size(), nullptr, nonce.data(), key.data()) == 0;
}

bool xchacha20_poly1305_open(ChaChaKey key, XNonce nonce, base::ByteSpan data, AeadConstTag tag,
                             base::ConstByteSpan aad) {
  return detail::sodium_ready() &&
         crypto_aead_xchacha20poly1305_ietf_decrypt_detached(data.data(), nullptr, data.data(), data.size(), tag.data(),
                                                             aad.data(), aad.size(), nonce.data(), key.data()) == 0;
}

void hchacha20(ChaChaKey key, std::span<const std::uint8_t, 16> input, std::span<std::uint8_t, kChaChaKeyLen> out) {
  crypto_core_hchacha20(out.data(), input.data(), key.data(), nullptr);
}

}  // namespace vexa::crypto

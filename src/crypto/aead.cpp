#include "crypto/aead.hpp"

#include <openssl/evp.h>

#include <climits>
#include <utility>

#include "crypto/evp_algorithms.hpp"

namespace vexa::crypto {

std::size_t aead_key_len(AeadAlgorithm algorithm) { return algorithm == AeadAlgorithm::Aes128Gcm ? 16 : 32; }

std::optional<AeadContext> AeadContext::create(AeadAlgorithm algorithm, base::ConstByteSpan key) {
  const EVP_CIPHER* cipher = detail::evp_algorithms().aead[static_cast<std::size_t>(algorithm)];
  if (cipher == nullptr || key.size() != aead_key_len(algorithm)) {
    return std::nullopt;
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Keyed here for good; the direction and the nonce are given per call.
  if (ctx == nullptr || EVP_CipherInit_ex2(ctx, cipher, key.data(), nullptr, 1, nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return std::nullopt;
  }
  return AeadContext(algorithm, ctx);
}

AeadContext::AeadContext(AeadContext&& other) noexcept
    : algorithm_(other.algorithm_), ctx_(std::exchange(other.ctx_, nullptr)) {}

AeadContext& AeadContext::operator=(AeadContext&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(ctx_);
    algorithm_ = other.algorithm_;
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

AeadContext::~AeadContext() { EVP_CIPHER_CTX_free(ctx_); }

bool AeadContext::run(AeadNonce nonce, base::ByteSpan data, std::uint8_t* tag, base::ConstByteSpan aad, int encrypt) {
  return detail::aead_cipher_run(ctx_, nullptr, nonce, data, tag, aad, encrypt);
}

namespace {

// The nonce (and the key unless null), the tag to check when opening, the
// associated data.
bool cipher_start(EVP_CIPHER_CTX* ctx, const std::uint8_t* key, AeadNonce nonce, std::uint8_t* tag,
                  base::ConstByteSpan aad, int encrypt) {
  if (aad.size() > INT_MAX) return false;
  int len = 0;
  if (EVP_CipherInit_ex2(ctx, nullptr, key, nonce.data(), encrypt, nullptr) != 1) return false;
  if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagLen, tag) != 1) return false;
  return aad.empty() || EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
}

bool cipher_update(EVP_CIPHER_CTX* ctx, base::ConstByteSpan in, std::uint8_t* out) {
  if (in.size() > INT_MAX) return false;
  int len = 0;
  // An update with no output pointer would be taken for associated data.
  return in.empty() || EVP_CipherUpdate(ctx, out, &len, in.data(), static_cast<int>(in.size())) == 1;
}

// Final writes nothing for these stream-like modes; it checks or makes the tag.
bool cipher_finish(EVP_CIPHER_CTX* ctx, std::uint8_t* tag, int encrypt) {
  int len = 0;
  std::uint8_t none[EVP_MAX_BLOCK_LENGTH];
  if (EVP_CipherFinal_ex(ctx, none, &len) != 1) return false;
  return !encrypt || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagLen, tag) == 1;
}

}  // namespace

namespace detail {

bool aead_cipher_run(EVP_CIPHER_CTX* ctx, const std::uint8_t* key, AeadNonce nonce, base::ByteSpan data,
                     std::uint8_t* tag, base::ConstByteSpan aad, int encrypt) {
  return aead_cipher_run_to(ctx, key, nonce, data, data, tag, aad, encrypt);
}

bool aead_cipher_run_to(EVP_CIPHER_CTX* ctx, const std::uint8_t* key, AeadNonce nonce, base::ConstByteSpan in,
                        base::ByteSpan out, std::uint8_t* tag, base::ConstByteSpan aad, int encrypt) {
  return in.size() == out.size() && cipher_start(ctx, key, nonce, tag, aad, encrypt) &&
         cipher_update(ctx, in, out.data()) && cipher_finish(ctx, tag, encrypt);
}

}  // namespace detail

bool AeadContext::seal(AeadNonce nonce, base::ByteSpan data, AeadTag tag, base::ConstByteSpan aad) {
  return run(nonce, data, tag.data(), aad, 1);
}

bool AeadContext::seal_in_place(AeadNonce nonce, base::ByteSpan sealed, base::ConstByteSpan aad) {
  if (sealed.size() < kAeadTagLen) {
    return false;
  }
  const std::size_t n = sealed.size() - kAeadTagLen;
  return run(nonce, sealed.first(n), sealed.data() + n, aad, 1);
}

bool AeadContext::seal_to(AeadNonce nonce, base::ConstByteSpan in, base::ByteSpan out, AeadTag tag,
                          base::ConstByteSpan aad) {
  if (in.size() != out.size()) return false;
  return detail::aead_cipher_run_to(ctx_, nullptr, nonce, in, out, tag.data(), aad, 1);
}

bool AeadContext::open_to(AeadNonce nonce, base::ConstByteSpan sealed, base::ByteSpan out, base::ConstByteSpan aad) {
  if (sealed.size() < kAeadTagLen || out.size() != sealed.size() - kAeadTagLen) return false;
  // The library reads the tag only; its interface takes it as writable.
  auto* tag = const_cast<std::uint8_t*>(sealed.data() + out.size());
  return detail::aead_cipher_run_to(ctx_, nullptr, nonce, sealed.first(out.size()), out, tag, aad, 0);
}

bool AeadContext::open_split(AeadNonce nonce, base::ConstByteSpan sealed, base::ByteSpan out, base::ByteSpan tail,
                             base::ConstByteSpan aad) {
  if (sealed.size() < kAeadTagLen || out.size() + tail.size() != sealed.size() - kAeadTagLen) return false;
  const std::size_t n = sealed.size() - kAeadTagLen;
  // The library reads the tag only; its interface takes it as writable.
  auto* tag = const_cast<std::uint8_t*>(sealed.data() + n);
  return cipher_start(ctx_, nullptr, nonce, tag, aad, 0) && cipher_update(ctx_, sealed.first(out.size()), out.data()) &&
         cipher_update(ctx_, sealed.subspan(out.size(), tail.size()), tail.data()) && cipher_finish(ctx_, tag, 0);
}

bool AeadContext::seal_start(AeadNonce nonce, base::ConstByteSpan aad) {
  return cipher_start(ctx_, nullptr, nonce, nullptr, aad, 1);
}

bool AeadContext::seal_update(base::ConstByteSpan in, base::ByteSpan out) {
  return out.size() == in.size() && cipher_update(ctx_, in, out.data());
}

bool AeadContext::seal_finish(AeadTag tag) { return cipher_finish(ctx_, tag.data(), 1); }

bool AeadContext::open(AeadNonce nonce, base::ByteSpan data, AeadConstTag tag, base::ConstByteSpan aad) {
  // The library reads the tag only; its interface takes it as writable.
  return run(nonce, data, const_cast<std::uint8_t*>(tag.data()), aad, 0);
}

bool AeadContext::open_in_place(AeadNonce nonce, base::ByteSpan sealed, base::ConstByteSpan aad) {
  if (sealed.size() < kAeadTagLen) {
    return false;
  }
  const std::size_t n = sealed.size() - kAeadTagLen;
  return run(nonce, sealed.first(n), sealed.data() + n, aad, 0);
}

}  // namespace vexa::crypto

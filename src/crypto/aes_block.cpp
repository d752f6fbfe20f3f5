/*
 * Runs single AES blocks through OpenSSL's EVP in ECB mode. A factory picks the cipher from the
 * key length, keys one context per direction and hands both to the AesBlock, which owns and frees
 * them. Encrypt and decrypt then push one block through the context of their direction. A null
 * context marks a direction that is not there, whether the block was made for encryption alone or
 * has been moved from, and using it gives false.
 */
#include "crypto/aes_block.hpp"

#include <openssl/evp.h>

#include <utility>

#include "crypto/evp_algorithms.hpp"

namespace vexa::crypto {

namespace {

EVP_CIPHER_CTX* aes_block_context(const EVP_CIPHER* cipher, base::ConstByteSpan key, int encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // EVP_CIPHER_CTX_free takes null, so one exit serves a failed allocation and a failed init
  // alike. With padding left on, a decrypting context would hold back its last block and the
  // length check in aes_block_run would fail.
  if (ctx == nullptr || EVP_CipherInit_ex2(ctx, cipher, key.data(), nullptr, encrypt, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

bool aes_block_run(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::uint8_t* out) {
  int len = 0;
  return ctx != nullptr && EVP_CipherUpdate(ctx, out, &len, in, kAesBlockLen) == 1 && len == kAesBlockLen;
}

const EVP_CIPHER* aes_ecb(base::ConstByteSpan key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) return nullptr;
  // Key lengths 16, 24 and 32 map to indexes 0, 1 and 2: (24 - 16) / 8 = 1.
  return detail::evp_algorithms().aes_ecb[(key.size() - 16) / 8];
}

}  // namespace

std::optional<AesBlock> AesBlock::create_encrypt_only(base::ConstByteSpan key) {
  const EVP_CIPHER* cipher = aes_ecb(key);
  EVP_CIPHER_CTX* encrypt = cipher ? aes_block_context(cipher, key, 1) : nullptr;
  if (encrypt == nullptr) return std::nullopt;
  return AesBlock(encrypt, nullptr);
}

std::optional<AesBlock> AesBlock::create(base::ConstByteSpan key) {
  const EVP_CIPHER* cipher = aes_ecb(key);
  if (cipher == nullptr) {
    return std::nullopt;
  }
  EVP_CIPHER_CTX* encrypt = aes_block_context(cipher, key, 1);
  // A failed encrypt context leaves decrypt null too, so the single test below covers both
  // failures.
  EVP_CIPHER_CTX* decrypt = encrypt ? aes_block_context(cipher, key, 0) : nullptr;
  if (decrypt == nullptr) {
    EVP_CIPHER_CTX_free(encrypt);
    return std::nullopt;
  }
  return AesBlock(encrypt, decrypt);
}

AesBlock::AesBlock(AesBlock&& other) noexcept
    : encrypt_(std::exchange(other.encrypt_, nullptr)), decrypt_(std::exchange(other.decrypt_, nullptr)) {}

AesBlock& AesBlock::operator=(AesBlock&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(encrypt_);
    EVP_CIPHER_CTX_free(decrypt_);
    encrypt_ = std::exchange(other.encrypt_, nullptr);
    decrypt_ = std::exchange(other.decrypt_, nullptr);
  }
  return *this;
}

AesBlock::~AesBlock() {
  EVP_CIPHER_CTX_free(encrypt_);
  EVP_CIPHER_CTX_free(decrypt_);
}

// ECB without padding keeps no state between blocks: the contexts serve
// call after call without a new init.
bool AesBlock::encrypt(std::span<const std::uint8_t, kAesBlockLen> in, std::span<std::uint8_t, kAesBlockLen> out) {
  return aes_block_run(encrypt_, in.data(), out.data());
}

bool AesBlock::decrypt(std::span<const std::uint8_t, kAesBlockLen> in, std::span<std::uint8_t, kAesBlockLen> out) {
  return aes_block_run(decrypt_, in.data(), out.data());
}

}  // namespace vexa::crypto

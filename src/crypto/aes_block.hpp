// One AES block (FIPS 197) under a kept key, encrypted or decrypted alone:
// the headers that a protocol masks with its pre-shared key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/buffer.hpp"

struct evp_cipher_ctx_st;  // OpenSSL's EVP_CIPHER_CTX

namespace vexa::crypto {

inline constexpr std::size_t kAesBlockLen = 16;

class AesBlock {
 public:
  // A key of 16, 24 or 32 bytes; none for any other length.
  static std::optional<AesBlock> create(base::ConstByteSpan key);
  // The same for encryption alone (a header mask): half the set-up, and
  // decrypt always fails.
  static std::optional<AesBlock> create_encrypt_only(base::ConstByteSpan key);

  AesBlock(AesBlock&& other) noexcept;
  AesBlock& operator=(AesBlock&& other) noexcept;
  AesBlock(const AesBlock&) = delete;
  AesBlock& operator=(const AesBlock&) = delete;
  ~AesBlock();

  // `in` and `out` may be the same bytes. False only when the library fails
  // (or, for decrypt, the block was made to encrypt only).
  bool encrypt(std::span<const std::uint8_t, kAesBlockLen> in, std::span<std::uint8_t, kAesBlockLen> out);
  bool decrypt(std::span<const std::uint8_t, kAesBlockLen> in, std::span<std::uint8_t, kAesBlockLen> out);

 private:
  AesBlock(evp_cipher_ctx_st* encrypt, evp_cipher_ctx_st* decrypt) : encrypt_(encrypt), decrypt_(decrypt) {}

  // One context per direction: their key schedules differ.
  evp_cipher_ctx_st* encrypt_;
  evp_cipher_ctx_st* decrypt_;
};

}  // namespace vexa::crypto

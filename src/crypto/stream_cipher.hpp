// The classic stream ciphers, each a keystream that continues across calls
// so that a stream may be cut anywhere: AES in CTR and CFB-128 mode and the
// three ChaCha20 nonce layouts (OpenSSL's EVP code, which has the fast
// paths), and RC4 keyed through MD5.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/buffer.hpp"
#include "crypto/rc4.hpp"

struct evp_cipher_ctx_st;  // OpenSSL's EVP_CIPHER_CTX

namespace vexa::crypto {

enum class AesStreamMode : std::uint8_t {
  Ctr,  // the IV is the first counter block, a 128-bit big-endian number
  CfbEncrypt,
  CfbDecrypt,  // the register takes the bytes received
};

class AesStream {
 public:
  // A key of 16, 24 or 32 bytes and a 16-byte IV; none for other lengths or
  // when the library fails.
  static std::optional<AesStream> create(AesStreamMode mode, base::ConstByteSpan key, base::ConstByteSpan iv);

  AesStream(AesStream&& other) noexcept;
  AesStream& operator=(AesStream&& other) noexcept;
  AesStream(const AesStream&) = delete;
  AesStream& operator=(const AesStream&) = delete;
  ~AesStream();

  // In place. False only when the library fails.
  bool apply(base::ByteSpan data);
  // The keystream over from a new 16-byte IV under the same key, whose
  // schedule is kept: as create() with that IV would start it.
  bool restart(base::ConstByteSpan iv);

 private:
  explicit AesStream(evp_cipher_ctx_st* ctx) : ctx_(ctx) {}
  evp_cipher_ctx_st* ctx_;
};

inline constexpr std::size_t kChaChaIetfNonceLen = 12;
inline constexpr std::size_t kChaChaDjbNonceLen = 8;
inline constexpr std::size_t kXChaChaNonceLen = 24;

// ChaCha20 with its 32-bit block counter in state word 12. The layouts
// differ in the nonce words: RFC 8439's 12 bytes in words 13 to 15; the
// original 8 bytes in words 14 and 15 with word 13 zero; XChaCha20's last 8
// bytes likewise, under the HChaCha20 subkey of the key and the first 16.
// The counter never wraps: a call that would reach block 2^32 is refused
// whole, so no keystream block is ever used twice.
class ChaCha20Stream {
 public:
  // A 32-byte key and the layout's nonce; none for other lengths or when
  // the library fails. `counter` is the first block's number.
  static std::optional<ChaCha20Stream> ietf(base::ConstByteSpan key, base::ConstByteSpan nonce,
                                            std::uint32_t counter = 0);
  static std::optional<ChaCha20Stream> djb(base::ConstByteSpan key, base::ConstByteSpan nonce,
                                           std::uint32_t counter = 0);
  static std::optional<ChaCha20Stream> xchacha(base::ConstByteSpan key, base::ConstByteSpan nonce,
                                               std::uint32_t counter = 0);

  ChaCha20Stream(ChaCha20Stream&& other) noexcept;
  ChaCha20Stream& operator=(ChaCha20Stream&& other) noexcept;
  ChaCha20Stream(const ChaCha20Stream&) = delete;
  ChaCha20Stream& operator=(const ChaCha20Stream&) = delete;
  ~ChaCha20Stream();

  // In place. False, with `data` untouched, when the keystream left is
  // shorter than `data` (or the library fails).
  bool apply(base::ByteSpan data);
  // The keystream over from block 0 under a new nonce of the layout and the
  // same key, as the layout's constructor would start it. False for
  // XChaCha20, whose subkey comes from the nonce: it is built anew.
  bool restart(base::ConstByteSpan nonce);

 private:
  ChaCha20Stream(evp_cipher_ctx_st* ctx, std::uint64_t remaining, std::uint8_t nonce_at)
      : ctx_(ctx), remaining_(remaining), nonce_at_(nonce_at) {}
  static std::optional<ChaCha20Stream> from_state(base::ConstByteSpan key, std::span<const std::uint8_t, 16> iv,
                                                  std::uint8_t nonce_at);

  evp_cipher_ctx_st* ctx_;
  std::uint64_t remaining_;  // keystream bytes before the counter would wrap
  std::uint8_t nonce_at_;    // the nonce's first byte in EVP's IV; 0: no restart
};

// RC4 keyed with the 16-byte MD5 digest of key ‖ iv.
Rc4 rc4_md5(base::ConstByteSpan key, base::ConstByteSpan iv);

}  // namespace vexa::crypto

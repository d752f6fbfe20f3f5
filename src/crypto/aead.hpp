// AEAD ciphers keyed once and given a new nonce per call: AES-128-GCM,
// AES-256-GCM and ChaCha20-Poly1305 (RFC 8439) through OpenSSL's EVP, and
// on x86-64 processors with the 512-bit instructions through code of our
// own: AES-GCM on VAES and carry-less multiplies (see gcm_vaes.hpp),
// ChaCha20's keystream on AVX-512 (see chacha_poly_wide.hpp); on those with
// AVX2 alone, ChaCha20-Poly1305 with the hash woven into the keystream
// (see chacha_poly_avx2.hpp).
//
// The key schedule is expanded when a context is made; each seal or open
// only sets the nonce, so a connection direction pays for its key once.
// Seal and open work in place over the caller's bytes: the framing layers
// seal straight into their output buffers and open straight into the
// reader's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/buffer.hpp"

struct evp_cipher_ctx_st;  // OpenSSL's EVP_CIPHER_CTX

namespace vexa::crypto {

namespace detail {
class VaesGcm;
class WideChachaPoly;
class Avx2ChachaPoly;
}  // namespace detail

enum class AeadAlgorithm : std::uint8_t {
  Aes128Gcm = 0,
  Aes256Gcm = 1,
  ChaCha20Poly1305 = 2,
};

inline constexpr std::size_t kAeadNonceLen = 12;
inline constexpr std::size_t kAeadTagLen = 16;

using AeadNonce = std::span<const std::uint8_t, kAeadNonceLen>;
using AeadTag = std::span<std::uint8_t, kAeadTagLen>;
using AeadConstTag = std::span<const std::uint8_t, kAeadTagLen>;

// 16 for AES-128-GCM, 32 for the other two.
std::size_t aead_key_len(AeadAlgorithm algorithm);

class AeadContext {
 public:
  // None when the key is not the algorithm's length or the library fails.
  static std::optional<AeadContext> create(AeadAlgorithm algorithm, base::ConstByteSpan key);

  AeadContext(AeadContext&& other) noexcept;
  AeadContext& operator=(AeadContext&& other) noexcept;
  AeadContext(const AeadContext&) = delete;
  AeadContext& operator=(const AeadContext&) = delete;
  ~AeadContext();

  AeadAlgorithm algorithm() const { return algorithm_; }

  // Encrypts `data` in place and writes its tag. False only when the
  // library fails; `data` is then unspecified.
  bool seal(AeadNonce nonce, base::ByteSpan data, AeadTag tag, base::ConstByteSpan aad = {});
  // `sealed` holds the plaintext followed by 16 bytes of room: afterwards it
  // is ciphertext and tag. False for fewer than 16 bytes.
  bool seal_in_place(AeadNonce nonce, base::ByteSpan sealed, base::ConstByteSpan aad = {});

  // Encrypts `in` into `out` (as long; apart from it) and writes its tag:
  // a copy and a seal in one pass over the bytes.
  bool seal_to(AeadNonce nonce, base::ConstByteSpan in, base::ByteSpan out, AeadTag tag, base::ConstByteSpan aad = {});
  // A seal in steps, for plaintext gathered from several places and sealed
  // straight into the output: seal_start, then seal_update for each piece
  // (`out` as long as `in`: the same bytes, or bytes apart from them), then
  // seal_finish writes the tag. False only when the library fails.
  bool seal_start(AeadNonce nonce, base::ConstByteSpan aad = {});
  bool seal_update(base::ConstByteSpan in, base::ByteSpan out);
  bool seal_finish(AeadTag tag);

  // Decrypts `data` in place when `tag` authenticates it. On false (a tag
  // mismatch) `data` may hold unauthenticated bytes: the caller drops it.
  bool open(AeadNonce nonce, base::ByteSpan data, AeadConstTag tag, base::ConstByteSpan aad = {});
  // `sealed` holds ciphertext followed by its tag; on true its first
  // size - 16 bytes are the plaintext. False for fewer than 16 bytes.
  bool open_in_place(AeadNonce nonce, base::ByteSpan sealed, base::ConstByteSpan aad = {});
  // `sealed` holds ciphertext followed by its tag; its plaintext goes into
  // `out` (size - 16 bytes, apart from it). On false `out` may hold
  // unauthenticated bytes: the caller drops them.
  bool open_to(AeadNonce nonce, base::ConstByteSpan sealed, base::ByteSpan out, base::ConstByteSpan aad = {});
  // The same into two places: the first out.size() bytes of plaintext into
  // `out`, the rest into `tail` (together size - 16 bytes), for a reader
  // whose room ends a few bytes short of a whole message.
  bool open_split(AeadNonce nonce, base::ConstByteSpan sealed, base::ByteSpan out, base::ByteSpan tail,
                  base::ConstByteSpan aad = {});

 private:
  friend std::optional<AeadContext> library_aead_context(AeadAlgorithm algorithm, base::ConstByteSpan key);
  AeadContext(AeadAlgorithm algorithm, evp_cipher_ctx_st* ctx, detail::VaesGcm* wide,
              detail::WideChachaPoly* chacha = nullptr, detail::Avx2ChachaPoly* woven = nullptr)
      : algorithm_(algorithm), ctx_(ctx), wide_(wide), chacha_(chacha), woven_(woven) {}
  bool run(AeadNonce nonce, base::ConstByteSpan in, base::ByteSpan out, std::uint8_t* tag, base::ConstByteSpan aad,
           int encrypt);
  void release() noexcept;

  AeadAlgorithm algorithm_;
  // One of the four: the library's context, or one of ours.
  evp_cipher_ctx_st* ctx_;
  detail::VaesGcm* wide_;
  detail::WideChachaPoly* chacha_;
  detail::Avx2ChachaPoly* woven_;
};

// A context on OpenSSL's EVP whatever the processor: the second opinion
// the tests hold our own AES-GCM and ChaCha20 against. Callers use AeadContext::create.
std::optional<AeadContext> library_aead_context(AeadAlgorithm algorithm, base::ConstByteSpan key);

}  // namespace vexa::crypto

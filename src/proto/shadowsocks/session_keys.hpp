// The keys of a Shadowsocks method: the master key of its password, the
// subkey each session direction derives from its salt, and the chunk
// cipher that subkey keys.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "base/buffer.hpp"
#include "crypto/aead.hpp"
#include "proto/shadowsocks/cipher_error.hpp"
#include "proto/shadowsocks/cipher_kind.hpp"

namespace vexa::proto::shadowsocks {

inline constexpr std::size_t kNonceLen = 12;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kMaxSaltLen = 32;

using Nonce = std::array<std::uint8_t, kNonceLen>;

// Adds one to the nonce read as a little-endian counter (byte 0 first);
// all 0xFF wraps to zero.
void increment_nonce(Nonce& nonce);

// The master key: EVP_BytesToKey of the password for the classic methods;
// for a 2022 method the password is the base64 of exactly the key's bytes
// (CR and LF ignored), anything else PskDecode. UnsupportedMethod for a
// name outside the AEAD table.
std::expected<base::Bytes, CipherError> master_key(std::string_view method, std::string_view password);

// One direction's subkey of the key's length: HKDF-SHA1 with info
// "ss-subkey" (the salt as HKDF salt) for the classic methods, BLAKE3
// derive-key "shadowsocks 2022 session subkey" over key || salt for the
// 2022 ones.
std::expected<base::Bytes, CipherError> derive_subkey(std::string_view method, base::ConstByteSpan key,
                                                      base::ConstByteSpan salt);

// BLAKE3 derive-key "shadowsocks 2022 session subkey" over key || salt,
// `out.size()` bytes.
void session_subkey_2022(base::ConstByteSpan key, base::ConstByteSpan salt, base::ByteSpan out);

// One direction's cipher and nonce: every seal and open uses the nonce and
// then increments it, so a chunk's length and payload take one each.
class ChunkCipher {
 public:
  // KeyLength when the key is not the kind's length; Aead when the library
  // refuses it.
  static std::expected<ChunkCipher, CipherError> create(AeadKind kind, base::ConstByteSpan key);

  // Seals `data` in place and writes its tag.
  bool seal(base::ByteSpan data, std::span<std::uint8_t, kTagLen> tag);
  // `sealed` is ciphertext and tag; on true its front is the plaintext.
  // The nonce moves on either way.
  bool open(base::ByteSpan sealed);
  // The same, the plaintext into `out` (the ciphertext's length), apart
  // from `sealed`; on false `out` may hold unauthenticated bytes.
  bool open_to(base::ConstByteSpan sealed, base::ByteSpan out);

  const Nonce& nonce() const { return nonce_; }

 private:
  explicit ChunkCipher(crypto::AeadContext ctx) : ctx_(std::move(ctx)) {}

  crypto::AeadContext ctx_;
  Nonce nonce_{};
};

// What every connection of one configured entry shares: the method and
// its master key (or the reason the password gives none, which each
// connection reports as it starts).
struct MethodKeys {
  std::string_view method = {};  // the method table's own text
  AeadKind kind = AeadKind::Aes128Gcm;
  std::expected<base::Bytes, CipherError> master = base::Bytes{};

  std::size_t key_len() const { return aead_key_len(kind); }
  bool is_2022() const { return is_2022_method(method); }
};

using MethodKeysPtr = std::shared_ptr<const MethodKeys>;

// UnsupportedMethod for a name outside the table; a password that gives no
// master key is kept as that failure.
std::expected<MethodKeysPtr, CipherError> method_keys(std::string_view method, std::string_view password);

// The cipher of one session direction: the subkey of the master key and the
// salt, the master key's own failure when it has none.
std::expected<ChunkCipher, CipherError> session_cipher(const MethodKeys& keys, base::ConstByteSpan salt);

}  // namespace vexa::proto::shadowsocks

/*
 * Turns a method name and a password into the cipher for one direction of a session. method_keys
 * does the password work once and keeps the result, key or error, in a shared constant object;
 * session_cipher combines that object with a salt, derives a subkey and hands it to a ChunkCipher.
 * The cipher's nonce starts at zero and is advanced by its seals and opens, so both ends must
 * handle the chunks in the same order.
 */
#include "proto/shadowsocks/session_keys.hpp"

#include <algorithm>

#include "base/base64.hpp"
#include "crypto/blake3.hpp"
#include "crypto/hkdf.hpp"
#include "proto/shadowsocks/evp_bytes_to_key.hpp"

namespace vexa::proto::shadowsocks {

namespace {

constexpr std::string_view kClassicInfo = "ss-subkey";
constexpr std::string_view kSubkeyContext = "shadowsocks 2022 session subkey";

crypto::AeadAlgorithm algorithm_of(AeadKind kind) {
  // AeadKind and the AEAD algorithms share their numbers.
  return static_cast<crypto::AeadAlgorithm>(kind);
}
// algorithm_of casts by number, so renumbering either enum has to stop the build here.
static_assert(static_cast<int>(crypto::AeadAlgorithm::Aes128Gcm) == static_cast<int>(AeadKind::Aes128Gcm));
static_assert(static_cast<int>(crypto::AeadAlgorithm::Aes256Gcm) == static_cast<int>(AeadKind::Aes256Gcm));
static_assert(static_cast<int>(crypto::AeadAlgorithm::ChaCha20Poly1305) ==
              static_cast<int>(AeadKind::ChaCha20Poly1305));

// Zeroes before clearing: after clear() the range would be empty and the fill would touch nothing.
void wipe(base::Bytes& key) {
  std::fill(key.begin(), key.end(), std::uint8_t{0});
  key.clear();
}

}  // namespace

void increment_nonce(Nonce& nonce) {
  for (std::uint8_t& b : nonce) {
    // A byte that did not wrap to zero has no carry to pass on: FF 00 becomes 00 01, while 01 00
    // stops at 02 00.
    if (++b != 0) return;
  }
}

std::expected<base::Bytes, CipherError> master_key(std::string_view method, std::string_view password) {
  const AeadKind kind = aead_kind_from_method(method);
  if (kind == AeadKind::Unsupported) return std::unexpected(CipherError::unsupported(method));
  const std::size_t len = aead_key_len(kind);
  if (!is_2022_method(method)) return evp_bytes_to_key(base::text_bytes(password), len);
  auto decoded = base::base64_decode_lenient(password, base::Base64Mode::Standard);
  // Unlike the classic branch, which accepts a password of any length, a 2022 key is never
  // stretched or cut to fit.
  if (!decoded || decoded->size() != len) return std::unexpected(CipherError{CipherFault::PskDecode});
  return std::move(*decoded);
}

void session_subkey_2022(base::ConstByteSpan key, base::ConstByteSpan salt, base::ByteSpan out) {
  std::array<std::uint8_t, 2 * kMaxSaltLen> material{};
  // Both lengths are capped so the copies fit the 64-byte buffer: at most 32 bytes of key, and
  // salt in what remains. A 16-byte key with an 8-byte salt hashes 24 bytes.
  const std::size_t n = std::min(key.size(), kMaxSaltLen);
  const std::size_t m = std::min(salt.size(), material.size() - n);
  std::copy_n(key.begin(), n, material.begin());
  std::copy_n(salt.begin(), m, material.begin() + static_cast<std::ptrdiff_t>(n));
  crypto::blake3_derive_key(base::text_bytes(kSubkeyContext), base::ConstByteSpan(material.data(), n + m), out);
  std::fill(material.begin(), material.end(), std::uint8_t{0});
}

std::expected<base::Bytes, CipherError> derive_subkey(std::string_view method, base::ConstByteSpan key,
                                                      base::ConstByteSpan salt) {
  const AeadKind kind = aead_kind_from_method(method);
  if (kind == AeadKind::Unsupported) return std::unexpected(CipherError::unsupported(method));
  base::Bytes out(aead_key_len(kind));
  if (is_2022_method(method)) {
    session_subkey_2022(key, salt, out);
    return out;
  }
  if (!crypto::hkdf(crypto::Digest::Sha1, salt, key, base::text_bytes(kClassicInfo), out))
    return std::unexpected(CipherError{CipherFault::Aead});
  return out;
}

std::expected<ChunkCipher, CipherError> ChunkCipher::create(AeadKind kind, base::ConstByteSpan key) {
  if (kind == AeadKind::Unsupported) return std::unexpected(CipherError{CipherFault::Aead});
  const std::size_t want = aead_key_len(kind);
  // Checked before the library sees the key, so the error can carry both the expected and the
  // actual length.
  if (key.size() != want) return std::unexpected(CipherError::key_length(want, key.size()));
  auto ctx = crypto::AeadContext::create(algorithm_of(kind), key);
  if (!ctx) return std::unexpected(CipherError{CipherFault::Aead});
  return ChunkCipher(std::move(*ctx));
}

bool ChunkCipher::seal(base::ByteSpan data, std::span<std::uint8_t, kTagLen> tag) {
  const bool ok = ctx_.seal(nonce_, data, tag);
  // Advanced even when the seal failed, so the next call does not use the same nonce.
  increment_nonce(nonce_);
  return ok;
}

bool ChunkCipher::open(base::ByteSpan sealed) {
  const bool ok = ctx_.open_in_place(nonce_, sealed);
  increment_nonce(nonce_);
  return ok;
}

bool ChunkCipher::open_to(base::ConstByteSpan sealed, base::ByteSpan out) {
  const bool ok = ctx_.open_to(nonce_, sealed, out);
  increment_nonce(nonce_);
  return ok;
}

std::expected<MethodKeysPtr, CipherError> method_keys(std::string_view method, std::string_view password) {
  const AeadKind kind = aead_kind_from_method(method);
  if (kind == AeadKind::Unsupported) return std::unexpected(CipherError::unsupported(method));
  // `method` is a view, so it takes the text from aead_method_name and not the caller's argument,
  // which may die before the shared object does.
  return std::make_shared<const MethodKeys>(
      MethodKeys{.method = aead_method_name(method), .kind = kind, .master = master_key(method, password)});
}

std::expected<ChunkCipher, CipherError> session_cipher(const MethodKeys& keys, base::ConstByteSpan salt) {
  if (!keys.master) return std::unexpected(keys.master.error());
  auto subkey = derive_subkey(keys.method, *keys.master, salt);
  if (!subkey) return std::unexpected(std::move(subkey.error()));
  auto cipher = ChunkCipher::create(keys.kind, *subkey);
  // Runs whether or not create succeeded; the cipher must not refer to these bytes afterwards.
  wipe(*subkey);
  return cipher;
}

}  // namespace vexa::proto::shadowsocks

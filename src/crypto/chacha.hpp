// ChaCha (RFC 8439 layout: 32-bit block counter, 12-byte nonce) with any
// even round count, and its Poly1305 AEAD, so reduced-round variants such
// as ChaCha8-Poly1305 share one construction with the standard one. Poly1305
// is OpenSSL's; the words of key, nonce and state are little-endian,
// converted byte by byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <array>
#include <span>

#include "base/buffer.hpp"
#include "crypto/aead.hpp"

namespace vexa::crypto {

inline constexpr std::size_t kChaChaKeyLen = 32;
inline constexpr std::size_t kXNonceLen = 24;

using ChaChaKey = std::span<const std::uint8_t, kChaChaKeyLen>;
using XNonce = std::span<const std::uint8_t, kXNonceLen>;

// XORs `data` with the keystream of an even number of rounds (8, 12, 20) from
// block `counter` on. The counter wraps after 2^32 blocks, as the layout
// defines; callers stay far below.
void chacha_xor(unsigned rounds, ChaChaKey key, AeadNonce nonce, std::uint32_t counter, base::ByteSpan data);

// The RFC 8439 AEAD with ChaCha of `rounds` rounds: block 0 keys Poly1305,
// the data is encrypted from block 1. In place, as AeadContext does. False
// for a tag mismatch (open) or a library failure.
bool chacha_poly1305_seal(unsigned rounds, ChaChaKey key, AeadNonce nonce, base::ByteSpan data, AeadTag tag,
                          base::ConstByteSpan aad = {});
bool chacha_poly1305_open(unsigned rounds, ChaChaKey key, AeadNonce nonce, base::ByteSpan data, AeadConstTag tag,
                          base::ConstByteSpan aad = {});

// The extended-nonce form of the above: the key is HChaCha20 (20 rounds,
// whatever `rounds` is) of the key and the first 16 nonce bytes, the nonce
// four zero bytes and the last 8. With 20 rounds this is XChaCha20-Poly1305;
// the functions of crypto/sodium.hpp are the faster path for that one.
bool xchacha_poly1305_seal(unsigned rounds, ChaChaKey key, XNonce nonce, base::ByteSpan data, AeadTag tag,
                           base::ConstByteSpan aad = {});
bool xchacha_poly1305_open(unsigned rounds, ChaChaKey key, XNonce nonce, base::ByteSpan data, AeadConstTag tag,
                           base::ConstByteSpan aad = {});

namespace detail {

// The subkey and 12-byte nonce the extended-nonce form hands to the
// 12-byte-nonce AEAD; the subkey is wiped when this goes.
struct XChaChaKeys {
  std::array<std::uint8_t, kChaChaKeyLen> key;
  std::array<std::uint8_t, kAeadNonceLen> nonce{};
  XChaChaKeys() = default;
  XChaChaKeys(const XChaChaKeys&) = delete;
  XChaChaKeys& operator=(const XChaChaKeys&) = delete;
  ~XChaChaKeys();
};

void xchacha_keys(ChaChaKey key, XNonce nonce, XChaChaKeys& keys);

// The first twelve input words of every block under `key`: the constant
// "expand 32-byte k", then the key's eight words, little-endian. The
// counter and nonce words are the caller's.
void chacha_key_words(ChaChaKey key, std::span<std::uint32_t, 12> words);

}  // namespace detail

}  // namespace vexa::crypto

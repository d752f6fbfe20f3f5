// What a Snell version selects, and the cipher of one stream direction:
// Argon2id of the pre-shared key under that direction's salt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "base/buffer.hpp"
#include "proto/shadowsocks/cipher_kind.hpp"
#include "proto/shadowsocks/session_keys.hpp"

namespace vexa::proto::snell {

// Every version's salt, also beside ChaCha20-Poly1305's 32-byte key.
inline constexpr std::size_t kSaltLen = 16;

struct VersionTraits {
  shadowsocks::AeadKind kind = shadowsocks::AeadKind::Aes128Gcm;
  std::uint8_t connect_command = 0x01;
  bool udp = false;
};

// Versions 1 to 3; none for any other.
std::optional<VersionTraits> version_traits(std::uint8_t version);

// The cipher for `salt` (kSaltLen bytes, else KeyLength): the 32-byte
// Argon2id tag keys ChaCha20-Poly1305 for version 1, its first 16 bytes
// AES-128-GCM for the others. UnsupportedMethod for an unknown version.
std::expected<shadowsocks::ChunkCipher, shadowsocks::CipherError> session_cipher(base::ConstByteSpan psk,
                                                                                 std::uint8_t version,
                                                                                 base::ConstByteSpan salt);

}  // namespace vexa::proto::snell

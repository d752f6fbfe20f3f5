/*
 * Maps a Snell version to its cipher, connect command and UDP support, and derives the cipher for
 * one salt. session_cipher looks the version up, checks the salt's length, runs Argon2id and cuts
 * the tag to the key length the cipher kind needs.
 */
#include "proto/snell/kdf.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "crypto/argon2.hpp"
#include "crypto/wipe.hpp"

namespace vexa::proto::snell {

namespace {

using shadowsocks::AeadKind;
using shadowsocks::CipherError;

// Indexed by version - 1.
constexpr std::array<VersionTraits, 3> kVersions{{
    {.kind = AeadKind::ChaCha20Poly1305, .connect_command = 0x01, .udp = false},
    {.kind = AeadKind::Aes128Gcm, .connect_command = 0x05, .udp = false},
    {.kind = AeadKind::Aes128Gcm, .connect_command = 0x01, .udp = true},
}};

// Part of the key derivation: the peer must use the same cost, or the two ends get different keys.
constexpr crypto::Argon2Cost kCost{.passes = 3, .memory_kib = 8};

}  // namespace

std::optional<VersionTraits> version_traits(std::uint8_t version) {
  // Ruling out 0 first keeps version - 1 from wrapping.
  if (version < 1 || version > kVersions.size()) return std::nullopt;
  return kVersions[version - 1];
}

std::expected<shadowsocks::ChunkCipher, CipherError> session_cipher(base::ConstByteSpan psk, std::uint8_t version,
                                                                    base::ConstByteSpan salt) {
  const auto traits = version_traits(version);
  if (!traits) return std::unexpected(CipherError::unsupported("snell v" + std::to_string(version)));
  if (salt.size() != kSaltLen) return std::unexpected(CipherError::key_length(kSaltLen, salt.size()));
  std::array<std::uint8_t, 32> tag{};
  if (!crypto::argon2id(psk, salt, kCost, tag)) {
    // Only a libsodium that cannot start (or memory running out) fails with
    // these fixed parameters.
    std::fputs("snellKDF Argon2id 派生不应失败（参数与缓冲均合法）\n", stderr);
    // Going on would key the cipher with a tag that was not derived.
    std::abort();
  }
  auto cipher = shadowsocks::ChunkCipher::create(
      traits->kind, base::ConstByteSpan(tag).first(shadowsocks::aead_key_len(traits->kind)));
  // Wiped only after create has read its view of the tag.
  crypto::secure_wipe(tag);
  return cipher;
}

}  // namespace vexa::proto::snell

// Builds QUIC client Initial packets the way a client does, so that crafted
// CRYPTO frames can be fed to the sniffer (tests and the fuzz target).
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>

#include "base/buffer.hpp"
#include "sniffer/quic_initial.hpp"

namespace vexa::sniffer::test {

using base::Bytes;

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes be16(std::size_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }
inline Bytes crypto_frame(std::uint64_t offset, const Bytes& data) {
  // Four-byte varints for offset and length (0x80 prefix).
  auto v4 = [](std::uint64_t v) {
    return Bytes{static_cast<std::uint8_t>(0x80 | (v >> 24)), static_cast<std::uint8_t>(v >> 16),
                 static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  };
  return concat({{0x06}, v4(offset), v4(data.size()), data});
}

// A protected client Initial (RFC 9001 section 5) of `version` carrying
// `plaintext` as its frames, with a 4-byte packet number and a 2-byte
// Length field.
inline Bytes seal_initial(const Bytes& dcid, Bytes plaintext, std::uint32_t pn = 0,
                          std::uint32_t version = kQuicVersion1, const Bytes& scid = {}) {
  // The header-protection sample needs 4 bytes of payload past the packet
  // number; clients pad short payloads with PADDING frames.
  if (plaintext.size() < 4) plaintext.resize(4, 0);
  const auto keys = derive_quic_initial_keys(version, dcid);
  if (!keys) throw std::runtime_error("no keys");
  const std::size_t length = 4 + plaintext.size() + 16;
  const Bytes pn_bytes = {static_cast<std::uint8_t>(pn >> 24), static_cast<std::uint8_t>(pn >> 16),
                          static_cast<std::uint8_t>(pn >> 8), static_cast<std::uint8_t>(pn)};
  Bytes packet = concat({{0xc3},
                         {static_cast<std::uint8_t>(version >> 24), static_cast<std::uint8_t>(version >> 16),
                          static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version)},
                         {static_cast<std::uint8_t>(dcid.size())},
                         dcid,
                         {static_cast<std::uint8_t>(scid.size())},
                         scid,
                         {0x00},  // token length
                         be16(0x4000 | length),
                         pn_bytes});
  const std::size_t pn_at = packet.size() - 4;
  std::array<std::uint8_t, 12> nonce = keys->iv;
  for (int i = 0; i < 4; ++i) nonce[8 + i] ^= pn_bytes[i];

  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes sealed(plaintext.size() + 16);
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, keys->key.data(), nonce.data());
  EVP_EncryptUpdate(ctx, nullptr, &len, packet.data(), static_cast<int>(packet.size()));
  EVP_EncryptUpdate(ctx, sealed.data(), &len, plaintext.data(), static_cast<int>(plaintext.size()));
  EVP_EncryptFinal_ex(ctx, sealed.data() + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + plaintext.size());
  packet.insert(packet.end(), sealed.begin(), sealed.end());

  std::array<std::uint8_t, 32> mask{};
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, keys->hp.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, mask.data(), &len, packet.data() + pn_at + 4, 16);
  EVP_CIPHER_CTX_free(ctx);
  packet[0] ^= mask[0] & 0x0f;
  for (int i = 0; i < 4; ++i) packet[pn_at + i] ^= mask[1 + i];
  return packet;
}

}  // namespace vexa::sniffer::test

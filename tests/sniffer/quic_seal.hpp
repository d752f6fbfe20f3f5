// Builds QUIC client Initial packets the way a client does, so that crafted
// CRYPTO frames can be fed to the sniffer (tests and the fuzz target).
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>

#include "base/buffer.hpp"
#include "sniffer/quic_initial.hpp"
#include "tls/keys/provider.hpp"
#include "tls/quic/keys.hpp"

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
  const auto quic_version =
      version == kQuicDraft29 ? tls::quic::QuicVersion::Draft29 : tls::quic::QuicVersion::Version1;
  auto keys =
      tls::quic::initial_keys_of(quic_version, tls::keys::tls13_aes_128_gcm_sha256(), dcid, tls::quic::Side::Client);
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
  const Bytes header = packet;
  packet.insert(packet.end(), plaintext.begin(), plaintext.end());
  const auto tag = keys->packet->encrypt_in_place(pn, header, base::ByteSpan(packet).subspan(header.size()));
  if (!tag) throw std::runtime_error("seal failed");
  packet.insert(packet.end(), tag->begin(), tag->end());
  const Bytes sample(packet.begin() + static_cast<std::ptrdiff_t>(pn_at + 4),
                     packet.begin() + static_cast<std::ptrdiff_t>(pn_at + 20));
  if (!keys->header->encrypt_in_place(sample, packet[0], base::ByteSpan(packet).subspan(pn_at, 4)))
    throw std::runtime_error("header protection failed");
  return packet;
}

}  // namespace vexa::sniffer::test

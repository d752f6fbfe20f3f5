// A server's reading of a client's first Initial, for the tests that open
// captured or live packets with the QUIC keys: unmask, open, and gather the
// CRYPTO stream.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/wire.hpp"
#include "tls/keys/provider.hpp"
#include "tls/quic/keys.hpp"

namespace vexa::tls::quic::testing {

using Bytes = std::vector<std::uint8_t>;

inline std::uint64_t packet_number_of(const Bytes& bytes) {
  std::uint64_t v = 0;
  for (const std::uint8_t b : bytes) v = (v << 8) | b;
  return v;
}

// The receiver's way back: unmask (the packet number starts at `pn_at`),
// then open. The frames, or nothing when the packet does not open.
inline std::optional<Bytes> unprotect(DirectionalKeys& keys, Bytes packet, std::size_t pn_at) {
  const Bytes sample(packet.begin() + static_cast<std::ptrdiff_t>(pn_at + 4),
                     packet.begin() + static_cast<std::ptrdiff_t>(pn_at + 20));
  // All four candidate bytes go in: only the first byte's count is masked.
  if (!keys.header->decrypt_in_place(sample, packet[0], base::ByteSpan(packet).subspan(pn_at, 4))) return std::nullopt;
  const std::size_t pn_len = (packet[0] & 0x03) + 1;
  const std::size_t header_len = pn_at + pn_len;
  const std::uint64_t pn = packet_number_of(Bytes(packet.begin() + static_cast<std::ptrdiff_t>(pn_at),
                                                  packet.begin() + static_cast<std::ptrdiff_t>(header_len)));
  const Bytes header(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(header_len));
  auto plain = keys.packet->decrypt_in_place(pn, header, base::ByteSpan(packet).subspan(header_len));
  if (!plain) return std::nullopt;
  return Bytes(plain->begin(), plain->end());
}

// A QUIC variable-length integer at `at`, which moves past it.
inline std::uint64_t varint(const Bytes& b, std::size_t& at) {
  const std::size_t len = std::size_t{1} << (b.at(at) >> 6);
  std::uint64_t v = b[at] & 0x3F;
  for (std::size_t i = 1; i < len; ++i) v = (v << 8) | b.at(at + i);
  at += len;
  return v;
}

// The extension types of the ClientHello in a CRYPTO stream that starts at
// offset 0.
inline std::vector<std::uint16_t> client_hello_extensions(const Bytes& hello) {
  std::vector<std::uint16_t> types;
  std::size_t at = 4 + 2 + 32;
  at += 1 + hello.at(at);
  at += 2 + base::wire::load_be16(base::ConstByteSpan(hello).subspan(at));
  at += 1 + hello.at(at);
  const std::size_t end = at + 2 + base::wire::load_be16(base::ConstByteSpan(hello).subspan(at));
  for (at += 2; at + 4 <= end;) {
    types.push_back(base::wire::load_be16(base::ConstByteSpan(hello).subspan(at)));
    at += 4 + base::wire::load_be16(base::ConstByteSpan(hello).subspan(at + 2));
  }
  return types;
}

// The CRYPTO stream (from offset 0) of a client's first Initial in
// `datagram`, opened with a server's Initial keys of `version`; none when
// it does not open or holds frames other than PADDING, PING and CRYPTO.
inline std::optional<Bytes> open_client_initial(const Bytes& datagram, QuicVersion version) {
  if (datagram.size() < 7) return std::nullopt;
  const Bytes dcid(datagram.begin() + 6, datagram.begin() + 6 + datagram[5]);
  std::size_t at = 6 + dcid.size();
  at += 1 + datagram.at(at);                             // source connection id
  at += static_cast<std::size_t>(varint(datagram, at));  // token
  const auto length = static_cast<std::size_t>(varint(datagram, at));
  if (at + length > datagram.size()) return std::nullopt;
  auto server = initial_keys(version, keys::tls13_aes_128_gcm_sha256(), dcid, Side::Server);
  if (!server) return std::nullopt;
  const auto frames = unprotect(
      server->remote, Bytes(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(at + length)), at);
  if (!frames) return std::nullopt;
  Bytes crypto;
  for (std::size_t f = 0; f < frames->size();) {
    const std::uint64_t type = varint(*frames, f);
    if (type == 0x00 || type == 0x01) continue;  // PADDING, PING
    if (type != 0x06) return std::nullopt;
    const auto offset = static_cast<std::size_t>(varint(*frames, f));
    const auto len = static_cast<std::size_t>(varint(*frames, f));
    if (f + len > frames->size()) return std::nullopt;
    if (crypto.size() < offset + len) crypto.resize(offset + len);
    std::copy(frames->begin() + static_cast<std::ptrdiff_t>(f), frames->begin() + static_cast<std::ptrdiff_t>(f + len),
              crypto.begin() + static_cast<std::ptrdiff_t>(offset));
    f += len;
  }
  return crypto;
}

}  // namespace vexa::tls::quic::testing

// smux (version 1) frames: an 8-byte header of version, command, a
// little-endian 16-bit payload length and a little-endian 32-bit stream id,
// then the payload. Only PSH carries one: a receiver reads none for the other
// commands whatever their length field says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "base/buffer.hpp"

namespace vexa::proto::smux {

inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kHeaderLen = 8;
// Largest PSH payload this side sends; any 16-bit length is accepted.
inline constexpr std::size_t kMaxSendPayload = 32768;

enum class Cmd : std::uint8_t { Syn = 0, Fin = 1, Psh = 2, Nop = 3 };

struct Header {
  Cmd cmd = Cmd::Nop;
  std::uint16_t length = 0;
  std::uint32_t stream_id = 0;
  friend bool operator==(const Header&, const Header&) = default;
};

// Why a header is not spoken here: the session ends on either.
enum class HeaderError : std::uint8_t { BadVersion, BadCommand };

// `out` holds at least kHeaderLen bytes.
void encode_header(base::ByteSpan out, const Header& header);
// The first kHeaderLen bytes of `in`, which holds at least that many.
std::expected<Header, HeaderError> decode_header(base::ConstByteSpan in);
// Payload bytes that follow a header on the wire.
inline std::size_t payload_len(const Header& h) { return h.cmd == Cmd::Psh ? h.length : 0; }

}  // namespace vexa::proto::smux

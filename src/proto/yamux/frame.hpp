// yamux frames: a 12-byte big-endian header of version (0), type, flags,
// stream id and length. Only Data frames carry `length` bytes after the
// header; for the other types the length is a window credit, a ping value
// or an error code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>

#include "base/buffer.hpp"

namespace vexa::proto::yamux {

inline constexpr std::uint8_t kVersion = 0;
inline constexpr std::size_t kHeaderLen = 12;
// Largest Data payload this side sends: a 64 KiB frame, header included.
inline constexpr std::size_t kMaxSendPayload = 65536 - kHeaderLen;
// The receive window every stream starts with.
inline constexpr std::uint32_t kInitialWindow = 262144;
// GoAway codes.
inline constexpr std::uint32_t kGoAwayNormal = 0;
inline constexpr std::uint32_t kGoAwayProtocolError = 1;

enum class Type : std::uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };

namespace flag {
inline constexpr std::uint16_t kSyn = 0x0001;
inline constexpr std::uint16_t kAck = 0x0002;
inline constexpr std::uint16_t kFin = 0x0004;
inline constexpr std::uint16_t kRst = 0x0008;
}  // namespace flag

struct Header {
  Type type = Type::Data;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;
  bool has(std::uint16_t f) const { return (flags & f) != 0; }
  friend bool operator==(const Header&, const Header&) = default;
};

enum class HeaderError : std::uint8_t { BadVersion, BadType };

using HeaderBytes = std::array<std::uint8_t, kHeaderLen>;

HeaderBytes encode_header(const Header& header);
// The first kHeaderLen bytes of `in`, which holds at least that many.
std::expected<Header, HeaderError> decode_header(base::ConstByteSpan in);

}  // namespace vexa::proto::yamux

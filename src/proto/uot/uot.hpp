// UDP-over-TCP: datagrams carried over one stream, each as a compact
// address (type 00 IPv4, 01 IPv6, 02 name; then the address and a
// big-endian port), a big-endian 16-bit length and the payload. Version 2
// opens the stream with a request (a connect flag and a SOCKS5 address);
// version 1 has none. The server learns which by the stream's destination,
// one of the two marker names below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/buffer.hpp"
#include "base/error.hpp"

namespace vexa::proto::uot {

inline constexpr std::string_view kMarkerV1 = "sp.udp-over-tcp.arpa";
inline constexpr std::string_view kMarkerV2 = "sp.v2.udp-over-tcp.arpa";
inline constexpr std::size_t kMaxPayload = 65535;
// The longest compact address: type, name length, 255 bytes, port.
inline constexpr std::uint8_t kCompactName = 0x02;
inline constexpr std::size_t kMaxCompactLen = 1 + 1 + 255 + 2;

enum class Version : std::uint8_t { V1 = 1, V2 = 2 };

// A configured version: 1 is version 1, any other value version 2.
Version version_of(std::uint8_t configured);
std::string_view marker(Version version);

// The compact form of a SOCKS5 address; "uot write: bad compact addr" for
// another ATYP or too few bytes.
base::Result<base::Bytes> compact_addr(base::ConstByteSpan socks);
// compact address (may be empty) || length || payload; "uot write:
// payload too large" above 65535 bytes.
base::Result<base::Bytes> encode_packet(base::ConstByteSpan compact, base::ConstByteSpan payload);
// The version 2 request: the connect flag, then the SOCKS5 address.
base::Bytes encode_request(bool connect, base::ConstByteSpan socks);

// Reading, step by step as a stream reader takes it: after the type byte,
// how many bytes to read before the address is whole (for a name: its
// length byte only, then name_rest_len of it). "uot: unknown compact atyp"
// for another type.
base::Result<std::size_t> compact_rest_len(std::uint8_t type);
inline std::size_t name_rest_len(std::uint8_t name_len) { return std::size_t{name_len} + 2; }
// The SOCKS5 form of a compact address given whole.
base::Bytes socks_of_compact(base::ConstByteSpan compact);

// One packet at the front of `in`: its source in SOCKS5 form, its payload
// and the bytes it took; none while more bytes are needed.
struct DecodedPacket {
  base::Bytes socks = {};
  base::ConstByteSpan payload = {};
  std::size_t used = 0;
};
base::Result<std::optional<DecodedPacket>> decode_packet(base::ConstByteSpan in);

}  // namespace vexa::proto::uot

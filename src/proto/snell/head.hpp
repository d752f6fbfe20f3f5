// The plaintext heads of Snell's stream: the request that opens a proxied
// TCP stream or a UDP conversation, the server's reply in front of its
// answer, and the UDP frames both ways.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "base/socks_addr.hpp"

namespace vexa::proto::snell {

// 01, the version's connect command, no client id, the host behind its
// length byte, the port. A host over 255 bytes is "fqdn too long": its
// length would not fit the byte. An unknown version is refused.
base::Result<base::Bytes> request_header(std::uint8_t version, std::string_view host, std::uint16_t port);

// 01 06 00: a UDP conversation, no client id.
base::Bytes udp_request_header();

// The longest reply: 02, the code, the length byte and 255 bytes of text.
inline constexpr std::size_t kMaxReplyLen = 3 + 255;

// `head` holds the reply's first bytes read so far: how many more it takes
// (0 once the tunnel is established, the reply's one byte 00), or the
// server's refusal: "server reported code: {code}, message: {text}" for 02
// (the text as UTF-8, invalid bytes replaced), "command not support" for
// any other first byte.
base::Result<std::size_t> reply_needs(base::ConstByteSpan head);

// The parse failures of a UDP response, numbered as listed.
enum class SnellUdpError : std::uint8_t {
  InsufficientLength = 0,
  IpVersionInvalid = 1,
  RemoteAddressInvalid = 2,
};
// "insufficient UDP length", "ip version invalid", "remote address invalid".
std::string_view udp_error_text(SnellUdpError e);
// The variant's name.
std::string_view udp_error_name(SnellUdpError e);
// "snell udp conn: <text>".
base::BaseError udp_conn_error(SnellUdpError e);

// The part of a UDP request frame in front of the payload: 01, the host (a
// name behind its length byte; 00 04 and an IPv4 address; 00 06 and an
// IPv6 one), the port. `dest` in SOCKS5 form (SocksAddr::to_bytes).
base::Bytes udp_frame_head(base::ConstByteSpan dest);

// A datagram's most bytes in one frame behind `head_len` bytes of frame
// head: a frame is one chunk (at most 16383 bytes), since the server takes
// each chunk as one frame. Longer datagrams go as several frames.
inline constexpr std::size_t udp_piece_len(std::size_t head_len) { return 0x3FFF - head_len; }

struct UdpResponse {
  base::SocksAddr source;
  std::size_t payload_offset = 0;  // the payload runs to the chunk's end
};
// One chunk of the server's: 4 and an IPv4 address or 6 and an IPv6 one,
// the port, the payload.
std::expected<UdpResponse, SnellUdpError> parse_udp_response(base::ConstByteSpan chunk);

}  // namespace vexa::proto::snell

// The SOCKS pieces every SOCKS speaker shares (the inbound SOCKS4/4a/5
// server, the SOCKS5 outbound, the protocols that carry SOCKS-form
// addresses): the SOCKS5 address bytes (RFC 1928 section 5) built from text,
// a host and port or a socket address; the UDP request header (section 7)
// both ways; the two SOCKS error values. All pure functions over bytes; the
// port is always big-endian, whatever the host's byte order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "base/ip.hpp"

namespace vexa::proto {

using base::BaseError;
using base::Bytes;
using base::ConstByteSpan;
using base::Result;

namespace socks5 {

inline constexpr std::uint8_t kAtypIpv4 = 1;
inline constexpr std::uint8_t kAtypDomain = 3;
inline constexpr std::uint8_t kAtypIpv6 = 4;
// ATYP, length byte, 255 name bytes, port.
inline constexpr std::size_t kMaxAddrLen = 259;

inline constexpr std::uint8_t kReplyNotAllowed = 2;
inline constexpr std::uint8_t kReplyCommandNotSupported = 7;
inline constexpr std::uint8_t kReplyAddressNotSupported = 8;

// "host:port" or "[v6]:port" to address bytes; none when the text does not
// split, the port is no decimal up to 65535 or a name exceeds 255 bytes.
std::optional<Bytes> parse_addr(std::string_view text);
// The host as it stands (no brackets removed): IP literals as addresses,
// anything else as a name of at most 255 bytes.
std::optional<Bytes> addr_from_host_port(std::string_view host, std::uint16_t port);
// IPv4 and IPv4-mapped IPv6 as ATYP 1, other IPv6 as ATYP 4.
Bytes parse_addr_to_socks_addr(const base::SocketAddr& addr);

// Length of the address at the front of `bytes` as its ATYP (and length
// byte) declare it; none for an unknown ATYP or no bytes. The bytes may be
// shorter than the answer.
std::optional<std::size_t> declared_addr_len(ConstByteSpan bytes);

// RSV RSV FRAG ADDR DATA: the address bytes and a view of the data.
Result<std::pair<Bytes, ConstByteSpan>> decode_udp_packet(ConstByteSpan datagram);
Result<Bytes> encode_udp_packet(ConstByteSpan addr, ConstByteSpan payload);

BaseError auth_failed();
BaseError socks_error(std::uint8_t reply_code);

}  // namespace socks5
}  // namespace vexa::proto

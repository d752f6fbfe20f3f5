// IPv4/IPv6 packets as the system stack reads and rewrites them: the fixed
// header, the TCP ports behind it, and the checksums it recomputes after a
// rewrite.
//
// Every multi-byte field is in network byte order and read byte by byte
// (the daemon also runs big-endian), nothing allocates, and each function
// looks at no byte beyond the span it is given.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "base/buffer.hpp"
#include "base/ip.hpp"

namespace vexa::proto::ip {

using base::ByteSpan;
using base::ConstByteSpan;

inline constexpr std::uint8_t kProtoIcmp = 1;
inline constexpr std::uint8_t kProtoTcp = 6;
inline constexpr std::uint8_t kProtoUdp = 17;
inline constexpr std::uint8_t kProtoIpv6Fragment = 44;
inline constexpr std::uint8_t kProtoIcmpv6 = 58;

inline constexpr std::size_t kIpv4HeaderLen = 20;
inline constexpr std::size_t kIpv6HeaderLen = 40;
inline constexpr std::size_t kTcpHeaderLen = 20;
inline constexpr std::size_t kUdpHeaderLen = 8;
inline constexpr std::size_t kIcmpHeaderLen = 8;
// What the system stack writes towards the device: TTL and hop limit.
inline constexpr std::uint8_t kReplyTtl = 64;

// Byte offsets [start, end) within the packet.
using ByteRange = std::pair<std::uint32_t, std::uint32_t>;

struct TcpPorts {
  std::uint32_t header_len = 0;  // data offset * 4
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;

  friend bool operator==(const TcpPorts&, const TcpPorts&) = default;
};

// Where the fields of a packet that passed the checks lie. One record for
// both families; the TCP record only for an unfragmented TCP packet (for
// IPv6, one whose fixed header's next header is TCP: extension headers are
// not walked).
struct ParsedPacket {
  std::uint8_t version = 0;   // 4 or 6
  std::uint8_t protocol = 0;  // IPv4 protocol byte, IPv6 next header
  bool is_fragment = false;   // IPv4 MF or offset; IPv6 next header 44
  std::uint32_t header_len = 0;
  std::uint32_t total_len = 0;
  base::IpAddr src;
  base::IpAddr dst;
  ByteRange src_range{};
  ByteRange dst_range{};
  std::optional<ByteRange> header_checksum_range;  // IPv4 only
  std::optional<TcpPorts> tcp;

  bool is_ipv6() const { return version == 6; }
};

enum class PacketParseErrorKind : std::uint8_t {
  UnsupportedVersion,         // a = version nibble
  Ipv4HeaderLengthTooSmall,   // a = IHL, b = packet length
  Ipv4HeaderTruncated,        // a = IHL, b = IHL * 4, c = packet length
  Ipv4TotalLengthMismatch,    // a = packet length, b = total-length field
  Ipv6Truncated,              // a = packet length
  Ipv6PayloadLengthMismatch,  // a = packet length, b = payload-length field
  TcpHeaderTruncated,         // a = bytes after the IP header
  TcpDataOffsetInvalid,       // a = bytes after the IP header, b = data offset
};

// A refusal with the numbers that explain it (see the kinds for which of
// a, b, c each carries; unused ones stay 0).
struct PacketParseError {
  PacketParseErrorKind kind = PacketParseErrorKind::UnsupportedVersion;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::uint32_t c = 0;

  // "Ipv4TotalLengthMismatch { packet_len: 44, total_len: 40 }"
  std::string to_string() const;
  friend bool operator==(const PacketParseError&, const PacketParseError&) = default;
};

// Checks one packet's IP header (and TCP header) lengths and says where
// its fields are. Trailing bytes beyond the IP length are refused, not
// trimmed. Header checksums are not verified. Callers drop packets under
// 20 bytes before calling; shorter ones are refused, never read past.
std::expected<ParsedPacket, PacketParseError> parse_ip_packet(ConstByteSpan packet);

// Ones'-complement checksums, each leaving its own checksum field out of
// the sum, so that a rewritten packet's checksum is recomputed without
// clearing the old one first. The result is stored high byte first.
// Addresses are raw bytes: 4 for IPv4, 16 for IPv6.

// Over the first `header_len` bytes (at least 12), bytes 10..12 left out.
std::uint16_t ipv4_header_checksum(ConstByteSpan header, std::size_t header_len);
// Segment from its first header byte to the end (at least 18 bytes),
// pseudo-header with protocol 6 and the segment length mod 65536.
std::uint16_t tcp_checksum(ConstByteSpan segment, ConstByteSpan src, ConstByteSpan dst);
// Header and payload (at least 8 bytes), protocol 17; a computed 0 is
// returned as 0xFFFF (0 in the field means no checksum).
std::uint16_t udp_checksum(ConstByteSpan datagram, ConstByteSpan src, ConstByteSpan dst);
// ICMP message (at least 4 bytes), no pseudo-header.
std::uint16_t icmpv4_checksum(ConstByteSpan message);
// ICMPv6 message (at least 4 bytes) with its IPv6 pseudo-header.
std::uint16_t icmpv6_checksum(ConstByteSpan message, ConstByteSpan src, ConstByteSpan dst);

// The plain ones'-complement sum (folded, not complemented) of `bytes` as
// big-endian words, an odd last byte padded with zero, added to `initial`.
std::uint16_t ones_complement_sum(ConstByteSpan bytes, std::uint32_t initial = 0);

// A unicast destination worth handling: false for unspecified, limited
// broadcast, loopback, multicast and link-local addresses (IPv4-mapped
// IPv6 judged by its IPv4 part).
bool is_forwardable_address(const base::IpAddr& address);

// The raw bytes of an address as the checksum functions take them.
ConstByteSpan address_bytes(const base::IpAddr& address);

// Rewrites an unfragmented TCP packet's addresses and ports in place and
// recomputes the TCP checksum (and for IPv4 the header checksum) in full.
// The new addresses must be of the packet's family (checked: false, and
// nothing written, otherwise) and `parsed` must describe `packet`.
bool rewrite_tcp(ByteSpan packet, const ParsedPacket& parsed, const base::SocketAddr& new_src,
                 const base::SocketAddr& new_dst);

// The IPv4 (20 bytes) or IPv6 header of a packet the stack makes for the
// device into the front of `out`: the family of `src`, TTL/hop limit 64,
// no options, identification, flags, traffic class and flow label 0,
// `payload_len` bytes after it, and for IPv4 the header checksum.
void write_reply_ip_header(ByteSpan out, const base::IpAddr& src, const base::IpAddr& dst, std::uint8_t protocol,
                           std::size_t payload_len);

}  // namespace vexa::proto::ip

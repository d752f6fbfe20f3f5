/*
 * Turns a raw IPv4 or IPv6 packet into a record of where its fields lie, and uses that record to
 * rewrite TCP endpoints in place. parse_ip_packet picks the family from the top four bits of the
 * first byte; the parser for that family checks the lengths and calls parse_tcp when TCP follows.
 * rewrite_tcp writes at the recorded offsets, so parsing comes first and the packet must keep its
 * layout in between. The checksum functions feed one kind of running sum and skip their own field,
 * and nothing is kept between calls.
 */
#include "proto/ip/packet.hpp"

#include <algorithm>
#include <string>

#include "base/ones_sum.hpp"
#include "base/wire.hpp"

namespace vexa::proto::ip {
namespace packet_detail {

using base::wire::load_be16;
using base::wire::store_be16;

using SumState = base::OnesSum;

// The protocol's zero padding adds nothing to the sum, so its value goes in alone. Cutting the
// length to 16 bits loses nothing for a parsed packet, whose own length field is 16 bits wide.
void add_pseudo_header(SumState& st, ConstByteSpan src, ConstByteSpan dst, std::uint8_t protocol, std::size_t len) {
  st.add_bytes(src);
  st.add_bytes(dst);
  st.add(protocol);
  st.add(static_cast<std::uint32_t>(len & 0xFFFF));
}

// The order of the numbers matters: PacketParseError::to_string labels a, b and c by position for
// each kind.
PacketParseError fail(PacketParseErrorKind kind, std::size_t a, std::size_t b = 0, std::size_t c = 0) {
  return {kind, static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(c)};
}

// The TCP header behind the IP header, `available` bytes of it there.
std::expected<TcpPorts, PacketParseError> parse_tcp(ConstByteSpan segment) {
  const std::size_t available = segment.size();
  if (available < kTcpHeaderLen) return std::unexpected(fail(PacketParseErrorKind::TcpHeaderTruncated, available));
  const std::uint32_t offset = segment[12] >> 4;
  // The offset counts 32-bit words, and 5 is the bare 20-byte header. An offset of 8 with 24 bytes
  // available is refused, since it claims 32.
  if (offset < 5 || offset * 4 > available) {
    return std::unexpected(fail(PacketParseErrorKind::TcpDataOffsetInvalid, available, offset));
  }
  return TcpPorts{offset * 4, load_be16(segment), load_be16(segment.subspan(2))};
}

std::expected<ParsedPacket, PacketParseError> parse_v4(ConstByteSpan packet) {
  const std::size_t len = packet.size();
  const std::uint32_t ihl = packet[0] & 0x0F;
  if (ihl < 5) return std::unexpected(fail(PacketParseErrorKind::Ipv4HeaderLengthTooSmall, ihl, len));
  if (ihl * 4 > len) return std::unexpected(fail(PacketParseErrorKind::Ipv4HeaderTruncated, ihl, ihl * 4, len));
  const std::uint16_t total = load_be16(packet.subspan(2));
  // Equality lets later code take everything behind the header as the segment, so padding can't
  // enter the TCP length or checksum.
  if (total != len) return std::unexpected(fail(PacketParseErrorKind::Ipv4TotalLengthMismatch, len, total));
  ParsedPacket p;
  p.version = 4;
  p.protocol = packet[9];
  const std::uint16_t frag = load_be16(packet.subspan(6));
  // Both tests are needed: a first fragment has offset 0 but the more-fragments bit 0x2000, the
  // last one has an offset but not the bit. Don't-fragment (0x4000) alone doesn't count.
  p.is_fragment = (frag & 0x2000) != 0 || (frag & 0x1FFF) != 0;
  p.header_len = ihl * 4;
  p.total_len = static_cast<std::uint32_t>(len);
  p.src = base::IpAddr::v4(packet[12], packet[13], packet[14], packet[15]);
  p.dst = base::IpAddr::v4(packet[16], packet[17], packet[18], packet[19]);
  p.src_range = {12, 16};
  p.dst_range = {16, 20};
  p.header_checksum_range = ByteRange{10, 12};
  // A fragment may begin in the middle of a segment, where the bytes are not ports, so tcp stays
  // empty for it.
  if (!p.is_fragment && p.protocol == kProtoTcp) {
    auto tcp = parse_tcp(packet.subspan(p.header_len));
    if (!tcp) return std::unexpected(tcp.error());
    p.tcp = *tcp;
  }
  return p;
}

// Does no length check itself: parse_v6 calls it at offsets 8 and 24 after making sure of 40
// bytes.
base::IpAddr v6_at(ConstByteSpan bytes) {
  base::IpAddr::V6Bytes b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = bytes[i];
  return base::IpAddr::v6(b);
}

std::expected<ParsedPacket, PacketParseError> parse_v6(ConstByteSpan packet) {
  const std::size_t len = packet.size();
  if (len < kIpv6HeaderLen) return std::unexpected(fail(PacketParseErrorKind::Ipv6Truncated, len));
  const std::uint16_t payload = load_be16(packet.subspan(4));
  // The IPv6 field leaves out the fixed header, unlike the IPv4 total length: a 60-byte packet
  // must say 20.
  if (std::size_t{payload} + kIpv6HeaderLen != len) {
    return std::unexpected(fail(PacketParseErrorKind::Ipv6PayloadLengthMismatch, len, payload));
  }
  ParsedPacket p;
  p.version = 6;
  p.protocol = packet[6];
  p.is_fragment = p.protocol == kProtoIpv6Fragment;
  p.header_len = kIpv6HeaderLen;
  p.total_len = static_cast<std::uint32_t>(len);
  p.src = v6_at(packet.subspan(8));
  p.dst = v6_at(packet.subspan(24));
  p.src_range = {8, 24};
  p.dst_range = {24, 40};
  // Needs no fragment test as in parse_v4, because a next header of 44 already rules out TCP.
  if (p.protocol == kProtoTcp) {
    auto tcp = parse_tcp(packet.subspan(kIpv6HeaderLen));
    if (!tcp) return std::unexpected(tcp.error());
    p.tcp = *tcp;
  }
  return p;
}

bool forwardable_v4(const base::IpAddr::V4Bytes& b) {
  if (b == base::IpAddr::V4Bytes{0, 0, 0, 0} || b == base::IpAddr::V4Bytes{255, 255, 255, 255}) return false;
  if (b[0] == 127) return false;
  // The top bits 1110 match first bytes 224 to 239, the multicast range.
  if ((b[0] & 0xF0) == 0xE0) return false;
  if (b[0] == 169 && b[1] == 254) return false;
  return true;
}

const char* kind_name(PacketParseErrorKind kind) {
  switch (kind) {
    case PacketParseErrorKind::UnsupportedVersion: return "UnsupportedVersion";
    case PacketParseErrorKind::Ipv4HeaderLengthTooSmall: return "Ipv4HeaderLengthTooSmall";
    case PacketParseErrorKind::Ipv4HeaderTruncated: return "Ipv4HeaderTruncated";
    case PacketParseErrorKind::Ipv4TotalLengthMismatch: return "Ipv4TotalLengthMismatch";
    case PacketParseErrorKind::Ipv6Truncated: return "Ipv6Truncated";
    case PacketParseErrorKind::Ipv6PayloadLengthMismatch: return "Ipv6PayloadLengthMismatch";
    case PacketParseErrorKind::TcpHeaderTruncated: return "TcpHeaderTruncated";
    case PacketParseErrorKind::TcpDataOffsetInvalid: return "TcpDataOffsetInvalid";
  }
  // Reached just for a value outside the enum; without a default label the compiler can warn about
  // a kind left out above.
  return "PacketParseError";
}

}  // namespace packet_detail

std::string PacketParseError::to_string() const {
  using K = PacketParseErrorKind;
  // Field names per kind; a kind uses the first few of a, b, c.
  const char* names[3] = {nullptr, nullptr, nullptr};
  switch (kind) {
    case K::UnsupportedVersion: names[0] = "version"; break;
    case K::Ipv4HeaderLengthTooSmall: names[0] = "ihl", names[1] = "packet_len"; break;
    case K::Ipv4HeaderTruncated: names[0] = "ihl", names[1] = "header_len", names[2] = "packet_len"; break;
    case K::Ipv4TotalLengthMismatch: names[0] = "packet_len", names[1] = "total_len"; break;
    case K::Ipv6Truncated: names[0] = "packet_len"; break;
    case K::Ipv6PayloadLengthMismatch: names[0] = "packet_len", names[1] = "payload_len"; break;
    case K::TcpHeaderTruncated: names[0] = "available"; break;
    case K::TcpDataOffsetInvalid: names[0] = "available", names[1] = "data_offset"; break;
  }
  const std::uint32_t values[3] = {a, b, c};
  std::string out = packet_detail::kind_name(kind);
  out += " {";
  // Stops at the first null name, so unused numbers are left out: a = 12 gives "TcpHeaderTruncated
  // { available: 12 }".
  for (int i = 0; i < 3 && names[i] != nullptr; ++i) {
    out += i == 0 ? " " : ", ";
    out += names[i];
    out += ": ";
    out += std::to_string(values[i]);
  }
  out += " }";
  return out;
}

std::expected<ParsedPacket, PacketParseError> parse_ip_packet(ConstByteSpan packet) {
  // With no first byte to read, an empty packet is reported as version 0.
  if (packet.empty()) return std::unexpected(packet_detail::fail(PacketParseErrorKind::UnsupportedVersion, 0));
  const std::uint8_t version = packet[0] >> 4;
  // A short IPv4 packet is refused by the IHL checks before any field
  // past its end is read (IHL 5 alone needs 20 bytes).
  if (version == 4) return packet_detail::parse_v4(packet);
  if (version == 6) return packet_detail::parse_v6(packet);
  return std::unexpected(packet_detail::fail(PacketParseErrorKind::UnsupportedVersion, version));
}

std::uint16_t ones_complement_sum(ConstByteSpan bytes, std::uint32_t initial) {
  base::OnesSum st;
  // Lets a caller continue an earlier sum, provided the earlier piece had an even length; an odd
  // one was padded and would shift the words.
  st.add(initial);
  st.add_bytes(bytes);
  return st.folded();
}

std::uint16_t ipv4_header_checksum(ConstByteSpan header, std::size_t header_len) {
  packet_detail::SumState st;
  // Cutting to header_len lets rewrite_tcp pass the whole packet. The span must hold at least that
  // many bytes.
  st.add_bytes_skipping(header.first(header_len), 10);
  return st.checksum();
}

std::uint16_t tcp_checksum(ConstByteSpan segment, ConstByteSpan src, ConstByteSpan dst) {
  packet_detail::SumState st;
  packet_detail::add_pseudo_header(st, src, dst, kProtoTcp, segment.size());
  st.add_bytes_skipping(segment, 16);
  return st.checksum();
}

std::uint16_t udp_checksum(ConstByteSpan datagram, ConstByteSpan src, ConstByteSpan dst) {
  packet_detail::SumState st;
  packet_detail::add_pseudo_header(st, src, dst, kProtoUdp, datagram.size());
  st.add_bytes_skipping(datagram, 6);
  const std::uint16_t sum = st.checksum();
  // In ones'-complement arithmetic 0xFFFF and 0 are the same value, so the receiver's check still
  // works out.
  return sum == 0 ? 0xFFFF : sum;
}

std::uint16_t icmpv4_checksum(ConstByteSpan message) {
  packet_detail::SumState st;
  // Type and code are in the sum, so they must be final before this runs; the old checksum may
  // still be in place.
  st.add_bytes_skipping(message, 2);
  return st.checksum();
}

std::uint16_t icmpv6_checksum(ConstByteSpan message, ConstByteSpan src, ConstByteSpan dst) {
  packet_detail::SumState st;
  packet_detail::add_pseudo_header(st, src, dst, kProtoIcmpv6, message.size());
  st.add_bytes_skipping(message, 2);
  return st.checksum();
}

bool is_forwardable_address(const base::IpAddr& address) {
  if (address.is_v4()) return packet_detail::forwardable_v4(address.v4_bytes());
  if (address.is_v4_mapped()) return packet_detail::forwardable_v4(address.unmap().v4_bytes());
  const auto& b = address.v6_bytes();
  if (address.is_unspecified() || address.is_loopback()) return false;
  if (b[0] == 0xFF) return false;
  // Covers fe80::/10, where the second byte runs from 0x80 to 0xBF: 0xBF & 0xC0 is 0x80, but 0xC0
  // stays 0xC0.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;
  return true;
}

// Returns a view, not a copy, so the address must outlive it. For IPv4 it takes the first 4 bytes
// of the array, which relies on the address class keeping them at the front.
ConstByteSpan address_bytes(const base::IpAddr& address) {
  const auto& all = address.v6_bytes();
  return ConstByteSpan(all.data(), address.is_v4() ? 4 : 16);
}

bool rewrite_tcp(ByteSpan packet, const ParsedPacket& parsed, const base::SocketAddr& new_src,
                 const base::SocketAddr& new_dst) {
  const bool v6 = parsed.is_ipv6();
  if (!parsed.tcp || parsed.is_fragment || new_src.ip.is_v6() != v6 || new_dst.ip.is_v6() != v6) return false;
  // Refuses a record made for a packet of another length. A parsed TCP header has at least 20
  // bytes, so the writes at segment bytes 0, 2 and 16 stay inside.
  if (packet.size() != parsed.total_len || packet.size() < parsed.header_len + parsed.tcp->header_len) return false;
  const ConstByteSpan src = address_bytes(new_src.ip);
  const ConstByteSpan dst = address_bytes(new_dst.ip);
  std::copy(src.begin(), src.end(), packet.begin() + parsed.src_range.first);
  std::copy(dst.begin(), dst.end(), packet.begin() + parsed.dst_range.first);
  const ByteSpan segment = packet.subspan(parsed.header_len);
  packet_detail::store_be16(segment, new_src.port);
  packet_detail::store_be16(segment.subspan(2), new_dst.port);
  // Comes after the ports are stored, because the sum covers them. The addresses enter through the
  // pseudo-header, so the new ones are passed.
  packet_detail::store_be16(segment.subspan(16), tcp_checksum(segment, src, dst));
  // Empty for IPv6, which has no header checksum. For IPv4 the sum covers the addresses, so it has
  // to follow their copying.
  if (parsed.header_checksum_range) {
    packet_detail::store_be16(packet.subspan(parsed.header_checksum_range->first),
                              ipv4_header_checksum(packet, parsed.header_len));
  }
  return true;
}

// Checks nothing: the caller makes sure that out holds the header, that dst is of src's family and
// that the length fits 16 bits, as write_udp_packet does. Clearing the header first removes what a
// reused buffer held.
void write_reply_ip_header(base::ByteSpan out, const base::IpAddr& src, const base::IpAddr& dst, std::uint8_t protocol,
                           std::size_t payload_len) {
  if (src.is_v6()) {
    std::fill_n(out.begin(), kIpv6HeaderLen, std::uint8_t{0});
    out[0] = 0x60;
    base::wire::store_be16(out.subspan(4), static_cast<std::uint16_t>(payload_len));
    out[6] = protocol;
    out[7] = kReplyTtl;
    const auto s = address_bytes(src);
    const auto d = address_bytes(dst);
    std::copy(s.begin(), s.end(), out.begin() + 8);
    std::copy(d.begin(), d.end(), out.begin() + 24);
    return;
  }
  std::fill_n(out.begin(), kIpv4HeaderLen, std::uint8_t{0});
  // Version 4 and a header of 5 words, 20 bytes, so no options follow.
  out[0] = 0x45;
  base::wire::store_be16(out.subspan(2), static_cast<std::uint16_t>(kIpv4HeaderLen + payload_len));
  out[8] = kReplyTtl;
  out[9] = protocol;
  const auto s = address_bytes(src);
  const auto d = address_bytes(dst);
  std::copy(s.begin(), s.end(), out.begin() + 12);
  std::copy(d.begin(), d.end(), out.begin() + 16);
  // Last, because the sum covers every other header field.
  base::wire::store_be16(out.subspan(10), ipv4_header_checksum(out, kIpv4HeaderLen));
}

}  // namespace vexa::proto::ip

// IP packets as a TUN client would send them, for the tests of the
// packet paths: TCP segments, UDP datagrams and ICMP echo messages of either
// family with valid checksums, and the checks that a packet leaving the
// system stack still has valid ones.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/buffer.hpp"
#include "base/ip.hpp"
#include "base/wire.hpp"
#include "proto/ip/packet.hpp"

namespace vexa::testing {

inline base::SocketAddr sock(std::string_view text) { return *base::SocketAddr::parse(text); }

// The IP header of `protocol` carrying `l4_len` bytes, checksum filled in.
inline base::Bytes tun_ip_header(const base::IpAddr& src, const base::IpAddr& dst, std::uint8_t protocol,
                                 std::size_t l4_len) {
  namespace wire = base::wire;
  if (src.is_v4()) {
    base::Bytes h(20, 0);
    h[0] = 0x45;
    wire::store_be16(base::ByteSpan(h).subspan(2), static_cast<std::uint16_t>(20 + l4_len));
    wire::store_be16(base::ByteSpan(h).subspan(4), 0x1234);
    h[8] = 63;
    h[9] = protocol;
    const auto s = src.v4_bytes();
    const auto d = dst.v4_bytes();
    std::copy(s.begin(), s.end(), h.begin() + 12);
    std::copy(d.begin(), d.end(), h.begin() + 16);
    wire::store_be16(base::ByteSpan(h).subspan(10), proto::ip::ipv4_header_checksum(h, 20));
    return h;
  }
  base::Bytes h(40, 0);
  h[0] = 0x60;
  wire::store_be16(base::ByteSpan(h).subspan(4), static_cast<std::uint16_t>(l4_len));
  h[6] = protocol;
  h[7] = 63;
  std::copy(src.v6_bytes().begin(), src.v6_bytes().end(), h.begin() + 8);
  std::copy(dst.v6_bytes().begin(), dst.v6_bytes().end(), h.begin() + 24);
  return h;
}

inline base::Bytes tun_tcp(const base::SocketAddr& src, const base::SocketAddr& dst, std::uint8_t flags,
                           std::string_view payload = {}) {
  namespace wire = base::wire;
  base::Bytes tcp(20 + payload.size(), 0);
  base::ByteSpan t(tcp);
  wire::store_be16(t, src.port);
  wire::store_be16(t.subspan(2), dst.port);
  wire::store_be32(t.subspan(4), 1000);
  wire::store_be32(t.subspan(8), flags & 0x10 ? 2000 : 0);
  tcp[12] = 5 << 4;
  tcp[13] = flags;
  wire::store_be16(t.subspan(14), 65535);
  std::copy(payload.begin(), payload.end(), tcp.begin() + 20);
  wire::store_be16(t.subspan(16),
                   proto::ip::tcp_checksum(tcp, proto::ip::address_bytes(src.ip), proto::ip::address_bytes(dst.ip)));
  base::Bytes packet = tun_ip_header(src.ip, dst.ip, proto::ip::kProtoTcp, tcp.size());
  packet.insert(packet.end(), tcp.begin(), tcp.end());
  return packet;
}

// `udp_len` 0: the true length.
inline base::Bytes tun_udp(const base::SocketAddr& src, const base::SocketAddr& dst, std::string_view payload,
                           std::uint16_t udp_len = 0) {
  namespace wire = base::wire;
  base::Bytes udp(8 + payload.size(), 0);
  base::ByteSpan u(udp);
  wire::store_be16(u, src.port);
  wire::store_be16(u.subspan(2), dst.port);
  wire::store_be16(u.subspan(4), udp_len ? udp_len : static_cast<std::uint16_t>(udp.size()));
  std::copy(payload.begin(), payload.end(), udp.begin() + 8);
  if (!udp_len) {
    wire::store_be16(u.subspan(6),
                     proto::ip::udp_checksum(udp, proto::ip::address_bytes(src.ip), proto::ip::address_bytes(dst.ip)));
  }
  base::Bytes packet = tun_ip_header(src.ip, dst.ip, proto::ip::kProtoUdp, udp.size());
  packet.insert(packet.end(), udp.begin(), udp.end());
  return packet;
}

// An ICMP message of `type` (echo fields and payload behind it).
inline base::Bytes tun_icmp(const base::IpAddr& src, const base::IpAddr& dst, std::uint8_t type,
                            std::uint16_t identifier = 0x4242, std::uint16_t sequence = 7,
                            std::string_view payload = "ping") {
  namespace wire = base::wire;
  base::Bytes icmp(8 + payload.size(), 0);
  base::ByteSpan m(icmp);
  icmp[0] = type;
  wire::store_be16(m.subspan(4), identifier);
  wire::store_be16(m.subspan(6), sequence);
  std::copy(payload.begin(), payload.end(), icmp.begin() + 8);
  const std::uint16_t sum =
      src.is_v4() ? proto::ip::icmpv4_checksum(icmp)
                  : proto::ip::icmpv6_checksum(icmp, proto::ip::address_bytes(src), proto::ip::address_bytes(dst));
  wire::store_be16(m.subspan(2), sum);
  base::Bytes packet =
      tun_ip_header(src, dst, src.is_v4() ? proto::ip::kProtoIcmp : proto::ip::kProtoIcmpv6, icmp.size());
  packet.insert(packet.end(), icmp.begin(), icmp.end());
  return packet;
}

// Whether a packet that left the stack carries valid header checksums:
// IPv4 header, and TCP or UDP over the pseudo-header of its addresses.
inline bool tun_checksums_valid(base::ConstByteSpan packet) {
  namespace wire = base::wire;
  auto parsed = proto::ip::parse_ip_packet(packet);
  if (!parsed) return false;
  if (!parsed->is_ipv6() &&
      wire::load_be16(packet.subspan(10)) != proto::ip::ipv4_header_checksum(packet, parsed->header_len)) {
    return false;
  }
  const auto l4 = packet.subspan(parsed->header_len);
  const auto src = packet.subspan(parsed->src_range.first, parsed->src_range.second - parsed->src_range.first);
  const auto dst = packet.subspan(parsed->dst_range.first, parsed->dst_range.second - parsed->dst_range.first);
  if (parsed->protocol == proto::ip::kProtoTcp) {
    return wire::load_be16(l4.subspan(16)) == proto::ip::tcp_checksum(l4, src, dst);
  }
  if (parsed->protocol == proto::ip::kProtoUdp) {
    return wire::load_be16(l4.subspan(6)) == proto::ip::udp_checksum(l4, src, dst);
  }
  return true;
}

// The source and destination of a TCP or UDP packet, "a:p -> b:q".
inline std::string tun_flow_text(base::ConstByteSpan packet) {
  auto parsed = proto::ip::parse_ip_packet(packet);
  if (!parsed) return "unparsable";
  const auto l4 = packet.subspan(parsed->header_len);
  const base::SocketAddr src{.ip = parsed->src, .port = base::wire::load_be16(l4)};
  const base::SocketAddr dst{.ip = parsed->dst, .port = base::wire::load_be16(l4.subspan(2))};
  return src.to_string() + " -> " + dst.to_string();
}

}  // namespace vexa::testing

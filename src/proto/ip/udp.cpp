/*
 * Builds complete IP/UDP packets, either into a caller's buffer or into a new vector.
 * build_udp_packet sizes the vector with udp_packet_len and leaves the writing to
 * write_udp_packet, which makes its checks before the first write, so an error leaves the buffer
 * as it was.
 */
#include "proto/ip/udp.hpp"

#include <algorithm>

#include "base/wire.hpp"
#include "proto/ip/packet.hpp"

namespace vexa::proto::ip {

const char* to_string(UdpBuildError error) {
  switch (error) {
    case UdpBuildError::FamilyMismatch: return "udp reply source and client are of different families";
    case UdpBuildError::TooLarge: return "udp reply too large for one packet";
    case UdpBuildError::ShortBuffer: return "udp reply buffer too small";
  }
  return "udp reply error";
}

std::size_t udp_packet_len(bool is_ipv6, std::size_t payload_len) {
  return (is_ipv6 ? kIpv6HeaderLen : kIpv4HeaderLen) + kUdpHeaderLen + payload_len;
}

std::expected<std::size_t, UdpBuildError> write_udp_packet(base::ByteSpan out, const base::SocketAddr& src,
                                                           const base::SocketAddr& dst, base::ConstByteSpan payload) {
  const bool v6 = src.ip.is_v6();
  if (dst.ip.is_v6() != v6) return std::unexpected(UdpBuildError::FamilyMismatch);
  const std::size_t header = v6 ? kIpv6HeaderLen : kIpv4HeaderLen;
  // IPv4 counts its header in the total length; IPv6 only the payload.
  const std::size_t counted = (v6 ? 0 : header) + kUdpHeaderLen + payload.size();
  // The largest payload is 65507 bytes for IPv4 (20 + 8 + 65507 = 65535) and 65527 for IPv6.
  if (payload.size() > 0xFFFF || counted > 0xFFFF) return std::unexpected(UdpBuildError::TooLarge);
  const std::size_t len = header + kUdpHeaderLen + payload.size();
  if (out.size() < len) return std::unexpected(UdpBuildError::ShortBuffer);
  write_reply_ip_header(out, src.ip, dst.ip, kProtoUdp, kUdpHeaderLen + payload.size());
  // Cut to the exact size, so spare room at the end of a larger buffer enters neither the length
  // field nor the checksum.
  const base::ByteSpan datagram = out.subspan(header, kUdpHeaderLen + payload.size());
  base::wire::store_be16(datagram, src.port);
  base::wire::store_be16(datagram.subspan(2), dst.port);
  base::wire::store_be16(datagram.subspan(4), static_cast<std::uint16_t>(datagram.size()));
  std::copy(payload.begin(), payload.end(), datagram.begin() + kUdpHeaderLen);
  // Goes last, since the sum covers the ports, the length and the payload stored above.
  base::wire::store_be16(datagram.subspan(6), udp_checksum(datagram, address_bytes(src.ip), address_bytes(dst.ip)));
  return len;
}

std::expected<base::Bytes, UdpBuildError> build_udp_packet(const base::SocketAddr& src, const base::SocketAddr& dst,
                                                           base::ConstByteSpan payload) {
  if (src.ip.is_v6() != dst.ip.is_v6()) return std::unexpected(UdpBuildError::FamilyMismatch);
  // Avoids a needless large allocation. It is a coarse bound: 65520 bytes over IPv4 pass here and
  // are refused by write_udp_packet.
  if (payload.size() > 0xFFFF) return std::unexpected(UdpBuildError::TooLarge);
  base::Bytes out(udp_packet_len(src.ip.is_v6(), payload.size()));
  auto written = write_udp_packet(out, src, dst, payload);
  if (!written) return std::unexpected(written.error());
  // The vector was sized by the same formula, so it needs no trimming to the written length.
  return out;
}

}  // namespace vexa::proto::ip

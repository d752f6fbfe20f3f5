// IP/UDP packets the system stack writes towards the device: a reply from
// the address the client sent to, back to the client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "base/buffer.hpp"
#include "base/ip.hpp"

namespace vexa::proto::ip {

enum class UdpBuildError : std::uint8_t {
  FamilyMismatch,  // source and destination are of different families
  TooLarge,        // the packet would not fit the 16-bit length fields
  ShortBuffer,     // the output span is smaller than udp_packet_len
};
const char* to_string(UdpBuildError error);

// Bytes of the IPv4 (20-byte header) or IPv6 packet carrying `payload_len`.
std::size_t udp_packet_len(bool is_ipv6, std::size_t payload_len);

// Writes the packet src -> dst with `payload` into the front of `out` and
// returns its length: TTL/hop limit 64, identification and flags 0, traffic
// class and flow label 0, UDP and IPv4 header checksums filled in. An IPv4
// packet's total length (and an IPv6 payload's) must fit 65535.
std::expected<std::size_t, UdpBuildError> write_udp_packet(base::ByteSpan out, const base::SocketAddr& src,
                                                           const base::SocketAddr& dst, base::ConstByteSpan payload);

// The same into a fresh vector of exact size.
std::expected<base::Bytes, UdpBuildError> build_udp_packet(const base::SocketAddr& src, const base::SocketAddr& dst,
                                                           base::ConstByteSpan payload);

}  // namespace vexa::proto::ip

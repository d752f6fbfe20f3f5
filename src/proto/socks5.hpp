// The SOCKS pieces every SOCKS speaker shares (the inbound SOCKS4/4a/5
// server, the SOCKS5 outbound, the protocols that carry SOCKS-form
// addresses): the SOCKS5 address bytes (RFC 1928 section 5, the codec in
// proto/socks/addr.hpp); the UDP request header (section 7) both ways; the
// two SOCKS error values. All pure functions over bytes; the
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
#include "proto/socks/addr.hpp"

namespace vexa::proto {

using base::BaseError;
using base::Bytes;
using base::ConstByteSpan;
using base::Result;

namespace socks5 {

// The address codec, under the names its callers know.
using socks::kAtypDomain;
using socks::kAtypIpv4;
using socks::kAtypIpv6;
using socks::kMaxAddrLen;

inline constexpr std::uint8_t kReplyNotAllowed = 2;
inline constexpr std::uint8_t kReplyCommandNotSupported = 7;
inline constexpr std::uint8_t kReplyAddressNotSupported = 8;

using socks::addr_from_host_port;
using socks::declared_addr_len;
using socks::parse_addr;
using socks::parse_addr_to_socks_addr;

// RSV RSV FRAG ADDR DATA: the address bytes and a view of the data.
Result<std::pair<Bytes, ConstByteSpan>> decode_udp_packet(ConstByteSpan datagram);
Result<Bytes> encode_udp_packet(ConstByteSpan addr, ConstByteSpan payload);

BaseError auth_failed();
BaseError socks_error(std::uint8_t reply_code);

}  // namespace socks5
}  // namespace vexa::proto

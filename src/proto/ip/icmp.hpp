// ICMP packets the system stack answers with: echo replies (rebuilt from
// what a ping socket received, or turned around in place for the device's
// own address) and Destination Unreachable with the offending packet
// quoted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "base/buffer.hpp"
#include "proto/ip/packet.hpp"

namespace vexa::proto::ip {

inline constexpr std::uint8_t kIcmpv4EchoReply = 0;
inline constexpr std::uint8_t kIcmpv4Unreachable = 3;
inline constexpr std::uint8_t kIcmpv4EchoRequest = 8;
inline constexpr std::uint8_t kIcmpv6Unreachable = 1;
inline constexpr std::uint8_t kIcmpv6EchoRequest = 128;
inline constexpr std::uint8_t kIcmpv6EchoReply = 129;

// Largest IPv4 answer (576 bytes) and IPv6 answer (1280) the unreachable
// builders make, whatever limit they are given.
inline constexpr std::size_t kIcmpv4ErrorMax = 576;
inline constexpr std::size_t kIcmpv6ErrorMax = 1280;

enum class IcmpReplyErrorKind : std::uint8_t {
  QuoteTooSmall,   // the size limit leaves no room for the quote
  FamilyMismatch,  // the packet is of the family the builder does not serve
  Malformed,       // packet under 20 bytes or refused by parse_ip_packet, reply under 8
  NotEchoReply,    // the received message is no echo reply; `received` is its type
};

struct IcmpReplyError {
  IcmpReplyErrorKind kind = IcmpReplyErrorKind::Malformed;
  std::uint8_t received = 0;

  // The variant's name; "NotEchoReply { received: 3 }".
  std::string to_string() const;
  friend bool operator==(const IcmpReplyError&, const IcmpReplyError&) = default;
};

// IPv4 type 3 code 1 quoting the whole offending packet, or nothing: a
// packet that does not fit min(limit, 556) - 8 is QuoteTooSmall.
std::expected<base::Bytes, IcmpReplyError> build_icmpv4_unreachable(ConstByteSpan offending, std::size_t limit);
// IPv6 type 1 code 3 quoting as much of the packet as min(limit, 1240) - 8
// holds; a limit under 48 is QuoteTooSmall.
std::expected<base::Bytes, IcmpReplyError> build_icmpv6_unreachable(ConstByteSpan offending, std::size_t limit);

// The IP packet that answers `request` (the whole echo request as the
// client sent it) with `received`, the ICMP message a ping socket got back
// (type byte first). The kernel's identifier is replaced by the request's;
// sequence and data stay as received. Addresses are the request's swapped.
std::expected<base::Bytes, IcmpReplyError> rebuild_echo_reply(ConstByteSpan request, ConstByteSpan received);

// The echo request `packet` (described by `parsed`) turned into its reply
// in place: addresses swapped, type echo reply, checksums recomputed;
// identifier, sequence, data and TTL stay. False, and nothing changed, when
// it is no unfragmented ICMP echo request of its family with 8 bytes of
// message.
bool answer_echo_in_place(ByteSpan packet, const ParsedPacket& parsed);

// The echo request's identifier and sequence (message bytes 4..8), or
// nothing when `packet` is no echo request with an 8-byte ICMP header.
struct EchoIds {
  std::uint16_t identifier = 0;
  std::uint16_t sequence = 0;
  friend bool operator==(const EchoIds&, const EchoIds&) = default;
};
std::optional<EchoIds> echo_request_ids(ConstByteSpan packet);

}  // namespace vexa::proto::ip

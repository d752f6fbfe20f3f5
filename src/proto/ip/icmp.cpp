/*
 * Builds ICMP and ICMPv6 answers: unreachable errors that quote the offending packet, and echo
 * replies made either from a received ICMP message or by turning the request around in its own
 * buffer. The builders parse the packet, check family and sizes, and then fill one buffer laid out
 * as IP header followed by message. The checksum is stored last because it covers the rest of the
 * message. No state is kept between calls, and refusals come back as an error kind, false or an
 * empty optional.
 */
#include "proto/ip/icmp.hpp"

#include <algorithm>
#include <string>

#include "base/wire.hpp"

namespace vexa::proto::ip {
namespace icmp_detail {

using base::wire::load_be16;
using base::wire::store_be16;

// The received type matters only for NotEchoReply, the one kind whose text shows it; the others
// leave it 0.
IcmpReplyError reply_error(IcmpReplyErrorKind kind, std::uint8_t received = 0) { return {kind, received}; }

// The offending packet as the unreachable builders take it: at least 20
// bytes and accepted by the parser.
std::expected<ParsedPacket, IcmpReplyError> parse_offending(ConstByteSpan packet) {
  if (packet.size() < kIpv4HeaderLen) return std::unexpected(reply_error(IcmpReplyErrorKind::Malformed));
  auto parsed = parse_ip_packet(packet);
  if (!parsed) return std::unexpected(reply_error(IcmpReplyErrorKind::Malformed));
  return *parsed;
}

}  // namespace icmp_detail

std::string IcmpReplyError::to_string() const {
  switch (kind) {
    case IcmpReplyErrorKind::QuoteTooSmall: return "QuoteTooSmall";
    case IcmpReplyErrorKind::FamilyMismatch: return "FamilyMismatch";
    case IcmpReplyErrorKind::Malformed: return "Malformed";
    // The type is printed as a number: an ICMPv4 message of type 3 gives "NotEchoReply { received:
    // 3 }".
    case IcmpReplyErrorKind::NotEchoReply: return "NotEchoReply { received: " + std::to_string(received) + " }";
  }
  return "IcmpReplyError";
}

std::expected<base::Bytes, IcmpReplyError> build_icmpv4_unreachable(ConstByteSpan offending, std::size_t limit) {
  using icmp_detail::reply_error;
  auto parsed = icmp_detail::parse_offending(offending);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->is_ipv6()) return std::unexpected(reply_error(IcmpReplyErrorKind::FamilyMismatch));
  // Must come before the subtraction below, which is unsigned and would wrap to a huge room for a
  // smaller limit.
  if (limit < kIcmpHeaderLen) return std::unexpected(reply_error(IcmpReplyErrorKind::QuoteTooSmall));
  const std::size_t room = std::min(limit, kIcmpv4ErrorMax - kIpv4HeaderLen) - kIcmpHeaderLen;
  // The whole offending packet is quoted or nothing is sent.
  if (room < offending.size() + kIcmpHeaderLen) return std::unexpected(reply_error(IcmpReplyErrorKind::QuoteTooSmall));
  const std::size_t message_len = kIcmpHeaderLen + offending.size();
  base::Bytes out(kIpv4HeaderLen + message_len);
  // The addresses trade places: the answer goes out from the offending packet's destination, back
  // to its source.
  write_reply_ip_header(out, parsed->dst, parsed->src, kProtoIcmp, message_len);
  const base::ByteSpan message = base::ByteSpan(out).subspan(kIpv4HeaderLen);
  message[0] = kIcmpv4Unreachable;
  message[1] = 1;  // host unreachable
  std::copy(offending.begin(), offending.end(), message.begin() + kIcmpHeaderLen);
  // Summed after the quote is copied in, since the ICMP checksum covers the payload too. The IP
  // header in front is not part of it.
  icmp_detail::store_be16(message.subspan(2), icmpv4_checksum(message));
  return out;
}

// Works like the IPv4 builder, except that an offending packet too long for the room is cut to fit
// instead of being refused.
std::expected<base::Bytes, IcmpReplyError> build_icmpv6_unreachable(ConstByteSpan offending, std::size_t limit) {
  using icmp_detail::reply_error;
  auto parsed = icmp_detail::parse_offending(offending);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_ipv6()) return std::unexpected(reply_error(IcmpReplyErrorKind::FamilyMismatch));
  if (limit < kIpv6HeaderLen + kIcmpHeaderLen) return std::unexpected(reply_error(IcmpReplyErrorKind::QuoteTooSmall));
  // The smallest of three bounds wins: the caller's limit, the largest error message allowed, and
  // the packet itself. Taking the packet's size into account keeps the copy below from reading
  // past its end.
  const std::size_t quote =
      std::min(std::min(limit, kIcmpv6ErrorMax - kIpv6HeaderLen) - kIcmpHeaderLen, offending.size());
  const std::size_t message_len = kIcmpHeaderLen + quote;
  base::Bytes out(kIpv6HeaderLen + message_len);
  write_reply_ip_header(out, parsed->dst, parsed->src, kProtoIcmpv6, message_len);
  const base::ByteSpan message = base::ByteSpan(out).subspan(kIpv6HeaderLen);
  message[0] = kIcmpv6Unreachable;
  message[1] = 3;  // address unreachable
  std::copy_n(offending.begin(), quote, message.begin() + kIcmpHeaderLen);
  // The ICMPv6 checksum also covers a pseudo-header with both addresses, so they are passed here
  // in the reply's direction, source first.
  icmp_detail::store_be16(message.subspan(2),
                          icmpv6_checksum(message, address_bytes(parsed->dst), address_bytes(parsed->src)));
  return out;
}

// `received` starts at the ICMP header, with no IP header before it. The request supplies the
// addresses and the identifier; type, code, sequence number and payload are taken from `received`.
std::expected<base::Bytes, IcmpReplyError> rebuild_echo_reply(ConstByteSpan request, ConstByteSpan received) {
  using icmp_detail::reply_error;
  if (request.size() < kIpv4HeaderLen) return std::unexpected(reply_error(IcmpReplyErrorKind::Malformed));
  auto parsed = parse_ip_packet(request);
  if (!parsed || received.size() < kIcmpHeaderLen) return std::unexpected(reply_error(IcmpReplyErrorKind::Malformed));
  // The request's identifier goes back in; without its echo header there
  // is none to restore.
  if (request.size() < parsed->header_len + kIcmpHeaderLen) {
    return std::unexpected(reply_error(IcmpReplyErrorKind::Malformed));
  }
  const bool v6 = parsed->is_ipv6();
  const std::uint8_t expected = v6 ? kIcmpv6EchoReply : kIcmpv4EchoReply;
  if (received[0] != expected || received[1] != 0) {
    return std::unexpected(reply_error(IcmpReplyErrorKind::NotEchoReply, received[0]));
  }
  // The reply gets a plain header whatever the request carried. An IPv4 request with 4 bytes of
  // options has its message at offset 24, while the reply's starts at 20, so the request is read
  // through parsed->header_len and the output through this value.
  const std::size_t header = v6 ? kIpv6HeaderLen : kIpv4HeaderLen;
  base::Bytes out(header + received.size());
  write_reply_ip_header(out, parsed->dst, parsed->src, v6 ? kProtoIcmpv6 : kProtoIcmp, received.size());
  const base::ByteSpan message = base::ByteSpan(out).subspan(header);
  std::copy(received.begin(), received.end(), message.begin());
  const ConstByteSpan request_message = request.subspan(parsed->header_len);
  // Bytes 4 and 5 are the echo identifier. They change the sum, so they must be in place before
  // the checksum is taken.
  message[4] = request_message[4];
  message[5] = request_message[5];
  icmp_detail::store_be16(
      message.subspan(2),
      v6 ? icmpv6_checksum(message, address_bytes(parsed->dst), address_bytes(parsed->src)) : icmpv4_checksum(message));
  return out;
}

// Every check comes before the first write, so a packet answered with false is left untouched.
// `parsed` must describe this same packet, as its offsets are used to write into it.
bool answer_echo_in_place(ByteSpan packet, const ParsedPacket& parsed) {
  const bool v6 = parsed.is_ipv6();
  if (parsed.is_fragment || parsed.protocol != (v6 ? kProtoIcmpv6 : kProtoIcmp)) return false;
  // Bytes behind the IP packet's own length would be summed as part of the message, so the buffer
  // has to end exactly where the packet does.
  if (packet.size() != parsed.total_len || packet.size() < parsed.header_len + kIcmpHeaderLen) return false;
  const ByteSpan message = packet.subspan(parsed.header_len);
  if (message[0] != (v6 ? kIcmpv6EchoRequest : kIcmpv4EchoRequest) || message[1] != 0) return false;
  // Swap the addresses where they lie; the parsed copies stay as they were.
  const std::size_t width = v6 ? 16 : 4;
  std::swap_ranges(packet.begin() + parsed.src_range.first, packet.begin() + parsed.src_range.first + width,
                   packet.begin() + parsed.dst_range.first);
  message[0] = v6 ? kIcmpv6EchoReply : kIcmpv4EchoReply;
  if (v6) {
    // `parsed` still holds the request's addresses after the swap, so its destination is the
    // reply's source.
    icmp_detail::store_be16(message.subspan(2),
                            icmpv6_checksum(message, address_bytes(parsed.dst), address_bytes(parsed.src)));
  } else {
    icmp_detail::store_be16(message.subspan(2), icmpv4_checksum(message));
    // Offset 10 is the checksum field of the IPv4 header. IPv6 has no header checksum, so its
    // branch stops at the message.
    icmp_detail::store_be16(packet.subspan(10), ipv4_header_checksum(packet, parsed.header_len));
  }
  return true;
}

// Fragments are passed over: a later one has payload where the echo header would be.
std::optional<EchoIds> echo_request_ids(ConstByteSpan packet) {
  if (packet.size() < kIpv4HeaderLen) return std::nullopt;
  auto parsed = parse_ip_packet(packet);
  if (!parsed || parsed->is_fragment) return std::nullopt;
  const bool v6 = parsed->is_ipv6();
  if (parsed->protocol != (v6 ? kProtoIcmpv6 : kProtoIcmp) || packet.size() < parsed->header_len + kIcmpHeaderLen) {
    return std::nullopt;
  }
  const ConstByteSpan message = packet.subspan(parsed->header_len);
  if (message[0] != (v6 ? kIcmpv6EchoRequest : kIcmpv4EchoRequest)) return std::nullopt;
  // An echo header carries its identifier at offset 4 and its sequence number at 6, both
  // big-endian; the length check above keeps these reads in bounds.
  return EchoIds{icmp_detail::load_be16(message.subspan(4)), icmp_detail::load_be16(message.subspan(6))};
}

}  // namespace vexa::proto::ip

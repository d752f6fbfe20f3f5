// Fuzz target of the system stack's packet code, which reads whatever a
// client writes into the TUN device. Whatever the bytes: an accepted
// packet's fields lie inside it; a TCP rewrite keeps the packet's shape and
// leaves valid checksums; an echo request answered in place stays a packet
// with valid checksums; and every Destination Unreachable answer parses,
// carries a valid checksum and keeps within its size limit.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/wire.hpp"
#include "fuzz_check.hpp"
#include "proto/ip/icmp.hpp"
#include "proto/ip/packet.hpp"

namespace {

namespace ip = vexa::proto::ip;
using vexa::base::Bytes;
using vexa::base::ConstByteSpan;
using vexa::base::SocketAddr;
using vexa::fuzz::check;

std::uint16_t field(ConstByteSpan bytes, std::size_t at) { return vexa::base::wire::load_be16(bytes.subspan(at)); }

void check_answer(const Bytes& answer, bool v6, std::size_t limit) {
  check(answer.size() <= (v6 ? ip::kIcmpv6ErrorMax : ip::kIcmpv4ErrorMax));
  check(answer.size() <= limit + (v6 ? ip::kIpv6HeaderLen : ip::kIpv4HeaderLen));
  auto parsed = ip::parse_ip_packet(answer);
  check(parsed.has_value() && parsed->is_ipv6() == v6 && !parsed->is_fragment);
  const ConstByteSpan message = ConstByteSpan(answer).subspan(parsed->header_len);
  if (v6) {
    check(field(message, 2) ==
          ip::icmpv6_checksum(message, ip::address_bytes(parsed->src), ip::address_bytes(parsed->dst)));
  } else {
    check(field(answer, 10) == ip::ipv4_header_checksum(answer, parsed->header_len));
    check(field(message, 2) == ip::icmpv4_checksum(message));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes input(data, data + size);
  auto parsed = ip::parse_ip_packet(input);
  // The limit from the input's last byte: small ones make the builders
  // refuse, large ones are cut to the protocol's maximum.
  const std::size_t limit = size == 0 ? 1240 : std::size_t{data[size - 1]} * 8;
  for (const bool v6 : {false, true}) {
    auto answer = v6 ? ip::build_icmpv6_unreachable(input, limit) : ip::build_icmpv4_unreachable(input, limit);
    check(!answer || parsed.has_value());
    if (answer) check_answer(*answer, v6, limit);
  }
  if (size > 8) (void)ip::rebuild_echo_reply(input, ConstByteSpan(input).subspan(size / 2));
  if (!parsed) return 0;

  check(parsed->total_len == size && parsed->header_len <= size);
  check(parsed->src_range.second <= size && parsed->dst_range.second <= size);
  check(parsed->version == 4 || parsed->version == 6);
  if (parsed->tcp) {
    check(!parsed->is_fragment && parsed->header_len + parsed->tcp->header_len <= size);
    Bytes packet = input;
    const bool v6 = parsed->is_ipv6();
    const SocketAddr src = *SocketAddr::parse(v6 ? "[fdfe:dcba:9876::2]:10000" : "198.18.0.2:10000");
    const SocketAddr dst = *SocketAddr::parse(v6 ? "[fdfe:dcba:9876::1]:31337" : "198.18.0.1:31337");
    check(ip::rewrite_tcp(packet, *parsed, src, dst));
    auto again = ip::parse_ip_packet(packet);
    check(again.has_value() && again->tcp && again->tcp->src_port == 10000 && again->tcp->dst_port == 31337);
    check(again->src == src.ip && again->dst == dst.ip && again->header_len == parsed->header_len);
    const ConstByteSpan segment = ConstByteSpan(packet).subspan(again->header_len);
    check(field(segment, 16) == ip::tcp_checksum(segment, ip::address_bytes(src.ip), ip::address_bytes(dst.ip)));
    if (!v6) check(field(packet, 10) == ip::ipv4_header_checksum(packet, again->header_len));
  }
  Bytes echo = input;
  if (ip::answer_echo_in_place(echo, *parsed)) {
    check(ip::echo_request_ids(input).has_value());
    auto reply = ip::parse_ip_packet(echo);
    check(reply.has_value() && reply->src == parsed->dst && reply->dst == parsed->src);
    const ConstByteSpan message = ConstByteSpan(echo).subspan(reply->header_len);
    check(message[0] == (reply->is_ipv6() ? ip::kIcmpv6EchoReply : ip::kIcmpv4EchoReply));
    check(field(message, 2) ==
          (reply->is_ipv6() ? ip::icmpv6_checksum(message, ip::address_bytes(reply->src), ip::address_bytes(reply->dst))
                            : ip::icmpv4_checksum(message)));
  }
  return 0;
}

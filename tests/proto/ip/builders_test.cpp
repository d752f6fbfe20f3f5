// The packets the system stack makes for the device: UDP replies, echo
// replies and Destination Unreachable, byte for byte against scapy, and
// the size limits of the unreachable answers.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "base/wire.hpp"
#include "ip_data.hpp"
#include "proto/ip/icmp.hpp"
#include "proto/ip/packet.hpp"
#include "proto/ip/udp.hpp"

namespace vexa::proto::ip {
namespace builders_test {

using base::Bytes;
using base::SocketAddr;
using test::ip_packet;
using E = IcmpReplyErrorKind;

// Takes the characters alone, without a terminating zero: "hello world!" makes a payload of 12
// bytes.
Bytes text_payload(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(IpUdpBuild, RepliesMatchScapy) {
  // This case cuts its payload from the stored packet, as the last two bytes, because the sum
  // comes out as all ones only with exactly those bytes.
  const Bytes ffff = ip_packet("builders.txt", "udp4_reply_ffff");
  const std::tuple<const char*, const char*, const char*, Bytes> cases[] = {
      {"udp4_reply", "203.0.113.5:53", "10.0.0.2:40000", text_payload("hello world!")},
      {"udp4_reply_odd", "198.18.0.1:7", "10.233.0.2:5555", text_payload("abcdefghijklm")},
      {"udp6_reply", "[2001:db8::5]:443", "[fdfe:dcba:9876::2]:50000", Bytes{1, 2, 3, 4, 5}},
      // A sum of all ones: the field carries 0xFFFF.
      {"udp4_reply_ffff", "10.0.0.1:1111", "10.0.0.2:2222", Bytes(ffff.end() - 2, ffff.end())},
  };
  for (const auto& [name, src, dst, payload] : cases) {
    SCOPED_TRACE(name);
    auto built = build_udp_packet(*SocketAddr::parse(src), *SocketAddr::parse(dst), payload);
    ASSERT_TRUE(built.has_value()) << to_string(built.error());
    EXPECT_EQ(*built, ip_packet("builders.txt", name));
  }
}

// Both length fields hold 16 bits, so 65535 at most. IPv4 gives up 20 + 8 bytes to headers and
// leaves 65507 for the payload; IPv6 gives up only the 8 of UDP and leaves 65527. Each edge is
// tested on both sides.
TEST(IpUdpBuild, RefusesMixedFamiliesOversizeAndShortBuffers) {
  const auto v4 = *SocketAddr::parse("10.0.0.1:1");
  const auto v6 = *SocketAddr::parse("[2001:db8::1]:1");
  EXPECT_EQ(build_udp_packet(v4, v6, Bytes(4)).error(), UdpBuildError::FamilyMismatch);
  // IPv4 counts its header in the total length, IPv6 does not.
  EXPECT_EQ(build_udp_packet(v4, v4, Bytes(65535 - 28 + 1)).error(), UdpBuildError::TooLarge);
  EXPECT_TRUE(build_udp_packet(v4, v4, Bytes(65535 - 28)).has_value());
  EXPECT_TRUE(build_udp_packet(v6, v6, Bytes(65535 - 8)).has_value());
  EXPECT_EQ(build_udp_packet(v6, v6, Bytes(65535 - 8 + 1)).error(), UdpBuildError::TooLarge);
  // One byte less than the packet needs. The flag of udp_packet_len is false for IPv4 and true for
  // IPv6.
  Bytes small(udp_packet_len(false, 10) - 1);
  EXPECT_EQ(write_udp_packet(small, v4, v4, Bytes(10)).error(), UdpBuildError::ShortBuffer);
  // The five spare bytes show that the writer returns the length of the packet, not of the buffer,
  // and leaves the rest as it was.
  Bytes exact(udp_packet_len(true, 10) + 5, 0xEE);
  EXPECT_EQ(write_udp_packet(exact, v6, v6, Bytes(10)), udp_packet_len(true, 10));
  EXPECT_EQ(exact.back(), 0xEE);  // nothing written past the packet
}

TEST(IpIcmpUnreachable, QuotesTheOffendingPacketAsScapyDoes) {
  // The 540-byte and the 2000-byte packet each appear under two limits with one expected answer:
  // once the limit is large enough, raising it further adds nothing to the quote.
  const std::tuple<const char*, const char*, std::size_t, bool> cases[] = {
      {"offending4", "unreach4", 1240, false},
      // The largest IPv4 packet answered: 540 bytes in a 568-byte answer.
      {"offending4_540", "unreach4_540", 556, false},
      {"offending4_540", "unreach4_540", 100000, false},
      // IPv6 quotes the first 1232 bytes of a 2000-byte request: 1280 in all.
      {"offending6_2000", "unreach6_2000", 1240, true},
      {"offending6_2000", "unreach6_2000", 65535, true},
  };
  for (const auto& [offending, expected, limit, v6] : cases) {
    SCOPED_TRACE(std::string(expected) + " limit " + std::to_string(limit));
    const Bytes packet = ip_packet("builders.txt", offending);
    auto built = v6 ? build_icmpv6_unreachable(packet, limit) : build_icmpv4_unreachable(packet, limit);
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    EXPECT_EQ(*built, ip_packet("builders.txt", expected));
  }
  // Checks the stored answers themselves, as IP header, ICMP header and quote: 20 + 8 + 540 = 568
  // for IPv4, 40 + 8 + 1232 = 1280 for IPv6.
  EXPECT_EQ(ip_packet("builders.txt", "unreach4_540").size(), 568u);
  EXPECT_EQ(ip_packet("builders.txt", "unreach6_2000").size(), 1280u);
}

TEST(IpIcmpUnreachable, RefusesWhatItCannotQuote) {
  const Bytes v4 = ip_packet("builders.txt", "offending4");
  const Bytes v4_540 = ip_packet("builders.txt", "offending4_540");
  Bytes v4_541 = v4_540;
  v4_541.push_back(0);
  // The total length at offset 2 has to follow the added byte. Left at 540 it would make the
  // packet Malformed, like the lying one below, and the size limit would go untested.
  base::wire::store_be16(base::ByteSpan(v4_541).subspan(2), 541);
  const Bytes v6 = ip_packet("builders.txt", "offending6_2000");
  Bytes lying = v4;
  // Byte 3 is the low half of the total length; flipping its lowest bit puts the field one off
  // from the real size.
  lying[3] ^= 1;
  const std::tuple<const char*, Bytes, bool, std::size_t, IcmpReplyErrorKind> cases[] = {
      {"541 bytes: quoted whole or not at all", v4_541, false, 100000, E::QuoteTooSmall},
      {"540 bytes under a limit of 555", v4_540, false, 555, E::QuoteTooSmall},
      {"IPv4 limit 7", v4, false, 7, E::QuoteTooSmall},
      {"IPv6 limit 40", v6, true, 40, E::QuoteTooSmall},
      {"IPv6 limit 47", v6, true, 47, E::QuoteTooSmall},
      {"IPv6 to the IPv4 builder", v6, false, 1240, E::FamilyMismatch},
      {"IPv4 to the IPv6 builder", v4, true, 1240, E::FamilyMismatch},
      {"19 bytes", Bytes(v4.begin(), v4.begin() + 19), false, 1240, E::Malformed},
      {"lying total length", lying, false, 1240, E::Malformed},
  };
  // The flag picks the builder regardless of the packet's own family, which is what makes the two
  // FamilyMismatch cases possible.
  for (const auto& [name, packet, v6_builder, limit, kind] : cases) {
    SCOPED_TRACE(name);
    auto built = v6_builder ? build_icmpv6_unreachable(packet, limit) : build_icmpv4_unreachable(packet, limit);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().kind, kind);
  }
  // The smallest IPv6 limit that quotes: 48 bytes, of which 40 are quote.
  auto smallest = build_icmpv6_unreachable(v6, 48);
  ASSERT_TRUE(smallest.has_value());
  // The limit covers the ICMPv6 header and the quote but not the IPv6 header in front of them: 40
  // + 8 + 40 = 88.
  EXPECT_EQ(smallest->size(), 88u);
}

// The request is a whole IP packet, while the received reply starts at its ICMP type byte with no
// IP header before it. The result is a whole IP packet again, compared byte for byte, checksums
// included.
TEST(IpIcmpEcho, RebuiltReplyCarriesTheRequestsIdentifier) {
  for (const char* family : {"echo4", "echo6"}) {
    SCOPED_TRACE(family);
    const std::string f = family;
    auto built =
        rebuild_echo_reply(ip_packet("builders.txt", f + "_request"), ip_packet("builders.txt", f + "_received"));
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    EXPECT_EQ(*built, ip_packet("builders.txt", f + "_reply"));
  }
}

TEST(IpIcmpEcho, RebuildRefusesOtherMessages) {
  const Bytes request = ip_packet("builders.txt", "echo4_request");
  Bytes received = ip_packet("builders.txt", "echo4_received");
  Bytes unreachable = received;
  // Byte 0 is the ICMP type, and 3 is Destination Unreachable in ICMPv4. The error has to report
  // this type.
  unreachable[0] = 3;
  Bytes coded = received;
  // Byte 1 is the code. The type stays 0, the right one for an IPv4 echo reply, so the error
  // carries 0 although the code is the reason for the refusal.
  coded[1] = 1;
  Bytes v6_reply_to_v4 = received;
  // 129 means an echo reply only in ICMPv6, so the type accepted depends on the family of the
  // request.
  v6_reply_to_v4[0] = kIcmpv6EchoReply;
  const std::tuple<const char*, Bytes, Bytes, IcmpReplyError> cases[] = {
      {"type 3", request, unreachable, {E::NotEchoReply, 3}},
      {"code 1", request, coded, {E::NotEchoReply, 0}},
      {"ICMPv6 reply to an IPv4 request", request, v6_reply_to_v4, {E::NotEchoReply, 129}},
      {"7-byte reply", request, Bytes(received.begin(), received.begin() + 7), {E::Malformed}},
      {"request of 19 bytes", Bytes(request.begin(), request.begin() + 19), received, {E::Malformed}},
  };
  for (const auto& [name, req, got, error] : cases) {
    SCOPED_TRACE(name);
    auto built = rebuild_echo_reply(req, got);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), error);
  }
  // NotEchoReply prints the type it received; QuoteTooSmall, built without a number, prints its
  // name alone.
  EXPECT_EQ(IcmpReplyError({E::NotEchoReply, 3}).to_string(), "NotEchoReply { received: 3 }");
  EXPECT_EQ(IcmpReplyError({E::QuoteTooSmall}).to_string(), "QuoteTooSmall");
}

TEST(IpIcmpEcho, LocalRequestsAreAnsweredInPlace) {
  for (const char* family : {"local4", "local6"}) {
    SCOPED_TRACE(family);
    const std::string f = family;
    Bytes packet = ip_packet("builders.txt", f + "_request");
    // Parsing comes first, since answer_echo_in_place needs the parsed fields along with the bytes
    // it overwrites.
    auto parsed = parse_ip_packet(packet);
    ASSERT_TRUE(parsed.has_value());
    ASSERT_TRUE(answer_echo_in_place(packet, *parsed));
    EXPECT_EQ(packet, ip_packet("builders.txt", f + "_reply"));
  }
}

// Only echo requests are turned around or passed on: a timestamp request
// (type 13), an echo reply, a request without its 8-byte header.
TEST(IpIcmpEcho, OtherMessagesAreLeftAlone) {
  const Bytes request = ip_packet("builders.txt", "local4_request");
  Bytes timestamp = request;
  // Behind a 20-byte IPv4 header, byte 20 is the ICMP type.
  timestamp[20] = 13;
  Bytes reply = request;
  reply[20] = kIcmpv4EchoReply;
  // 27 bytes are the 20 of the IPv4 header and 7 of ICMP, one short of an echo header. The total
  // length is then set to 27 as well, or parse_ip_packet would refuse the packet before the echo
  // code sees it.
  Bytes short_header(request.begin(), request.begin() + 27);
  base::wire::store_be16(base::ByteSpan(short_header).subspan(2), 27);
  for (const Bytes& input : {timestamp, reply, short_header}) {
    Bytes packet = input;
    auto parsed = parse_ip_packet(packet);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_FALSE(answer_echo_in_place(packet, *parsed));
    // A refusal must leave the bytes as they were, so that the caller can still use the packet.
    EXPECT_EQ(packet, input);
    EXPECT_FALSE(echo_request_ids(packet).has_value());
  }
  // The unedited requests do yield their ids, so the empty results above come from the edits
  // alone.
  EXPECT_EQ(echo_request_ids(request), (EchoIds{0x0101, 9}));
  EXPECT_EQ(echo_request_ids(ip_packet("builders.txt", "local6_request")), (EchoIds{0x0202, 10}));
}

}  // namespace builders_test
}  // namespace vexa::proto::ip

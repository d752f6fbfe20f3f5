// The IP packet parser and the checksums: refusals with their numbers, the
// fields of packets that pass, checksums against scapy's, and the TCP
// rewrite of the NAT path.
#include "proto/ip/packet.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/wire.hpp"
#include "ip_data.hpp"

namespace vexa::proto::ip {
namespace packet_test {

using base::Bytes;
using base::IpAddr;
using base::SocketAddr;
using K = PacketParseErrorKind;

// An IPv4 packet of `len` bytes: version/IHL byte, total-length field and
// protocol as given; a TCP header with `data_offset` when there is room.
Bytes v4(std::size_t len, std::uint8_t protocol, std::uint8_t ihl = 5, std::optional<std::uint16_t> total = {},
         std::uint8_t data_offset = 5, std::uint16_t frag = 0) {
  Bytes p(len, 0);
  if (len > 0) p[0] = static_cast<std::uint8_t>(0x40 | ihl);
  if (len >= 20) {
    base::wire::store_be16(base::ByteSpan(p).subspan(2), total.value_or(static_cast<std::uint16_t>(len)));
    base::wire::store_be16(base::ByteSpan(p).subspan(6), frag);
    p[9] = protocol;
    const std::uint8_t src[] = {10, 0, 0, 2};
    const std::uint8_t dst[] = {203, 0, 113, 5};
    std::copy(std::begin(src), std::end(src), p.begin() + 12);
    std::copy(std::begin(dst), std::end(dst), p.begin() + 16);
  }
  const std::size_t tcp = std::size_t{ihl} * 4;
  if (len >= tcp + 20) {
    base::wire::store_be16(base::ByteSpan(p).subspan(tcp), 40000);
    base::wire::store_be16(base::ByteSpan(p).subspan(tcp + 2), 443);
    p[tcp + 12] = static_cast<std::uint8_t>(data_offset << 4);
  }
  return p;
}

// An IPv6 packet with `payload` bytes after the fixed header.
Bytes v6(std::size_t payload, std::uint8_t next, std::optional<std::uint16_t> field = {},
         std::uint8_t data_offset = 5) {
  Bytes p(40 + payload, 0);
  p[0] = 0x60;
  base::wire::store_be16(base::ByteSpan(p).subspan(4), field.value_or(static_cast<std::uint16_t>(payload)));
  p[6] = next;
  p[23] = 1;  // 0::1 -> 0::2 with a 2001:db8 prefix
  p[8] = 0x20, p[9] = 0x01, p[10] = 0x0d, p[11] = 0xb8;
  p[39] = 2;
  p[24] = 0x20, p[25] = 0x01, p[26] = 0x0d, p[27] = 0xb8;
  if (payload >= 20) {
    base::wire::store_be16(base::ByteSpan(p).subspan(40), 5555);
    base::wire::store_be16(base::ByteSpan(p).subspan(42), 80);
    p[52] = static_cast<std::uint8_t>(data_offset << 4);
  }
  return p;
}

struct RefusalCase {
  const char* name;
  Bytes packet;
  PacketParseError error;
};

// Every refusal of the parser, the hostile shapes a client can send into
// the device among them: each gives its kind and the numbers that explain
// it, and none reads past the packet.
TEST(IpPacketParse, RefusesBadShapesWithTheirNumbers) {
  const RefusalCase cases[] = {
      {"version 5",
       [] {
         auto p = v4(20, 17);
         p[0] = 0x55;
         return p;
       }(),
       {K::UnsupportedVersion, 5}},
      {"version 0", Bytes(20, 0), {K::UnsupportedVersion, 0}},
      {"empty", Bytes{}, {K::UnsupportedVersion, 0}},
      {"IHL 4", v4(20, 17, 4), {K::Ipv4HeaderLengthTooSmall, 4, 20}},
      {"IHL 15 in 40 bytes", v4(40, 17, 15), {K::Ipv4HeaderTruncated, 15, 60, 40}},
      {"19 bytes", v4(19, 17), {K::Ipv4HeaderTruncated, 5, 20, 19}},
      {"1 byte", Bytes{0x45}, {K::Ipv4HeaderTruncated, 5, 20, 1}},
      {"trailing bytes", v4(44, 17, 5, 40), {K::Ipv4TotalLengthMismatch, 44, 40}},
      {"total length lies long", v4(60, 6, 5, 1500), {K::Ipv4TotalLengthMismatch, 60, 1500}},
      {"total length lies short", v4(60, 6, 5, 20), {K::Ipv4TotalLengthMismatch, 60, 20}},
      {"TCP with 19 bytes", v4(39, 6), {K::TcpHeaderTruncated, 19}},
      {"TCP data offset 4", v4(60, 6, 5, {}, 4), {K::TcpDataOffsetInvalid, 40, 4}},
      {"TCP data offset 15 in 40 bytes", v4(60, 6, 5, {}, 15), {K::TcpDataOffsetInvalid, 40, 15}},
      {"TCP behind IPv4 options, short", v4(43, 6, 6), {K::TcpHeaderTruncated, 19}},
      {"IPv6 of 39 bytes",
       [] {
         auto p = v6(0, 59);
         p.pop_back();
         return p;
       }(),
       {K::Ipv6Truncated, 39}},
      {"IPv6 payload 1 in 40 bytes", v6(0, 59, 1), {K::Ipv6PayloadLengthMismatch, 40, 1}},
      {"IPv6 payload lies long", v6(100, 17, 9000), {K::Ipv6PayloadLengthMismatch, 140, 9000}},
      {"IPv6 TCP with 19 bytes", v6(19, 6), {K::TcpHeaderTruncated, 19}},
      {"IPv6 TCP data offset 4", v6(20, 6, {}, 4), {K::TcpDataOffsetInvalid, 20, 4}},
      {"IPv6 TCP data offset 15", v6(40, 6, {}, 15), {K::TcpDataOffsetInvalid, 40, 15}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_ip_packet(c.packet);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error) << parsed.error().to_string();
  }
}

TEST(IpPacketParse, ErrorTextsNameTheirNumbers) {
  EXPECT_EQ(PacketParseError({K::Ipv4TotalLengthMismatch, 44, 40}).to_string(),
            "Ipv4TotalLengthMismatch { packet_len: 44, total_len: 40 }");
  EXPECT_EQ(PacketParseError({K::Ipv4HeaderTruncated, 15, 60, 40}).to_string(),
            "Ipv4HeaderTruncated { ihl: 15, header_len: 60, packet_len: 40 }");
  EXPECT_EQ(PacketParseError({K::UnsupportedVersion, 5}).to_string(), "UnsupportedVersion { version: 5 }");
}

struct AcceptCase {
  const char* name;
  Bytes packet;
  std::uint8_t version;
  std::uint8_t protocol;
  bool fragment;
  std::uint32_t header_len;
  std::optional<TcpPorts> tcp;
};

TEST(IpPacketParse, AcceptedPacketsSayWhereTheirFieldsAre) {
  const AcceptCase cases[] = {
      {"UDP, 20-byte header only", v4(20, 17), 4, 17, false, 20, std::nullopt},
      {"TCP, minimal", v4(40, 6), 4, 6, false, 20, TcpPorts{20, 40000, 443}},
      {"TCP with options and data", v4(100, 6, 5, {}, 15), 4, 6, false, 20, TcpPorts{60, 40000, 443}},
      {"TCP behind IPv4 options", v4(44, 6, 6), 4, 6, false, 24, TcpPorts{20, 40000, 443}},
      // A fragment is taken whatever its protocol, without its TCP header:
      // the malformed one here would be refused unfragmented.
      {"more fragments, bad TCP", v4(30, 6, 5, {}, 4, 0x2000), 4, 6, true, 20, std::nullopt},
      {"fragment offset, DF", v4(60, 6, 5, {}, 5, 0x4000 | 0x00B9), 4, 6, true, 20, std::nullopt},
      {"don't-fragment alone", v4(40, 6, 5, {}, 5, 0x4000), 4, 6, false, 20, TcpPorts{20, 40000, 443}},
      {"protocol 255", v4(21, 255), 4, 255, false, 20, std::nullopt},
      {"IPv6 no next header", v6(0, 59), 6, 59, false, 40, std::nullopt},
      {"IPv6 TCP", v6(32, 6, {}, 8), 6, 6, false, 40, TcpPorts{32, 5555, 80}},
      // Extension headers are not walked: TCP behind hop-by-hop is protocol 0.
      {"IPv6 hop-by-hop", v6(28, 0), 6, 0, false, 40, std::nullopt},
      {"IPv6 fragment header", v6(28, 44), 6, 44, true, 40, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_ip_packet(c.packet);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
    EXPECT_EQ(parsed->version, c.version);
    EXPECT_EQ(parsed->protocol, c.protocol);
    EXPECT_EQ(parsed->is_fragment, c.fragment);
    EXPECT_EQ(parsed->header_len, c.header_len);
    EXPECT_EQ(parsed->total_len, c.packet.size());
    EXPECT_EQ(parsed->tcp, c.tcp);
    if (c.version == 4) {
      EXPECT_EQ(parsed->src, IpAddr::v4(10, 0, 0, 2));
      EXPECT_EQ(parsed->dst, IpAddr::v4(203, 0, 113, 5));
      EXPECT_EQ(parsed->src_range, ByteRange(12, 16));
      EXPECT_EQ(parsed->dst_range, ByteRange(16, 20));
      EXPECT_EQ(parsed->header_checksum_range, ByteRange(10, 12));
    } else {
      EXPECT_EQ(parsed->src, *IpAddr::parse("2001:db8::1"));
      EXPECT_EQ(parsed->dst, *IpAddr::parse("2001:db8::2"));
      EXPECT_EQ(parsed->src_range, ByteRange(8, 24));
      EXPECT_EQ(parsed->dst_range, ByteRange(24, 40));
      EXPECT_FALSE(parsed->header_checksum_range.has_value());
    }
  }
}

// A packet's stored checksum and what the function computes over the
// packet as it stands (each leaves its own field out, so no clearing).
std::pair<std::uint16_t, std::uint16_t> transport_checksum(const Bytes& packet, const ParsedPacket& p) {
  const auto segment = base::ConstByteSpan(packet).subspan(p.header_len);
  const auto src = address_bytes(p.src);
  const auto dst = address_bytes(p.dst);
  switch (p.protocol) {
    case kProtoTcp: return {base::wire::load_be16(segment.subspan(16)), tcp_checksum(segment, src, dst)};
    case kProtoUdp: return {base::wire::load_be16(segment.subspan(6)), udp_checksum(segment, src, dst)};
    case kProtoIcmp: return {base::wire::load_be16(segment.subspan(2)), icmpv4_checksum(segment)};
    case kProtoIcmpv6: return {base::wire::load_be16(segment.subspan(2)), icmpv6_checksum(segment, src, dst)};
  }
  ADD_FAILURE() << "protocol " << int{p.protocol};
  return {0, 1};
}

// Packets scapy built and checksummed (odd lengths, IPv4 options, TCP
// options, an empty UDP payload, a UDP sum that comes out as 0xFFFF): every
// checksum computed here equals the one scapy stored.
TEST(IpChecksums, AgreeWithScapy) {
  const auto cases = test::ip_data("checksums.txt");
  ASSERT_GE(cases.size(), 10u);
  for (const auto& [name, packets] : cases) {
    SCOPED_TRACE(name);
    const Bytes& packet = packets.at(0);
    auto parsed = parse_ip_packet(packet);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
    if (parsed->version == 4) {
      EXPECT_EQ(ipv4_header_checksum(packet, parsed->header_len),
                base::wire::load_be16(base::ConstByteSpan(packet).subspan(10)));
    }
    const auto [stored, computed] = transport_checksum(packet, *parsed);
    EXPECT_EQ(computed, stored);
  }
}

TEST(IpChecksums, UdpSumOfAllOnesIsSentAsFfffNotZero) {
  const Bytes packet = test::ip_packet("checksums.txt", "udp4_sum_ffff");
  auto parsed = parse_ip_packet(packet);
  ASSERT_TRUE(parsed.has_value());
  const auto udp = base::ConstByteSpan(packet).subspan(20);
  EXPECT_EQ(udp_checksum(udp, address_bytes(parsed->src), address_bytes(parsed->dst)), 0xFFFF);
  // The plain sum of pseudo-header, header and payload is 0xFFFF, whose
  // complement is the 0 that the field cannot carry.
  Bytes covered;
  for (const auto* part : {&parsed->src, &parsed->dst}) {
    const auto bytes = address_bytes(*part);
    covered.insert(covered.end(), bytes.begin(), bytes.end());
  }
  covered.insert(covered.end(), {0, kProtoUdp, 0, static_cast<std::uint8_t>(udp.size())});
  covered.insert(covered.end(), udp.begin(), udp.begin() + 6);
  covered.insert(covered.end(), udp.begin() + 8, udp.end());
  EXPECT_EQ(ones_complement_sum(covered), 0xFFFF);
}

// The sum over segments long enough to carry out of 32 bits many times,
// and odd lengths, against a plain 64-bit reference.
TEST(IpChecksums, SumKeepsEveryCarryAndPadsAnOddByte) {
  auto reference = [](const Bytes& b) {
    std::uint64_t s = 0;
    for (std::size_t i = 0; i < b.size(); i += 2) s += (std::uint64_t{b[i]} << 8) | (i + 1 < b.size() ? b[i + 1] : 0);
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    return static_cast<std::uint16_t>(s);
  };
  std::mt19937 rng(7);
  for (const std::size_t len :
       {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{65535}, std::size_t{200001}}) {
    for (const bool ones : {true, false}) {
      Bytes b(len);
      for (auto& x : b) x = ones ? 0xFF : static_cast<std::uint8_t>(rng());
      SCOPED_TRACE(std::to_string(len) + (ones ? " bytes of 0xFF" : " random bytes"));
      EXPECT_EQ(ones_complement_sum(b), reference(b));
    }
  }
  // "ab c" sums as 0x6162 + 0x6300.
  EXPECT_EQ(ones_complement_sum(Bytes{0x61, 0x62, 0x63}), 0x6162 + 0x6300);
}

TEST(IpAddressFilter, ForwardsOnlyUnicastWorthHandling) {
  const std::pair<const char*, bool> cases[] = {
      {"10.0.0.1", true},
      {"198.18.0.1", true},
      {"240.0.0.1", true},
      {"192.168.1.1", true},
      {"127.0.0.1", false},
      {"127.255.0.9", false},
      {"169.254.1.1", false},
      {"239.255.255.250", false},
      {"224.0.0.1", false},
      {"0.0.0.0", false},
      {"255.255.255.255", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:192.0.2.1", true},
      {"::ffff:224.0.0.5", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"fec0::1", true},
      {"ff02::1", false},
      {"::1", false},
      {"::", false},
      {"fd00::1", true},
      {"2001:db8::1", true},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto address = IpAddr::parse(text);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(is_forwardable_address(*address), expected);
  }
}

// The NAT path's rewrite, byte for byte what scapy builds for the new
// addresses and ports: the client's SYN towards the listener, the
// listener's SYN-ACK back to the client, IPv6 data.
TEST(IpTcpRewrite, MatchesScapyBothWays) {
  const std::tuple<const char*, SocketAddr, SocketAddr> cases[] = {
      {"v4_client_syn", *SocketAddr::parse("198.18.0.2:10000"), *SocketAddr::parse("198.18.0.1:31337")},
      {"v4_listener_synack", *SocketAddr::parse("203.0.113.5:443"), *SocketAddr::parse("10.0.0.2:40000")},
      {"v6_client_data", *SocketAddr::parse("[fdfe:dcba:9876::2]:65535"),
       *SocketAddr::parse("[fdfe:dcba:9876::1]:31338")},
  };
  for (const auto& [name, src, dst] : cases) {
    SCOPED_TRACE(name);
    Bytes packet = test::ip_packet("rewrites.txt", name, 0);
    const Bytes expected = test::ip_packet("rewrites.txt", name, 1);
    auto parsed = parse_ip_packet(packet);
    ASSERT_TRUE(parsed.has_value());
    ASSERT_TRUE(rewrite_tcp(packet, *parsed, src, dst));
    EXPECT_EQ(packet, expected);
  }
}

TEST(IpTcpRewrite, RefusesWhatItCannotRewrite) {
  Bytes packet = test::ip_packet("rewrites.txt", "v4_client_syn", 0);
  const Bytes before = packet;
  auto parsed = parse_ip_packet(packet);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_FALSE(rewrite_tcp(packet, *parsed, *SocketAddr::parse("[::1]:1"), *SocketAddr::parse("1.2.3.4:2")));
  ParsedPacket fragment = *parsed;
  fragment.is_fragment = true;
  fragment.tcp.reset();
  EXPECT_FALSE(rewrite_tcp(packet, fragment, *SocketAddr::parse("1.1.1.1:1"), *SocketAddr::parse("1.2.3.4:2")));
  EXPECT_EQ(packet, before);
}

// Random bytes, and scapy's packets cut or with a lying length at every
// position: the parser refuses or accepts, and what it accepts lies inside
// the packet.
TEST(IpPacketParse, RandomAndCutPacketsStayInsideTheirBytes) {
  std::vector<Bytes> inputs;
  for (const auto& [name, packets] : test::ip_data("checksums.txt")) {
    const Bytes& full = packets.at(0);
    for (std::size_t n = 0; n <= full.size(); ++n) inputs.emplace_back(full.begin(), full.begin() + n);
  }
  std::mt19937 rng(35);
  for (int i = 0; i < 3000; ++i) {
    Bytes b(rng() % 120);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    if (!b.empty() && i % 2 == 0) b[0] = static_cast<std::uint8_t>((i % 4 == 0 ? 0x40 : 0x60) | (b[0] & 0x0F));
    inputs.push_back(std::move(b));
  }
  std::size_t accepted = 0;
  for (const auto& input : inputs) {
    auto parsed = parse_ip_packet(input);
    if (!parsed) continue;
    ++accepted;
    ASSERT_EQ(parsed->total_len, input.size());
    ASSERT_LE(parsed->header_len, input.size());
    ASSERT_LE(parsed->dst_range.second, input.size());
    if (parsed->tcp) {
      ASSERT_LE(parsed->header_len + parsed->tcp->header_len, input.size());
    }
  }
  EXPECT_GT(accepted, 0u);
}

}  // namespace packet_test
}  // namespace vexa::proto::ip

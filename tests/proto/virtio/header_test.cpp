/*
 * Drives the virtio net header codec, the checksum helpers and the receive split with fixed
 * vectors, reference packets and random input. Builders in virtio_packets.hpp make a packet,
 * frame() puts an encoded header before it, and deliver_frame splits or passes it into Slots,
 * whose lengths and bytes are then compared. The builders use the checksum functions under test,
 * so their output is first matched against the scapy packets. Frames are built anew for each call.
 * Refusals are checked by error kind and exact text, so a changed message breaks tests here.
 */
#include "proto/virtio/header.hpp"

#include <gtest/gtest.h>

#include <random>

#include "proto/virtio/virtio_packets.hpp"

namespace vexa::virtio_test {
namespace {

using virtio::ByteOrder;
using virtio::GsoKind;
using virtio::VirtioNetHeader;
using Kind = virtio::VirtioGsoError::Kind;

constexpr ByteOrder kBothOrders[] = {ByteOrder::Little, ByteOrder::Big};

const char* order_name(ByteOrder order) { return order == ByteOrder::Big ? "big" : "little"; }

TEST(VirtioHeader, FieldsLayOutInTheGivenOrder) {
  // The bytes of each 16-bit field differ and no value repeats, so a swapped pair or two exchanged
  // fields shows up. The two leading one-byte fields read the same in either order.
  const VirtioNetHeader h{0x01, 0x04, 0x1122, 0x3344, 0x5566, 0x7788};
  const struct {
    ByteOrder order;
    Bytes wire;
  } cases[] = {
      {ByteOrder::Little, testing::hex("01 04 2211 4433 6655 8877")},
      {ByteOrder::Big, testing::hex("01 04 1122 3344 5566 7788")},
  };
  for (const auto& c : cases) {
    // The buffer has its full size before the call; the expected wire form is ten bytes, two
    // single ones and four 16-bit fields.
    Bytes out(virtio::kHeaderLen);
    virtio::encode_header(h, out, c.order);
    EXPECT_EQ(out, c.wire) << order_name(c.order);
    EXPECT_EQ(virtio::decode_header(c.wire, c.order), h) << order_name(c.order);
  }
}

TEST(VirtioHeader, GsoKindsMapBothWaysAndRefuseTheRest) {
  const struct {
    std::uint8_t type;
    GsoKind kind;
    const char* name;
  } known[] = {{0, GsoKind::None, "GSONone"},
               {1, GsoKind::TcpV4, "GSOTCPv4"},
               {4, GsoKind::TcpV6, "GSOTCPv6"},
               {5, GsoKind::UdpL4, "GSOUDPL4"}};
  for (const auto& c : known) {
    EXPECT_EQ(virtio::gso_kind_of(c.type), c.kind);
    EXPECT_EQ(virtio::gso_type_of(c.kind), c.type);
    EXPECT_EQ(virtio::gso_kind_name(c.kind), c.name);
  }
  // 2, 3 and 6 are the neighbours of the known values. 0x81 is type 1 with the top bit set, which
  // must not be masked off and taken for TCPv4.
  for (const std::uint8_t other : {2, 3, 6, 0x80, 0x81, 0xFF}) EXPECT_FALSE(virtio::gso_kind_of(other)) << int(other);
}

// Our builder, hence internet_checksum and pseudo_header_sum, gives scapy's
// bytes: IPv4 and IPv6, TCP and UDP, odd lengths, options.
TEST(VirtioChecksum, MatchesScapyOnBothFamiliesAndOddLengths) {
  const auto& s = scapy_packets();
  ASSERT_FALSE(s.empty()) << "scapy_packets.txt not found";
  // Flags 0x19 are FIN, PSH and ACK. The split test below needs FIN and PSH set here to show that
  // they move to the last segment only.
  EXPECT_EQ(tcp_packet({.flags = 0x19, .payload = pattern(3000, 3)}), s.at("tcp4_super"));
  EXPECT_EQ(udp_packet({.v6 = true, .payload = pattern(3200, 11)}), s.at("udp6_super"));
  // Every scapy packet verifies when its fields are recomputed from zero.
  const struct {
    const char* name;
    bool v6;
    std::uint8_t protocol;
    // Offset of the checksum from the start of the transport header: 16 for TCP, 6 for UDP.
    std::size_t field;
  } cases[] = {{"udp4_odd", false, 17, 6},
               {"tcp6_odd", true, 6, 16},
               {"tcp4_opts", false, 6, 16},
               {"tcp4_seg2", false, 6, 16},
               {"udp6_seg2", true, 17, 6}};
  for (const auto& c : cases) {
    const Bytes want = s.at(c.name);
    Bytes got = want;
    const std::size_t iph = c.v6 ? 40 : 20;
    // Only IPv4 has a header checksum. Its field is zeroed first because the sum covers it, and
    // the sum is inverted here because internet_checksum returns it folded but not complemented.
    if (!c.v6) {
      put16(got, 10, 0);
      put16(got, 10, static_cast<std::uint16_t>(~virtio::internet_checksum(virtio::ConstByteSpan(got).first(20))));
    }
    fill_l4_checksum(got, iph, c.field, c.protocol, c.v6);
    EXPECT_EQ(got, want) << c.name;
  }
}

TEST(VirtioChecksum, SumsFoldAndStartFromTheInitialValue) {
  // 0xffff + 0xffff is 0x1fffe; adding the carry back gives 0xfffe + 1 = 0xffff.
  EXPECT_EQ(virtio::internet_checksum(testing::hex("ffff ffff")), 0xFFFF);
  EXPECT_EQ(virtio::internet_checksum(testing::hex("12")), 0x1200);  // odd byte is the high one
  // 0xffff + 1 is 0x10000, which folds to 1. The initial value is how a pseudo-header sum enters
  // the checksum.
  EXPECT_EQ(virtio::internet_checksum(testing::hex("0001"), 0xFFFF), 0x0001);
  // Empty input must still fold an initial value wider than 16 bits.
  EXPECT_EQ(virtio::internet_checksum({}, 0x1FFFE), 0xFFFF);
  // A 64 KiB run of 0xff stays 0xffff through the periodic folds.
  EXPECT_EQ(virtio::internet_checksum(Bytes(65536 + 10, 0xFF)), 0xFFFF);
}

// Header for a TCPv4 super-packet without options: 40 is 20 bytes of IP plus 20 of TCP, and the
// checksum field lies at 20 + 16 = byte 36. The size is the payload carried by each segment but
// the last, which may be shorter.
VirtioNetHeader tcp4_gso(std::uint16_t size) { return {virtio::kNeedsCsum, virtio::kGsoTypeTcpV4, 40, size, 20, 16}; }

// H 40, G 1000, L 3040: three 1040-byte segments, sequence +0/+1000/+2000,
// identifications +0/+1/+2, FIN and PSH only on the last: byte for byte the
// segments scapy built, in either header order.
TEST(VirtioSplit, TcpSuperPacketBecomesScapysSegments) {
  const auto& s = scapy_packets();
  for (const ByteOrder order : kBothOrders) {
    Bytes f = frame(tcp4_gso(1000), s.at("tcp4_super"), order);
    // One slot more than the three segments need, so that the last check can see a slot left
    // unused.
    Slots out(4, 1500);
    auto n = virtio::deliver_frame(f, order, out.slots);
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_EQ(*n, 3u) << order_name(order);
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(out.packet(k).size(), 1040u);
      EXPECT_EQ(out.packet(k), s.at("tcp4_seg" + std::to_string(k))) << k << " " << order_name(order);
    }
    EXPECT_EQ(out.slots[3].len, 0u);
  }
}

TEST(VirtioSplit, UdpOverIpv6SplitsWithShortLastSegment) {
  const auto& s = scapy_packets();
  // The flags are 0, without kNeedsCsum, yet each segment must come out with its own full
  // checksum. The 3200 payload bytes split into 1200, 1200 and 800 behind 48 header bytes.
  Bytes f = frame({0, virtio::kGsoTypeUdpL4, 48, 1200, 40, 6}, s.at("udp6_super"));
  Slots out(3, 1500);
  auto n = virtio::deliver_frame(f, ByteOrder::Little, out.slots);
  ASSERT_TRUE(n) << n.error().message();
  ASSERT_EQ(*n, 3u);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(out.packet(k), s.at("udp6_seg" + std::to_string(k))) << k;
}

TEST(VirtioSplit, SegmentCountsAndSlotLimits) {
  // 20 + 20 + 2500 bytes. At 1000 per segment that gives packets of 1040, 1040 and 540.
  const Bytes super = tcp_packet({.flags = 0x18, .payload = pattern(2500, 5)});  // L 2540
  {
    Slots out(4, 1500);
    Bytes f = frame(tcp4_gso(1000), super);
    ASSERT_EQ(virtio::deliver_frame(f, ByteOrder::Little, out.slots), 3u);
    EXPECT_EQ(out.slots[0].len, 1040u);
    EXPECT_EQ(out.slots[1].len, 1040u);
    EXPECT_EQ(out.slots[2].len, 540u);
    // Byte 33 is the TCP flags byte, 13 into the header at 20. 0x18 is PSH with ACK, 0x10 is ACK
    // alone.
    EXPECT_EQ(out.packet(2)[33], 0x18);  // PSH kept on the last
    EXPECT_EQ(out.packet(0)[33], 0x10);
  }
  {
    // Two slots: the two segments that fit, and success.
    Slots out(2, 1500);
    Bytes f = frame(tcp4_gso(1000), super);
    // Running out of slots after at least one segment is no error: the count is 2 and the 540-byte
    // tail is dropped. With no slot at all, the next block expects an error instead.
    EXPECT_EQ(virtio::deliver_frame(f, ByteOrder::Little, out.slots), 2u);
    EXPECT_EQ(out.slots[1].len, 1040u);
  }
  {
    // No slot at all, or one too small for the first segment: nothing.
    Slots none(0, 0), small(2, 1039);
    Bytes f = frame(tcp4_gso(1000), super);
    EXPECT_EQ(virtio::deliver_frame(f, ByteOrder::Little, none.slots).error().message(),
              "too many segments after 0 complete segments");
    f = frame(tcp4_gso(1000), super);
    EXPECT_EQ(virtio::deliver_frame(f, ByteOrder::Little, small.slots).error().message(),
              "output slot capacity too small, required 1040");
    EXPECT_EQ(small.slots[0].len, 0u);
  }
  {
    // A second slot too small for the last segment fails the whole frame:
    // never a truncated packet.
    Slots out(3, 1500);
    // Narrows the view of the third slot to one byte less than the 540-byte last segment; the
    // first two segments still fit.
    out.slots[2].storage = out.slots[2].storage.first(539);
    Bytes f = frame(tcp4_gso(1000), super);
    EXPECT_EQ(virtio::deliver_frame(f, ByteOrder::Little, out.slots).error().message(),
              "output slot capacity too small, required 540");
    // The first two slots must read 0 as well, although their segments fitted, so a caller can't
    // take part of a failed frame for packets.
    for (const auto& slot : out.slots) EXPECT_EQ(slot.len, 0u);
  }
}

// A payload one byte short of gso_size is one packet; exactly gso_size is
// one segment through the split (its checksum then computed in full).
TEST(VirtioSplit, SinglePacketsAtTheSegmentBoundary) {
  Bytes short_one = tcp_packet({.payload = pattern(999, 9)});
  Slots out(2, 1500);
  // The 1039 bytes are below 40 + 1000, so the packet goes out unsplit, and with flags 0 its
  // checksum is left as built.
  Bytes f = frame({0, virtio::kGsoTypeTcpV4, 40, 1000, 20, 16}, short_one);
  ASSERT_EQ(virtio::deliver_frame(f, ByteOrder::Little, out.slots), 1u);
  EXPECT_EQ(out.packet(0), short_one);

  Bytes exact = tcp_packet({.payload = pattern(1000, 9)});
  Bytes broken = exact;
  // Byte 36 is the checksum field. Since the result must equal the packet as built, the old value
  // may not leak into the new sum.
  put16(broken, 36, 0xDEAD);  // the split recomputes it
  f = frame(tcp4_gso(1000), broken);
  ASSERT_EQ(virtio::deliver_frame(f, ByteOrder::Little, out.slots), 1u);
  EXPECT_EQ(out.packet(0), exact);
}

// The kernel leaves the pseudo-header sum in the field and asks for the
// rest (a GSO-none packet with NEEDS_CSUM): the full checksum comes out.
TEST(VirtioSplit, PartialChecksumIsCompleted) {
  for (const bool v6 : {false, true}) {
    const Bytes whole = tcp_packet({.v6 = v6, .payload = pattern(333, 1)});
    Bytes partial = whole;
    const std::size_t iph = v6 ? 40 : 20;
    // Source address position and length: bytes 12 to 15 in IPv4, 8 to 23 in IPv6. The destination
    // follows directly, hence at + n below.
    const std::size_t at = v6 ? 8 : 12, n = v6 ? 16 : 4;
    const virtio::ConstByteSpan span(partial);
    // The sum is stored without inverting it. Summing the segment with this value in the field
    // then counts the pseudo-header once, and inverting that total gives the final checksum.
    put16(partial, iph + 16,
          virtio::pseudo_header_sum(6, span.subspan(at, n), span.subspan(at + n, n),
                                    static_cast<std::uint32_t>(partial.size() - iph)));
    for (const ByteOrder order : kBothOrders) {
      Bytes f = frame({virtio::kNeedsCsum, 0, 0, 0, static_cast<std::uint16_t>(iph), 16}, partial, order);
      Slots out(1, 1500);
      ASSERT_EQ(virtio::deliver_frame(f, order, out.slots), 1u);
      EXPECT_EQ(out.packet(0), whole) << v6 << order_name(order);
    }
  }
}

// Every refusal, in the order the checks run, with its text.
TEST(VirtioSplit, RefusedFramesNameTheirFault) {
  const Bytes tcp4 = tcp_packet({.payload = pattern(2000, 2)});
  const Bytes tcp6 = tcp_packet({.v6 = true, .payload = pattern(2000, 2)});
  const Bytes udp4 = udp_packet({.payload = pattern(2000, 2)});
  // Takes the packet by value, so the shared packets stay intact for the other cases.
  auto with = [](Bytes p, std::size_t at, std::uint8_t v) {
    p[at] = v;
    return p;
  };
  // The offsets sit right at the limits. tcp4 is 2040 bytes long, so a checksum at 20 + 2020
  // starts exactly at its end, and csum_start 2040 puts the data offset byte beyond it. 65528 + 8
  // is 65536, one more than 16 bits hold. A data offset of 4 words is 16 bytes, below the 20-byte
  // minimum. Offset 8 is the first byte after a UDP header. When adding a case, keep the fields
  // that are checked earlier valid, or another error comes first.
  const struct {
    const char* what;
    VirtioNetHeader h;
    Bytes packet;
    Kind kind;
    const char* text;
  } cases[] = {
      {"gso type 3", {0, 3, 40, 1000, 20, 16}, tcp4, Kind::UnsupportedGsoType, "unsupported virtio gsoType: 3"},
      {"ecn bit", {0, 0x81, 40, 1000, 20, 16}, tcp4, Kind::UnsupportedGsoType, "unsupported virtio gsoType: 129"},
      {"data offset past the end",
       {0, 1, 40, 1000, 2040, 16},
       tcp4,
       Kind::PacketShorterThanHeader,
       "packet is too short for the tcp data offset"},
      {"data offset 4",
       {0, 1, 40, 1000, 20, 16},
       with(tcp4, 32, 0x40),
       Kind::PacketShorterThanHeader,
       "tcp header len is invalid"},
      {"udp csum_start 65528",
       {0, 5, 0, 1000, 65528, 6},
       udp4,
       Kind::PacketShorterThanHeader,
       "udp header length overflow"},
      {"checksum field past the end",
       {0, 0, 0, 0, 20, 2020},
       tcp4,
       Kind::ChecksumOffsetOutOfBounds,
       "end of checksum offset exceeds packet length"},
      {"hdr_len past the end",
       {0, 0, 3000, 0, 20, 16},
       tcp4,
       Kind::PacketShorterThanHeader,
       "packet is shorter than the GSO header length"},
      {"ipv6 under tcpv4",
       {0, 1, 60, 1000, 40, 16},
       tcp6,
       Kind::VersionGsoMismatch,
       "ip header version: 6, gso type: GSOTCPv4"},
      {"ipv4 under tcpv6",
       {0, 4, 40, 1000, 20, 16},
       tcp4,
       Kind::VersionGsoMismatch,
       "ip header version: 4, gso type: GSOTCPv6"},
      {"version 5",
       {0, 5, 28, 1000, 20, 6},
       with(udp4, 0, 0x55),
       Kind::InvalidIpVersion,
       "invalid ip header version: 5"},
      {"csum_start inside the ipv6 header",
       {0, 5, 0, 1000, 20, 6},
       with(tcp6, 6, 17),
       Kind::InvalidHeaderLayout,
       "GSO checksum start precedes the minimum IP header"},
      {"checksum outside the udp header",
       {0, 5, 0, 1000, 20, 8},
       udp4,
       Kind::InvalidHeaderLayout,
       "GSO checksum field lies outside the transport header"},
      {"zero gso size", {0, 1, 40, 0, 20, 16}, tcp4, Kind::ZeroSegmentSize, "zero gso segment size"},
  };
  for (const auto& c : cases) {
    Bytes f = frame(c.h, c.packet);
    Slots out(4, 1500);
    auto got = virtio::deliver_frame(f, ByteOrder::Little, out.slots);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().kind(), c.kind) << c.what;
    EXPECT_EQ(got.error().message(), c.text) << c.what;
  }
  // The short reads: 9 bytes, and IP headers cut short under GSO.
  Slots out(1, 1500);
  // One byte less than the ten-byte header.
  Bytes nine(9, 0);
  EXPECT_EQ(virtio::deliver_frame(nine, ByteOrder::Little, out.slots).error().message(),
            "packet is shorter than the virtio net header");
  // 19 bytes, one short of an IPv4 header. The UDP kind with csum_start 0 and offset 6 stays
  // inside the packet, so the earlier checks pass and the IP length check is reached.
  Bytes v4 = frame({0, 5, 0, 1, 0, 6}, Bytes(testing::hex("45000013 00000000 00110000 00000000 000000")));
  EXPECT_EQ(virtio::deliver_frame(v4, ByteOrder::Little, out.slots).error().message(),
            "packet is shorter than the minimum ipv4 header");
  // 39 bytes, one short of an IPv6 header; the first 0x60 supplies version 6.
  Bytes v6 = frame({0, 5, 0, 1, 0, 6}, Bytes(39, 0x60));
  EXPECT_EQ(virtio::deliver_frame(v6, ByteOrder::Little, out.slots).error().message(),
            "packet is shorter than the minimum ipv6 header");
}

// The data-offset byte is looked at only under a TCP kind.
TEST(VirtioSplit, GsoNoneDoesNotReadTheTcpHeader) {
  Bytes p = tcp_packet({.payload = pattern(10, 2)});
  // The same data offset of 4 that is refused above under TCPv4.
  p[32] = 0x40;
  Bytes f = frame({0, 0, 40, 0, 20, 16}, p);
  Slots out(1, 1500);
  ASSERT_EQ(virtio::deliver_frame(f, ByteOrder::Little, out.slots), 1u);
  EXPECT_EQ(out.packet(0), p);
}

// Hostile frames: lying lengths, offsets and sizes. None may read or write
// out of bounds (the sanitizer builds watch), and a frame that passes never
// gives a packet longer than its slot.
TEST(VirtioSplit, RandomFramesAreRefusedOrDeliveredWithinTheirSlots) {
  // A fixed seed makes a failing round repeatable with the same standard library.
  std::mt19937 rng(20261218);
  const Bytes seeds[] = {
      tcp_packet({.payload = pattern(3000, 1)}), tcp_packet({.v6 = true, .payload = pattern(900, 4)}),
      udp_packet({.payload = pattern(2500, 6)}), udp_packet({.v6 = true, .payload = pattern(20, 6)})};
  for (int round = 0; round < 4000; ++round) {
    // The seed packet goes by round % 4 and the number of changed bytes by round % 5, so every 20
    // rounds each packet meets each count from 0 to 4.
    Bytes p = seeds[round % 4];
    // Both ends are included, so a packet may become empty or keep its full length.
    p.resize(std::uniform_int_distribution<std::size_t>(0, p.size())(rng));
    // The empty check also protects size() - 1 below, which would wrap around.
    for (int flips = round % 5; flips-- > 0 && !p.empty();)
      p[std::uniform_int_distribution<std::size_t>(0, p.size() - 1)(rng)] = static_cast<std::uint8_t>(rng());
    VirtioNetHeader h;
    h.flags = static_cast<std::uint8_t>(rng() & 1);
    // 3 is not a known type, so some frames take the earliest refusal.
    h.gso_type = std::array<std::uint8_t, 5>{0, 1, 4, 5, 3}[rng() % 5];
    h.hdr_len = static_cast<std::uint16_t>(rng() % 80);
    // About one value in three spans all 16 bits to provoke overflow; the others stay small enough
    // to get past the first checks. The checksum fields below do the same.
    h.gso_size = static_cast<std::uint16_t>(rng() % 3 == 0 ? rng() : rng() % 1500);
    h.csum_start = static_cast<std::uint16_t>(rng() % 3 == 0 ? rng() : rng() % 64);
    h.csum_offset = static_cast<std::uint16_t>(rng() % 3 == 0 ? rng() : rng() % 20);
    Bytes f = frame(h, p);
    Slots out(3, 700 + rng() % 1000);
    auto got = virtio::deliver_frame(f, ByteOrder::Little, out.slots);
    if (!got) {
      // The slots are new in each round and start at length 0, so any other value was left behind
      // by the refused frame.
      for (const auto& slot : out.slots) ASSERT_EQ(slot.len, 0u);
      continue;
    }
    ASSERT_LE(*got, out.slots.size());
    for (std::size_t k = 0; k < out.slots.size(); ++k) {
      ASSERT_LE(out.slots[k].len, out.slots[k].storage.size());
      // Packets fill the slots from the front without gaps, none is empty, and slots past the
      // count stay at 0.
      ASSERT_EQ(out.slots[k].len > 0, k < *got);
    }
  }
}

}  // namespace
}  // namespace vexa::virtio_test

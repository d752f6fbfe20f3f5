#include "proto/virtio/gro.hpp"

#include <gtest/gtest.h>

#include "proto/virtio/virtio_packets.hpp"

namespace vexa::virtio_test {
namespace {

using virtio::GroResult;
using virtio::VirtioNetHeader;

constexpr std::size_t kGsoMax = 65536;

// One batch through a writer: the frames it would write, as (header,
// packet) pairs.
struct Written {
  VirtioNetHeader header;
  Bytes packet;
};

std::vector<Written> write_batch(virtio::GroWriter& writer, const std::vector<Bytes>& batch,
                                 virtio::GroSwitches switches = {}) {
  std::vector<virtio::ConstByteSpan> spans(batch.begin(), batch.end());
  auto ok = writer.prepare(spans, switches);
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().message());
  std::vector<Written> out;
  for (const auto& e : writer.entries()) {
    const auto p = writer.staged(e.slot);
    out.push_back({e.header, Bytes(p.begin(), p.end())});
  }
  return out;
}

Tcp segment(std::uint32_t seq, std::size_t len, std::uint16_t id = 0x1234) {
  return {.seq = seq, .id = id, .payload = pattern(len, static_cast<std::uint8_t>(seq))};
}

const VirtioNetHeader kTcp4Merged{virtio::kNeedsCsum, virtio::kGsoTypeTcpV4, 40, 1000, 20, 16};

// Three in-order ACK segments of 1000 bytes, in order or arriving 2, 1, 3,
// become one frame: the header of a TCPv4 super-packet and the bytes scapy
// gives for the merged packet (IPv4 length and header checksum as merged,
// the pseudo-header sum in the TCP checksum field). Out of order, it is
// written where segment 2 first appeared.
TEST(VirtioGro, InOrderAndSwappedSegmentsBecomeScapysSuperPacket) {
  const auto& s = scapy_packets();
  const Bytes in[] = {s.at("tcp4_in0"), s.at("tcp4_in1"), s.at("tcp4_in2")};
  const Bytes data = pattern(3000, 3);
  Tcp second = segment(2000, 0, 0x1235);
  second.payload.assign(data.begin() + 1000, data.begin() + 2000);
  EXPECT_EQ(in[1], tcp_packet(second));  // the builder agrees with scapy
  virtio::GroWriter writer(kGsoMax);
  for (const auto& batch : {std::vector<Bytes>{in[0], in[1], in[2]}, std::vector<Bytes>{in[1], in[0], in[2]}}) {
    const auto frames = write_batch(writer, batch);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].header, kTcp4Merged);
    EXPECT_EQ(frames[0].packet.size(), 3040u);
    EXPECT_EQ(frames[0].packet, s.at("tcp4_merged"));
    EXPECT_EQ(writer.entries()[0].slot, 0u);
    EXPECT_EQ(writer.merged(), 2u);
  }
}

TEST(VirtioGro, ItemsRecordWhatWasMerged) {
  virtio::GroStaging staging(virtio::kBatchCapacity, kGsoMax);
  virtio::TcpGroTable table;
  auto stage = [&](std::size_t i, const Bytes& p) {
    std::copy(p.begin(), p.end(), staging.buffer(i).begin());
    staging.len(i) = p.size();
  };
  // 2, 1, 3: 1 prepends onto 2 (the item takes 1's sequence number and
  // stays in 2's buffer), 3 appends.
  stage(0, tcp_packet(segment(2000, 1000)));
  stage(1, tcp_packet(segment(1000, 1000)));
  stage(2, tcp_packet(segment(3000, 1000)));
  EXPECT_EQ(virtio::coalesce_tcp(staging, 3, 0, table, false), GroResult::Inserted);
  EXPECT_EQ(virtio::coalesce_tcp(staging, 3, 1, table, false), GroResult::Coalesced);
  EXPECT_EQ(virtio::coalesce_tcp(staging, 3, 2, table, false), GroResult::Coalesced);
  ASSERT_EQ(table.flow_count(), 1u);
  table.for_each_item([&](const virtio::TcpGroItem& item) {
    EXPECT_EQ(item.seq, 1000u);
    EXPECT_EQ(item.slot, 0u);
    EXPECT_EQ(item.num_merged, 2u);
    EXPECT_EQ(item.gso_size, 1000u);
    EXPECT_EQ(staging.len(item.slot), 3040u);
    EXPECT_EQ(get32(Bytes(staging.packet(0).begin(), staging.packet(0).end()), 24), 1000u);
  });
  table.reset();
  EXPECT_EQ(table.flow_count(), 0u);
}

// What must not merge is written as it came, each with an all-zero header.
TEST(VirtioGro, SegmentsThatMustStayApart) {
  auto with = [](Tcp t, auto change) {
    change(t);
    return tcp_packet(t);
  };
  Bytes bad_checksum = tcp_packet(segment(2000, 1000));
  bad_checksum[36] ^= 0x01;
  const Bytes options_a = testing::hex("0101 080a 0000 0001 0000 0002");
  const Bytes options_b = testing::hex("0101 080a 0000 0001 0000 0003");
  // IHL 6 on otherwise mergeable segments (options are never coalesced).
  Bytes ihl6_a = tcp_packet(segment(1000, 1000)), ihl6_b = tcp_packet(segment(2000, 1000));
  ihl6_a[0] = ihl6_b[0] = 0x46;
  const struct {
    const char* what;
    std::vector<Bytes> batch;
    std::size_t frames;
    virtio::GroSwitches switches = {};
  } cases[] = {
      {"psh then the next segment",
       {with(segment(1000, 1000), [](Tcp& t) { t.flags = 0x18; }), tcp_packet(segment(2000, 1000))},
       2},
      {"different acks", {tcp_packet(segment(1000, 1000)), with(segment(2000, 1000), [](Tcp& t) { t.ack = 78; })}, 2},
      {"different ttl", {tcp_packet(segment(1000, 1000)), with(segment(2000, 1000), [](Tcp& t) { t.ttl = 63; })}, 2},
      {"different options",
       {with(segment(1000, 1000), [&](Tcp& t) { t.options = options_a; }),
        with(segment(2000, 1000), [&](Tcp& t) { t.options = options_b; })},
       2},
      {"wrong checksum", {tcp_packet(segment(1000, 1000)), bad_checksum}, 2},
      {"tcp gro off", {tcp_packet(segment(1000, 1000)), tcp_packet(segment(2000, 1000))}, 2, {.tcp = false}},
      {"syn", {with(segment(1000, 1000), [](Tcp& t) { t.flags = 0x02; }), tcp_packet(segment(2000, 1000))}, 2},
      {"a gap", {tcp_packet(segment(1000, 1000)), tcp_packet(segment(2001, 1000))}, 2},
      {"ipv4 options", {ihl6_a, ihl6_b}, 2},
      {"udp gro off",
       {udp_packet({.payload = pattern(1200, 1)}), udp_packet({.payload = pattern(1200, 2)})},
       2,
       {.udp = false}},
  };
  virtio::GroWriter writer(kGsoMax);
  for (const auto& c : cases) {
    const auto frames = write_batch(writer, c.batch, c.switches);
    ASSERT_EQ(frames.size(), c.frames) << c.what;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].header, VirtioNetHeader{}) << c.what;
      EXPECT_EQ(frames[i].packet, c.batch[i]) << c.what;
    }
  }
  // The same pair with matching options does merge (the cases above differ
  // only in what they name).
  const auto merged = write_batch(writer, {with(segment(1000, 1000), [&](Tcp& t) { t.options = options_a; }),
                                           with(segment(2000, 1000), [&](Tcp& t) { t.options = options_a; })});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].header.hdr_len, 52u);
}

// A shorter segment closes its item: 1000 + 600 merge, the next 1000 starts
// a new one (its sequence number is not seq + 2 x 1000, and 1600 is no
// multiple of 1000). A PSH segment appended ends the item too.
TEST(VirtioGro, ShortOrPushedSegmentEndsItsItem) {
  virtio::GroWriter writer(kGsoMax);
  auto frames = write_batch(
      writer, {tcp_packet(segment(1000, 1000)), tcp_packet(segment(2000, 600)), tcp_packet(segment(2600, 1000))});
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].packet.size(), 40u + 1600);
  EXPECT_EQ(frames[0].header.gso_size, 1000u);
  EXPECT_EQ(frames[1].header, VirtioNetHeader{});

  Tcp pushed = segment(2000, 1000);
  pushed.flags = 0x18;
  frames = write_batch(writer, {tcp_packet(segment(1000, 1000)), tcp_packet(pushed), tcp_packet(segment(3000, 1000))});
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].packet[33], 0x18);  // the merged packet carries the PSH
  EXPECT_EQ(frames[0].packet.size(), 2040u);
}

// A single-segment item whose checksum fails leaves its flow when a packet
// would merge into it, and the next older item is tried: 1000 and 3000
// (broken) are items, 2000 would prepend to 3000, finds it broken, and
// appends to 1000 instead. The broken one is still written, as it came.
TEST(VirtioGro, BrokenItemLeavesItsFlowAndTheOlderItemIsTried) {
  Bytes broken = tcp_packet(segment(3000, 1000));
  broken[36] ^= 0x80;
  virtio::GroWriter writer(kGsoMax);
  const auto frames = write_batch(writer, {tcp_packet(segment(1000, 1000)), broken, tcp_packet(segment(2000, 1000))});
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].header.gso_type, virtio::kGsoTypeTcpV4);
  EXPECT_EQ(frames[0].packet.size(), 2040u);
  EXPECT_EQ(frames[1].packet, broken);
}

// 1200, 1200, 800 merge into one UDP_L4 super-packet; a following 1200
// starts a new item (3200 is no multiple of 1200). A datagram with a wrong
// checksum becomes an item of its own that nothing merges into.
TEST(VirtioGro, UdpDatagramsMergeUntilAShortOne) {
  virtio::GroWriter writer(kGsoMax);
  for (const bool v6 : {false, true}) {
    auto frames = write_batch(
        writer,
        {udp_packet({.v6 = v6, .payload = pattern(1200, 1)}), udp_packet({.v6 = v6, .payload = pattern(1200, 2)}),
         udp_packet({.v6 = v6, .payload = pattern(800, 3)}), udp_packet({.v6 = v6, .payload = pattern(1200, 4)})});
    const std::uint16_t iph = v6 ? 40 : 20;
    ASSERT_EQ(frames.size(), 2u) << v6;
    EXPECT_EQ(frames[0].header, (VirtioNetHeader{virtio::kNeedsCsum, virtio::kGsoTypeUdpL4,
                                                 static_cast<std::uint16_t>(iph + 8), 1200, iph, 6}));
    EXPECT_EQ(frames[0].packet.size(), iph + 8u + 3200);
    EXPECT_EQ(get16(frames[0].packet, iph + 4), 8u + 3200);
    EXPECT_EQ(frames[1].header, VirtioNetHeader{});
  }
  Bytes broken = udp_packet({.payload = pattern(1200, 2)});
  broken[27] ^= 0x01;
  const auto frames = write_batch(
      writer, {udp_packet({.payload = pattern(1200, 1)}), broken, udp_packet({.payload = pattern(1200, 3)})});
  ASSERT_EQ(frames.size(), 3u);
  for (const auto& f : frames) EXPECT_EQ(f.header, VirtioNetHeader{});
}

// Whatever the writer merges, the receive split gives back the packets it
// was given: TCP and UDP, both families, both header orders.
TEST(VirtioGro, SplitUndoesCoalescing) {
  std::vector<std::vector<Bytes>> batches;
  for (const bool v6 : {false, true}) {
    std::vector<Bytes> tcp, udp;
    for (std::uint16_t k = 0; k < 5; ++k) {
      Tcp t = segment(7000 + k * 1400u, k == 4 ? 333 : 1400, static_cast<std::uint16_t>(0xFFFE + k));
      t.v6 = v6;
      if (k == 4) t.flags = 0x18;
      tcp.push_back(tcp_packet(t));
      udp.push_back(udp_packet({.v6 = v6, .id = static_cast<std::uint16_t>(100 + k), .payload = pattern(1000, 7)}));
    }
    batches.push_back(tcp);
    batches.push_back(udp);
  }
  virtio::GroWriter writer(kGsoMax);
  for (const auto order : {virtio::ByteOrder::Little, virtio::ByteOrder::Big}) {
    for (const auto& batch : batches) {
      const auto frames = write_batch(writer, batch);
      ASSERT_EQ(frames.size(), 1u);
      Bytes f = frame(frames[0].header, frames[0].packet, order);
      Slots out(8, 1500);
      auto n = virtio::deliver_frame(f, order, out.slots);
      ASSERT_TRUE(n) << n.error().message();
      ASSERT_EQ(*n, batch.size());
      for (std::size_t k = 0; k < batch.size(); ++k) EXPECT_EQ(out.packet(k), batch[k]) << k;
    }
  }
}

// Packets that lie about themselves are never merged, nor are the valid
// ones that follow them merged into them: each goes out as it came.
TEST(VirtioGro, HostilePacketsAreWrittenAsTheyCame) {
  auto tcp_with = [](std::size_t at, std::uint8_t value) {
    Bytes p = tcp_packet(segment(1000, 1000));
    p[at] = value;
    return p;
  };
  Bytes udp_len7 = udp_packet({.payload = pattern(1200, 1)});
  put16(udp_len7, 24, 7);
  Bytes v6_lying = tcp_packet({.v6 = true, .seq = 1000, .payload = pattern(1000, 1)});
  put16(v6_lying, 4, 999);
  const struct {
    const char* what;
    Bytes packet;
  } cases[] = {
      {"ipv4 total length too large", tcp_with(3, 0xFF)},
      {"ipv4 total length too small", tcp_with(2, 0x01)},
      {"data offset 15", tcp_with(32, 0xF0)},
      {"data offset 4", tcp_with(32, 0x40)},
      {"more fragments", tcp_with(6, 0x20)},
      {"fragment offset", tcp_with(7, 0x01)},
      {"ihl 15", tcp_with(0, 0x4F)},
      {"version 5", tcp_with(0, 0x55)},
      {"fin", tcp_with(33, 0x11)},
      {"rst", tcp_with(33, 0x14)},
      {"ipv6 payload length lies", v6_lying},
      {"udp length 7", udp_len7},
      {"19 bytes", Bytes(testing::hex("4500 0013 1234 4000 4006 0000 0a00 0002 cb00 71"))},
      {"pure ack", tcp_packet(segment(1000, 0))},
  };
  virtio::GroWriter writer(kGsoMax);
  for (const auto& c : cases) {
    const std::vector<Bytes> batch = {c.packet, c.packet, tcp_packet(segment(2000, 1000))};
    const auto frames = write_batch(writer, batch);
    ASSERT_GE(frames.size(), 2u) << c.what;
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
      EXPECT_EQ(frames[i].header, VirtioNetHeader{}) << c.what;
      EXPECT_EQ(frames[i].packet, batch[i]) << c.what;
    }
  }
}

TEST(VirtioGro, BatchShapeErrorsComeBeforeAnyWrite) {
  virtio::GroWriter writer(1500);
  const Bytes small = tcp_packet(segment(1000, 100));
  const struct {
    const char* what;
    std::vector<Bytes> batch;
    base::IoErrorKind kind;
    const char* text;
  } cases[] = {
      {"129 packets", std::vector<Bytes>(129, small), base::IoErrorKind::InvalidInput,
       "GRO staging has fewer slots than the write batch"},
      {"an empty packet",
       {small, Bytes{}},
       base::IoErrorKind::InvalidData,
       "packet does not fit the configured GSO maximum"},
      {"above the maximum",
       {small, tcp_packet(segment(2000, 1461))},
       base::IoErrorKind::InvalidData,
       "packet does not fit the configured GSO maximum"},
  };
  for (const auto& c : cases) {
    std::vector<virtio::ConstByteSpan> spans(c.batch.begin(), c.batch.end());
    auto got = writer.prepare(spans, {});
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().kind(), c.kind) << c.what;
    EXPECT_EQ(got.error().message(), c.text) << c.what;
    EXPECT_TRUE(writer.entries().empty()) << c.what;
  }
  // 128 is the limit, and the writer is clean for the next batch.
  EXPECT_EQ(write_batch(writer, std::vector<Bytes>(128, small)).size(), 128u);
  EXPECT_EQ(write_batch(writer, {tcp_packet(segment(1000, 700)), tcp_packet(segment(1700, 700))}).size(), 1u);
}

}  // namespace
}  // namespace vexa::virtio_test

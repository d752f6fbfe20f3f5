/*
 * Feeds single packets to the reader's step and checks the verdict, the rewritten bytes, the
 * counters and what lands in the queues. TCP comes back in the outcome's forward buffer, an echo
 * to the device's own address is answered through the write queue, and UDP datagrams and other
 * echo requests go to channels for their consumers. The step is called directly, without reader or
 * writer tasks, so the results can be read right after it returns. NAT ports, counters and channel
 * contents build up within one SystemFixture, which is why tests with exact numbers depend on the
 * order of their steps.
 */
#include <gtest/gtest.h>

#include <random>

#include "support/tun_packets.hpp"
#include "tun_system/system_fixture.hpp"

namespace vexa::tun_system::reader_step {

using testing::sock;
using testing::tun_checksums_valid;
using testing::tun_flow_text;
using testing::tun_icmp;
using testing::tun_tcp;
using testing::tun_udp;
using test::SystemFixture;

// Flag byte of the TCP header: SYN is 0x02 and ACK is 0x10, so a SYN-ACK is 0x02 | 0x10 = 0x12.
constexpr std::uint8_t kSyn = 0x02;
constexpr std::uint8_t kSynAck = 0x12;
constexpr std::uint8_t kAck = 0x10;

// For literals known to parse; the result is dereferenced without a check.
base::IpAddr ip_of(std::string_view text) { return *base::IpAddr::parse(text); }

// A snapshot of the five counters, so that one comparison also catches a counter that should have
// stayed still. The braced values in the tests follow this order: tcp, udp, icmp, dropped,
// malformed.
struct Counts {
  std::uint64_t tcp, udp, icmp, dropped, malformed;
  friend bool operator==(const Counts&, const Counts&) = default;
};

Counts counts_of(const SystemStats& s) {
  return {s.tcp_packets.load(), s.udp_packets.load(), s.icmp_packets.load(), s.dropped.load(), s.malformed.load()};
}

// Lets GoogleTest print both sides by name when a comparison fails. It has to stay in the
// namespace of Counts to be found.
std::ostream& operator<<(std::ostream& out, const Counts& c) {
  return out << "{tcp " << c.tcp << ", udp " << c.udp << ", icmp " << c.icmp << ", dropped " << c.dropped
             << ", malformed " << c.malformed << "}";
}

TEST(ReaderStep, ClientFlowIsRewrittenToTheListenerAndTheAnswerBack) {
  struct Family {
    bool ipv6;
    const char* client;
    const char* remote;
    const char* to_listener;
    const char* from_listener;
  };
  const Family families[] = {
      {false, "10.0.0.2:40000", "203.0.113.5:443", "198.18.0.2:10000 -> 198.18.0.1:4321",
       "198.18.0.1:4321 -> 198.18.0.2:10000"},
      {true, "[fd00::2]:40000", "[2001:db8::5]:443", "[fdfe:dcba:9876::2]:10000 -> [fdfe:dcba:9876::1]:4321",
       "[fdfe:dcba:9876::1]:4321 -> [fdfe:dcba:9876::2]:10000"},
  };
  for (const auto& f : families) {
    SCOPED_TRACE(f.client);
    // Only the family under test is switched on, so neither direction can lean on the other
    // family's setup.
    SystemFixture fx(!f.ipv6, f.ipv6);
    StepOutcome syn = fx.step(tun_tcp(sock(f.client), sock(f.remote), kSyn));
    ASSERT_EQ(syn.verdict, Verdict::Forward);
    ASSERT_TRUE(syn.forward);
    EXPECT_EQ(tun_flow_text(syn.forward->bytes()), f.to_listener);
    EXPECT_TRUE(tun_checksums_valid(syn.forward->bytes()));

    // The listener's SYN-ACK to the NAT port goes back as the remote's.
    const std::string answer(f.from_listener);
    // The answer is written as one text, source before destination, and cut at the arrow, which is
    // 4 characters long with its spaces.
    const auto arrow = answer.find(" -> ");
    StepOutcome syn_ack =
        fx.step(tun_tcp(sock(answer.substr(0, arrow)), sock(answer.substr(arrow + 4)), kSynAck, "hello"));
    ASSERT_EQ(syn_ack.verdict, Verdict::Forward);
    EXPECT_EQ(tun_flow_text(syn_ack.forward->bytes()), std::string(f.remote) + " -> " + f.client);
    EXPECT_TRUE(tun_checksums_valid(syn_ack.forward->bytes()));
    // The SYN and the answer to it both count as TCP packets, whichever direction they take.
    EXPECT_EQ(counts_of(fx.stats()), (Counts{2, 0, 0, 0, 0}));

    // The same flow keeps its port; another one gets the next.
    EXPECT_EQ(tun_flow_text(fx.step(tun_tcp(sock(f.client), sock(f.remote), kAck)).forward->bytes()), f.to_listener);
    // Only the client's port differs, which is enough to make it another flow with a NAT port of
    // its own.
    base::SocketAddr other = sock(f.client);
    other.port = 40001;
    // Searching for the port with the arrow behind it works for both families and matches only the
    // source side.
    EXPECT_NE(tun_flow_text(fx.step(tun_tcp(other, sock(f.remote), kSyn)).forward->bytes()).find(":10001 -> "),
              std::string::npos);
  }
}

// Works on its own copy, so one valid packet can serve several cases. Checksums are not recomputed
// after the change, and an offset beyond the end throws instead of writing there.
base::Bytes with_byte(base::Bytes packet, std::size_t at, std::uint8_t value) {
  packet.at(at) = value;
  return packet;
}

// Cuts the buffer only; length fields inside the packet keep their values unless with_byte changes
// them too.
base::Bytes truncated(base::Bytes packet, std::size_t len) {
  packet.resize(len);
  return packet;
}

TEST(ReaderStep, EdgeAndHostilePacketsAreCountedAndDropped) {
  const auto client = sock("10.0.0.2:40000");
  const auto remote = sock("203.0.113.5:443");
  // An IPv4 TCP packet with a 20-byte IP header, which the offsets in the cases rely on: byte 32
  // is byte 12 of the TCP header, with the data offset in its upper half.
  const auto syn = tun_tcp(client, remote, kSyn);
  struct Case {
    const char* name;
    base::Bytes packet;
    // The cases are filled in by position, so a row has to write both family flags to reach the
    // verdict, even where they equal the defaults.
    bool ipv4 = true;
    bool ipv6 = false;
    Verdict verdict;
    DropReason reason;
    // The protocol counter rises even if the packet is dropped later on: the fragment gives {1, 0,
    // 0, 1, 0}. A bad data offset is found before that and gives {0, 0, 0, 0, 1}.
    Counts counts;
    std::uint64_t reverse_misses = 0;
  };
  // Data offsets count 4-byte words: 4 means 16 bytes, below the 20-byte minimum, and 15 means 60.
  // Byte 3 is the low byte of the IPv4 total length, 0x20 in byte 6 is the more-fragments flag,
  // and byte 9 is the protocol. A UDP length of 7 is less than the 8-byte header, and 13 is one
  // more than the 8 + 4 bytes present. The short echo has a total length of 20 + 4 = 24 in both
  // field and buffer, so only the ICMP message is too small.
  const Case cases[] = {
      {"19 bytes", truncated(syn, 19), true, false, Verdict::Drop, DropReason::TooShort, {0, 0, 0, 1, 0}},
      {"data offset 4", with_byte(syn, 32, 4 << 4), true, false, Verdict::Malformed, DropReason::None, {0, 0, 0, 0, 1}},
      {"data offset 15",
       with_byte(syn, 32, 15 << 4),
       true,
       false,
       Verdict::Malformed,
       DropReason::None,
       {0, 0, 0, 0, 1}},
      {"total length says more than there is",
       with_byte(syn, 3, 100),
       true,
       false,
       Verdict::Malformed,
       DropReason::None,
       {0, 0, 0, 0, 1}},
      {"IPv4 fragment", with_byte(syn, 6, 0x20), true, false, Verdict::Drop, DropReason::Fragment, {1, 0, 0, 1, 0}},
      {"TCP of a family without NAT source",
       tun_tcp(sock("[fd00::2]:1"), sock("[2001:db8::5]:443"), kSyn),
       true,
       false,
       Verdict::Drop,
       DropReason::FamilyDisabled,
       {1, 0, 0, 1, 0}},
      {"TCP to loopback",
       tun_tcp(client, sock("127.0.0.1:80"), kSyn),
       true,
       false,
       Verdict::Drop,
       DropReason::NotForwardable,
       {1, 0, 0, 1, 0}},
      {"listener answer without mapping",
       tun_tcp(sock("198.18.0.1:4321"), sock("198.18.0.2:12345"), kSynAck),
       true,
       false,
       Verdict::Malformed,
       DropReason::None,
       {1, 0, 0, 0, 1},
       1},
      {"UDP length 7",
       tun_udp(client, sock("8.8.8.8:53"), "abcd", 7),
       true,
       false,
       Verdict::Malformed,
       DropReason::None,
       {0, 1, 0, 0, 1}},
      {"UDP length beyond the packet",
       tun_udp(client, sock("8.8.8.8:53"), "abcd", 13),
       true,
       false,
       Verdict::Malformed,
       DropReason::None,
       {0, 1, 0, 0, 1}},
      {"UDP to the limited broadcast",
       tun_udp(client, sock("255.255.255.255:67"), "x"),
       true,
       false,
       Verdict::Drop,
       DropReason::NotForwardable,
       {0, 1, 0, 1, 0}},
      {"UDP to mDNS multicast",
       tun_udp(client, sock("224.0.0.251:5353"), "x"),
       true,
       false,
       Verdict::Drop,
       DropReason::NotForwardable,
       {0, 1, 0, 1, 0}},
      {"ICMP timestamp request",
       tun_icmp(client.ip, remote.ip, 13),
       true,
       false,
       Verdict::Drop,
       DropReason::ProtocolMismatch,
       {0, 0, 1, 1, 0}},
      {"ICMP destination unreachable from a client",
       tun_icmp(client.ip, remote.ip, 3),
       true,
       false,
       Verdict::Drop,
       DropReason::ProtocolMismatch,
       {0, 0, 1, 1, 0}},
      {"echo request with a 4-byte message",
       truncated(with_byte(tun_icmp(client.ip, remote.ip, 8), 3, 24), 24),
       true,
       false,
       Verdict::Malformed,
       DropReason::None,
       {0, 0, 1, 0, 1}},
      {"IPv4 echo with only IPv6 served",
       tun_icmp(client.ip, ip_of("198.18.0.1"), 8),
       false,
       true,
       Verdict::Drop,
       DropReason::FamilyDisabled,
       {0, 0, 1, 1, 0}},
      {"another protocol (GRE)",
       with_byte(syn, 9, 47),
       true,
       false,
       Verdict::Drop,
       DropReason::ProtocolMismatch,
       {0, 0, 0, 1, 0}},
      {"version 5", with_byte(syn, 0, 0x55), true, false, Verdict::Malformed, DropReason::None, {0, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps the counters down to what this one packet caused.
    SystemFixture fx(c.ipv4, c.ipv6);
    StepOutcome out = fx.step(c.packet);
    EXPECT_EQ(out.verdict, c.verdict);
    EXPECT_EQ(out.reason, c.reason);
    EXPECT_FALSE(out.forward);
    EXPECT_EQ(counts_of(fx.stats()), c.counts);
    EXPECT_EQ(fx.stats().reverse_misses.load(), c.reverse_misses);
    // A refused packet must leave no trace: nothing to write and nothing for the UDP or ICMP
    // consumers.
    EXPECT_TRUE(fx.ctx->queue->empty());
    EXPECT_EQ(fx.ctx->udp->size(), 0u);
    EXPECT_TRUE(fx.ctx->icmp->empty());
  }
}

TEST(ReaderStep, EchoToTheDeviceIsAnsweredInPlaceAndOthersGoToTheManager) {
  struct Family {
    const char* client;
    const char* own;
    std::uint8_t request;
    std::uint8_t reply;
  };
  // The numbers are the ICMP types of echo request and reply: 8 and 0 for IPv4, 128 and 129 for
  // IPv6.
  for (const Family& f : {Family{"10.0.0.2", "198.18.0.1", 8, 0}, Family{"fd00::2", "fdfe:dcba:9876::1", 128, 129}}) {
    SCOPED_TRACE(f.own);
    SystemFixture fx(true, true);
    StepOutcome out = fx.step(tun_icmp(ip_of(f.client), ip_of(f.own), f.request, 0xBEEF, 9, "payload"));
    ASSERT_EQ(out.verdict, Verdict::LocalReply);
    auto reply = fx.ctx->queue->pop();
    ASSERT_TRUE(reply);
    // Compares the whole packet with one built for the opposite direction, so identifier, sequence
    // number, payload and checksum are covered as well as the addresses.
    EXPECT_EQ(reply->bytes(), tun_icmp(ip_of(f.own), ip_of(f.client), f.reply, 0xBEEF, 9, "payload"));

    // Elsewhere: a job for the manager, until its channel is full.
    const auto remote = ip_of(f.request == 8 ? "203.0.113.5" : "2001:db8::5");
    // One request more than the channel holds. The verdict stays IcmpRequest for the last one too;
    // only icmp_queue_full tells that it was refused.
    for (std::size_t i = 0; i < kIcmpJobChannelSize + 1; ++i) {
      EXPECT_EQ(fx.step(tun_icmp(ip_of(f.client), remote, f.request)).verdict, Verdict::IcmpRequest);
    }
    EXPECT_EQ(fx.ctx->icmp->size(), kIcmpJobChannelSize);
    EXPECT_EQ(fx.stats().icmp_queue_full.load(), 1u);
    auto job = fx.ctx->icmp->try_pop();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->destination, remote);
    EXPECT_EQ(job->is_ipv6, f.request == 128);
    // The job carries the request as the client sent it, with addresses and type unchanged.
    EXPECT_EQ(job->packet.bytes(), tun_icmp(ip_of(f.client), remote, f.request));
  }
}

TEST(ReaderStep, UdpDatagramCarriesWhatItsLengthSaysAndAReplyHeader) {
  SystemFixture fx(true, true);
  // The UDP length covers two of the four payload bytes.
  base::Bytes packet = tun_udp(sock("10.0.0.2:5000"), sock("8.8.8.8:53"), "abcd", 10);
  EXPECT_EQ(fx.step(packet).verdict, Verdict::UdpDatagram);
  auto datagram = fx.ctx->udp->try_recv();
  ASSERT_TRUE(datagram);
  EXPECT_EQ(datagram->client, sock("10.0.0.2:5000"));
  EXPECT_EQ(datagram->destination, sock("8.8.8.8:53"));
  EXPECT_FALSE(datagram->ipv6);
  // A UDP length of 10 is the 8-byte header and 2 bytes of payload, so "cd" is left out although
  // the packet contains it.
  EXPECT_EQ(std::string(datagram->payload.begin(), datagram->payload.end()), "ab");
  // 20 bytes of IPv4 header and 8 of UDP. The first byte, 0x45, stands for version 4 and a header
  // of five 4-byte words.
  EXPECT_EQ(datagram->header_len, 28);
  EXPECT_EQ(datagram->header[0], 0x45);
  EXPECT_EQ(datagram->header[8], 64);  // TTL of what the stack writes

  fx.step(tun_udp(sock("[fd00::2]:5000"), sock("[2001:db8::53]:53"), "q"));
  datagram = fx.ctx->udp->try_recv();
  ASSERT_TRUE(datagram);
  EXPECT_TRUE(datagram->ipv6);
  // The IPv6 form is only 8 bytes long, and its last one, byte 7, is where an IPv6 header has the
  // hop limit.
  EXPECT_EQ(datagram->header_len, 8);
  EXPECT_EQ(datagram->header[7], 64);

  // A full channel refuses, counted; the reader goes on.
  for (std::size_t i = 0; i < kUdpChannelCapacity + 2; ++i)
    fx.step(tun_udp(sock("10.0.0.2:5000"), sock("8.8.8.8:53"), "q"));
  // Both earlier datagrams were taken out, so the channel was empty before the loop and exactly
  // the last two sends are refused.
  EXPECT_EQ(fx.ctx->udp->size(), kUdpChannelCapacity);
  EXPECT_EQ(fx.stats().udp_queue_full.load(), 2u);
}

// Random bytes and damaged copies of valid packets: every one ends in
// exactly one outcome and the counters account for all of them.
TEST(ReaderStep, RandomAndDamagedPacketsNeverBreakTheReader) {
  SystemFixture fx(true, true);
  // The fixed seed yields the same packets on each run, so a failure can be repeated.
  std::mt19937 rng(20261218);
  const base::Bytes seeds[] = {
      tun_tcp(sock("10.0.0.2:40000"), sock("203.0.113.5:443"), kSyn, "data"),
      tun_tcp(sock("[fd00::2]:40000"), sock("[2001:db8::5]:443"), kAck, "data"),
      tun_udp(sock("10.0.0.2:5000"), sock("8.8.8.8:53"), "query"),
      tun_icmp(ip_of("10.0.0.2"), ip_of("198.18.0.1"), 8),
      tun_icmp(ip_of("fd00::2"), ip_of("2001:db8::1"), 128),
  };
  std::uint64_t forwarded = 0;
  std::uint64_t handed_on = 0;
  const int rounds = 4000;
  for (int i = 0; i < rounds; ++i) {
    base::Bytes packet;
    // Even rounds use random bytes, 0 to 119 of them. Every second one of these gets a first byte
    // of 0x45 or 0x60, since few random packets would otherwise pass for IPv4 or IPv6. Odd rounds
    // damage a valid packet.
    if (i % 2 == 0) {
      packet.resize(rng() % 120);
      for (auto& b : packet) b = static_cast<std::uint8_t>(rng());
      if (!packet.empty() && i % 4 == 0) packet[0] = (rng() % 2) ? 0x45 : 0x60;
    } else {
      packet = seeds[rng() % std::size(seeds)];
      // Overwrites one to three bytes; about a quarter of the packets are then cut to a random
      // length, which may be 0 or the full size.
      for (int flips = 1 + rng() % 3; flips > 0; --flips)
        packet[rng() % packet.size()] = static_cast<std::uint8_t>(rng());
      if (rng() % 4 == 0) packet.resize(rng() % (packet.size() + 1));
    }
    StepOutcome out = fx.step(std::move(packet));
    if (out.verdict == Verdict::Forward) {
      ASSERT_TRUE(out.forward);
      // Whatever the damage was, a packet that is forwarded has to leave with valid checksums.
      EXPECT_TRUE(tun_checksums_valid(out.forward->bytes()));
      ++forwarded;
    } else if (out.verdict != Verdict::Drop && out.verdict != Verdict::Malformed) {
      ++handed_on;
    }
    // Emptied after each round so that none of the queues fills up and later packets meet the same
    // conditions as the first.
    while (fx.ctx->queue->pop()) {
    }
    while (fx.ctx->udp->try_recv()) {
    }
    while (fx.ctx->icmp->try_pop()) {
    }
  }
  const auto& s = fx.stats();
  // Each round must end as forwarded, handed on, dropped or malformed. A packet counted twice or
  // not at all would move the sum away from 4000.
  EXPECT_EQ(forwarded + handed_on + s.dropped + s.malformed, static_cast<std::uint64_t>(rounds));
  // Makes sure the generated packets reached both kinds of refusal, as the sum alone would hold
  // without them.
  EXPECT_GT(s.malformed.load(), 0u);
  EXPECT_GT(s.dropped.load(), 0u);
}

}  // namespace vexa::tun_system::reader_step

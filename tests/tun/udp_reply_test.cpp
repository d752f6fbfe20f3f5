/*
 * Checks the IP packets built for UDP replies and the task that writes them out. The packet tests
 * recompute checksums with their own summing code, so an error in the builder cannot hide behind
 * the same error here. The writer tests run run_udp_writer between a queue of prepared replies and
 * a sink that records packet sizes: bad replies are dropped, the end of the queue ends the run
 * well, and a closed sink ends it with a failure in the shared slot.
 */
#include "tun/udp_reply.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "support/log_capture.hpp"
#include "support/test_runtime.hpp"

namespace vexa::tun {
namespace {

// Dereferences the parse result unchecked, so the text must be a valid address with a port.
base::SocketAddr sa(const char* text) { return *base::SocketAddr::parse(text); }

// An independent ones'-complement sum: a valid checksummed region sums to
// 0xFFFF.
std::uint32_t fold_sum(const std::uint8_t* p, std::size_t n, std::uint32_t acc = 0) {
  // Reads big-endian 16-bit words. Writing the bound as i + 1 < n leaves out a last odd byte and
  // also holds for n = 0.
  for (std::size_t i = 0; i + 1 < n; i += 2) acc += (std::uint32_t{p[i]} << 8) | p[i + 1];
  // An odd last byte counts as the high half of a word padded with zero.
  if (n % 2) acc += std::uint32_t{p[n - 1]} << 8;
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return acc;
}

// Sums the pseudo-header and the UDP part with its checksum field in place. The addresses are 32
// bytes from offset 8 in IPv6 and 8 bytes from offset 12 in IPv4; 17 is the UDP protocol number.
std::uint32_t udp_sum(const base::Bytes& pkt, bool v6) {
  // Fixed header sizes: this holds only for packets without IPv4 options or IPv6 extension
  // headers.
  const std::size_t h = v6 ? 40 : 20;
  const std::size_t udp_len = pkt.size() - h;
  std::uint32_t acc = v6 ? fold_sum(pkt.data() + 8, 32) : fold_sum(pkt.data() + 12, 8);
  acc += 17 + static_cast<std::uint32_t>(udp_len);
  return fold_sum(pkt.data() + h, udp_len, acc);
}

std::uint16_t be16(const base::Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

TEST(TunUdpReply, PacketsOfBothFamilies) {
  auto v4 = build_udp_reply_packet(UdpReply{base::Bytes(30, 0x5A), sa("8.8.8.8:53"), sa("198.18.0.1:40000")});
  ASSERT_TRUE(v4);
  // 20 bytes of IPv4 header, 8 of UDP header and 30 of payload make 58.
  ASSERT_EQ(v4->size(), 58u);
  EXPECT_EQ((*v4)[0], 0x45);
  EXPECT_EQ(be16(*v4, 2), 58);
  EXPECT_EQ(be16(*v4, 4), 0);       // identification
  EXPECT_EQ(be16(*v4, 6), 0x4000);  // don't fragment
  EXPECT_EQ((*v4)[8], 20);
  EXPECT_EQ((*v4)[9], 17);
  EXPECT_EQ(fold_sum(v4->data(), 20), 0xFFFFu);
  EXPECT_EQ(udp_sum(*v4, false), 0xFFFFu);
  EXPECT_EQ(be16(*v4, 20), 53);
  EXPECT_EQ(be16(*v4, 22), 40000);
  // The UDP length counts its own 8-byte header: 8 + 30 = 38.
  EXPECT_EQ(be16(*v4, 24), 38);

  auto v6 = build_udp_reply_packet(
      UdpReply{base::Bytes(30, 0x5A), sa("[2001:4860::8888]:53"), sa("[fdfe:dcba:9876::1]:40000")});
  ASSERT_TRUE(v6);
  ASSERT_EQ(v6->size(), 78u);
  EXPECT_EQ((*v6)[0], 0x60);
  // The low half of byte 1 is the top of the flow label; the other 16 bits follow at offset 2.
  EXPECT_EQ((*v6)[1] & 0x0F, 0);
  EXPECT_EQ(be16(*v6, 2), 0);  // flow label
  // The IPv6 length field leaves out the 40-byte header, so it is 38 where IPv4 gave the full 58.
  EXPECT_EQ(be16(*v6, 4), 38);
  EXPECT_EQ((*v6)[6], 17);
  EXPECT_EQ((*v6)[7], 20);
  EXPECT_EQ(udp_sum(*v6, true), 0xFFFFu);
}

// In UDP over IPv4 a zero checksum field means that none was computed, so a computed zero has to
// be sent as 0xFFFF.
TEST(TunUdpReply, AComputedZeroChecksumIsSentAsAllOnes) {
  // The payload starts as one zero word, so the probe's sum covers everything except the word
  // still to be chosen.
  UdpReply r{base::Bytes{0, 0}, sa("8.8.8.8:53"), sa("198.18.0.1:40000")};
  auto probe = build_udp_reply_packet(r);
  ASSERT_TRUE(probe);
  // With the checksum field cleared, pick the payload word that brings the
  // sum to 0xFFFF, so that the checksum computes to 0.
  (*probe)[26] = (*probe)[27] = 0;
  const std::uint32_t rest = udp_sum(*probe, false);
  // If rest were 0x1234, the word would be 0xEDCB: together they give 0xFFFF, whose complement is
  // 0.
  const std::uint16_t word = static_cast<std::uint16_t>(~rest & 0xFFFF);
  r.payload = {static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word & 0xFF)};
  auto packet = build_udp_reply_packet(r);
  ASSERT_TRUE(packet);
  EXPECT_EQ(be16(*packet, 26), 0xFFFF);
}

TEST(TunUdpReply, RefusesMixedFamiliesAndOversizedPayloads) {
  // The limits come from 16-bit length fields. In IPv4 20 + 8 + 65507 = 65535; in IPv6 the 40-byte
  // header is not counted, so 8 + 65527 = 65535. A mapped IPv6 source is refused for an IPv4
  // destination, not converted.
  const struct {
    const char* name;
    std::size_t payload;
    const char* from;
    const char* to;
    bool ok;
  } cases[] = {
      {"v6 to v4", 4, "[2001:db8::1]:53", "198.18.0.1:1", false},
      {"mapped to v4", 4, "[::ffff:8.8.8.8]:53", "198.18.0.1:1", false},
      {"v4 largest", 65507, "8.8.8.8:53", "198.18.0.1:1", true},
      {"v4 too large", 65508, "8.8.8.8:53", "198.18.0.1:1", false},
      {"v6 largest", 65527, "[2001:db8::1]:53", "[fd00::1]:1", true},
      {"v6 too large", 65528, "[2001:db8::1]:53", "[fd00::1]:1", false},
  };
  for (const auto& c : cases) {
    auto built = build_udp_reply_packet(UdpReply{base::Bytes(c.payload, 1), sa(c.from), sa(c.to)});
    EXPECT_EQ(built.has_value(), c.ok) << c.name;
    if (!built) {
      EXPECT_EQ(built.error().kind(), base::IoErrorKind::InvalidData) << c.name;
    }
  }
  EXPECT_EQ(build_udp_reply_packet(UdpReply{{1}, sa("[2001:db8::1]:53"), sa("198.18.0.1:1")}).error().message(),
            "src or destination type unmatch");
}

// Hands out the replies in order, then nullopt, which the writer takes as the end of its input.
class QueuedReplies final : public UdpReplySource {
 public:
  explicit QueuedReplies(std::vector<UdpReply> r) : replies(r.begin(), r.end()) {}
  io::Task<std::optional<UdpReply>> next() override {
    if (replies.empty()) co_return std::nullopt;
    auto r = std::move(replies.front());
    replies.pop_front();
    co_return r;
  }
  std::deque<UdpReply> replies;
};

class CountingSink final : public ReplyPacketSink {
 public:
  io::Task<std::expected<void, base::IoError>> send(base::Bytes packet) override {
    if (closed) co_return std::unexpected(base::IoError::from_kind(base::IoErrorKind::BrokenPipe));
    sizes.push_back(packet.size());
    co_return std::expected<void, base::IoError>{};
  }
  // Read on each send, so a test can close the sink between two runs.
  bool closed = false;
  std::vector<std::size_t> sizes;
};

TEST(TunUdpWriter, DropsBadRepliesOnceLoudAndEndsOnAClosedQueue) {
  testing::TestRuntime rt;
  testing::LogCapture logs;
  const UdpReply good{base::Bytes(30, 1), sa("8.8.8.8:53"), sa("198.18.0.1:40000")};
  const UdpReply mixed{base::Bytes(4, 1), sa("[2001:db8::1]:53"), sa("198.18.0.1:40000")};
  const UdpReply empty{{}, sa("8.8.8.8:53"), sa("198.18.0.1:40000")};
  auto sink = std::make_shared<CountingSink>();
  auto slot = std::make_shared<FailureSlot>();
  // Of the five replies only the two good ones are sent. The second mixed one adds no warning, and
  // the empty one is dropped as well; sent, it would show up as a size of 28.
  auto ended =
      rt.run(run_udp_writer(std::make_shared<QueuedReplies>(std::vector{mixed, good, mixed, empty, good}), sink, slot));
  EXPECT_TRUE(ended);
  EXPECT_EQ(sink->sizes, (std::vector<std::size_t>{58, 58}));
  EXPECT_EQ(logs.take(log::LogLevel::Warning), std::vector<std::string>{"[TUN] discarding invalid UDP reply packet"});
  EXPECT_FALSE(slot->failure());

  sink->closed = true;
  // The same slot is still empty after the first run, so this failure is the first it takes.
  ended = rt.run(run_udp_writer(std::make_shared<QueuedReplies>(std::vector{good}), sink, slot));
  ASSERT_FALSE(ended);
  auto f = slot->failure();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->component, "tun-udp-writer");
  EXPECT_EQ(f->kind, base::IoErrorKind::BrokenPipe);
  // The slot keeps the first failure and turns down a later one.
  EXPECT_FALSE(slot->record("tun-pump-read", base::IoError::from_errno(5)));
}

}  // namespace
}  // namespace vexa::tun

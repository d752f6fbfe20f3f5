/*
 * Checks the UDP path in both directions without a device. Client packets go through the fixture's
 * reader step, which leaves datagrams on the UDP channel; tests take them off directly or through
 * a source, and write replies that come out as whole IP packets on the write queue. Channel and
 * queue belong to the fixture's context and are shared by whatever a test builds on it, so what
 * one step leaves there is seen by the next. Size limits are checked on the reply builder alone
 * and again through the packet, and the end of receiving is checked from both ends of the channel.
 */
#include <gtest/gtest.h>

#include "support/test_runtime.hpp"
#include "support/tun_packets.hpp"
#include "tun_system/system_fixture.hpp"
#include "tun_system/udp_path.hpp"

namespace vexa::tun_system::udp_path {

using testing::sock;
using testing::tun_checksums_valid;
using testing::tun_flow_text;
using testing::tun_udp;
using test::SystemFixture;

// The datagram the reader makes of a client's packet.
UdpDatagram datagram_of(SystemFixture& fx, const base::Bytes& packet) {
  // The step has to come first: it puts the datagram on the channel, and try_recv does not wait
  // for one.
  EXPECT_EQ(fx.step(packet).verdict, Verdict::UdpDatagram);
  auto datagram = fx.ctx->udp->try_recv();
  EXPECT_TRUE(datagram);
  // EXPECT does not stop the test, so a missing datagram is replaced by an empty one instead of
  // dereferencing nothing.
  return datagram ? std::move(*datagram) : UdpDatagram{};
}

// The packet must hold at least `header` bytes, or the range would start past its end.
std::string payload_text(base::ConstByteSpan packet, std::size_t header) {
  return std::string(packet.begin() + header, packet.end());
}

TEST(UdpPath, RepliesComeFromTheAddressTheClientAskedWithValidChecksums) {
  SystemFixture fx(true, true);
  struct Case {
    const char* client;
    const char* server;
    std::size_t header;
  };
  // The header size is IP plus UDP: 20 + 8 = 28 for IPv4, 40 + 8 = 48 for IPv6.
  for (const Case& c : {Case{"10.0.0.2:5000", "8.8.8.8:53", 28}, Case{"[fd00::2]:5000", "[2001:db8::53]:53", 48}}) {
    SCOPED_TRACE(c.client);
    SystemUdpPacket packet(datagram_of(fx, tun_udp(sock(c.client), sock(c.server), "query")),
                           UdpReplyPath{.queue = fx.ctx->queue, .items = fx.ctx->items});
    EXPECT_EQ(std::string(packet.data().begin(), packet.data().end()), "query");
    EXPECT_EQ(packet.source_addr(), sock(c.client));
    ASSERT_TRUE(packet.write_back(base::text_bytes("answer"), sock(c.server)));
    // Popping here also leaves the shared queue empty for the next family.
    auto reply = fx.ctx->queue->pop();
    ASSERT_TRUE(reply);
    EXPECT_EQ(tun_flow_text(reply->bytes()), std::string(c.server) + " -> " + c.client);
    EXPECT_TRUE(tun_checksums_valid(reply->bytes()));
    EXPECT_EQ(payload_text(reply->bytes(), c.header), "answer");
    EXPECT_EQ(reply->bytes().size(), c.header + 6);
    // Bytes 4 and 5 are the identification only in IPv4. In IPv6 they hold the payload length,
    // which would differ anyway: 14 for "answer", 13 for "again".
    if (c.header == 28) {
      // Two replies of one session never share an identification.
      ASSERT_TRUE(packet.write_back(base::text_bytes("again"), sock(c.server)));
      auto second = fx.ctx->queue->pop();
      ASSERT_TRUE(second);
      EXPECT_TRUE(tun_checksums_valid(second->bytes()));
      EXPECT_NE(base::wire::load_be16(base::ConstByteSpan(second->bytes()).subspan(4)),
                base::wire::load_be16(base::ConstByteSpan(reply->bytes()).subspan(4)));
    }
  }
}

TEST(UdpPath, ReplySizesAtTheLimitsOfEachFamily) {
  SystemFixture fx(true, true);
  const UdpDatagram v4 = datagram_of(fx, tun_udp(sock("10.0.0.2:5000"), sock("8.8.8.8:53"), "q"));
  const UdpDatagram v6 = datagram_of(fx, tun_udp(sock("[fd00::2]:5000"), sock("[2001:db8::53]:53"), "q"));
  struct Case {
    const char* name;
    const UdpDatagram* datagram;
    std::size_t payload;
    const char* from;
    std::string error;  // empty: built
    std::size_t size = 0;
  };
  // The limit is what a 16-bit length field can hold, 65535. IPv4 counts its own header: 65507 +
  // 28 = 65535. IPv6 does not: 65527 + 8 = 65535, and the 40-byte header on top makes 65575. One
  // byte more gives a total of 65536 in both families.
  const Case cases[] = {
      {"IPv4, empty", &v4, 0, "8.8.8.8:53", "", 28},
      {"IPv4, largest", &v4, 65507, "8.8.8.8:53", "", 65535},
      {"IPv4, one too many", &v4, 65508, "8.8.8.8:53", "PayloadTooLarge { total: 65536 }"},
      {"IPv6, largest", &v6, 65527, "[2001:db8::53]:53", "", 65575},
      {"IPv6, one too many", &v6, 65528, "[2001:db8::53]:53", "PayloadTooLarge { total: 65536 }"},
      {"IPv6 answer to an IPv4 client", &v4, 4, "[2001:db8::53]:53", "FamilyMismatch"},
      {"IPv4 answer to an IPv6 client", &v6, 4, "8.8.8.8:53", "FamilyMismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Bytes payload(c.payload, 0x5a);
    auto built = build_udp_reply(*c.datagram, payload, sock(c.from));
    if (!c.error.empty()) {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error().debug(), c.error);
      // The packet gets a copy of the datagram, since later cases point at the same one.
      SystemUdpPacket packet(*c.datagram, UdpReplyPath{.queue = fx.ctx->queue, .items = fx.ctx->items});
      auto refused = packet.write_back(payload, sock(c.from));
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(), "udp write_back: " + c.error);
      // Holds across cases because the accepted ones only call the builder, which queues nothing.
      EXPECT_TRUE(fx.ctx->queue->empty());
      continue;
    }
    ASSERT_TRUE(built);
    EXPECT_EQ(built->size(), c.size);
    EXPECT_TRUE(tun_checksums_valid(*built));
    const std::size_t udp_at = c.datagram->ipv6 ? 40 : 20;
    // The UDP length sits 4 bytes into the UDP header and counts that header too: an empty payload
    // gives 8, the largest IPv4 one 65515.
    EXPECT_EQ(base::wire::load_be16(base::ConstByteSpan(*built).subspan(udp_at + 4)), c.payload + 8);
  }
}

TEST(UdpPath, AFullLaneLosesTheReplyQuietlyAndAClosedQueueRefuses) {
  SystemFixture fx;
  SystemUdpPacket packet(datagram_of(fx, tun_udp(sock("10.0.0.2:5000"), sock("8.8.8.8:53"), "q")),
                         UdpReplyPath{.queue = fx.ctx->queue, .items = fx.ctx->items});
  // Nothing pops during this loop, so the lane ends exactly full.
  for (std::uint32_t i = 0; i < kLaneBLimit; ++i)
    ASSERT_TRUE(packet.write_back(base::text_bytes("a"), sock("8.8.8.8:53")));
  EXPECT_TRUE(packet.write_back(base::text_bytes("lost"), sock("8.8.8.8:53")));
  EXPECT_EQ(fx.ctx->queue->stats().len_b, kLaneBLimit);
  EXPECT_EQ(fx.ctx->queue->stats().dropped_b, 1u);
  // The lane is still full here, so the refusal below also shows that closing wins over the quiet
  // loss.
  fx.ctx->queue->close();
  auto closed = packet.write_back(base::text_bytes("late"), sock("8.8.8.8:53"));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is(base::BaseError::Kind::Closed));
}

TEST(UdpPath, ReceivesEndWithClosedOnCloseAndWhenTheReaderIsGone) {
  testing::TestRuntime rt;
  SystemFixture fx;
  auto source =
      std::make_shared<SystemUdpSource>(fx.ctx->udp, UdpReplyPath{.queue = fx.ctx->queue, .items = fx.ctx->items});
  fx.step(tun_udp(sock("10.0.0.2:5000"), sock("8.8.8.8:53"), "first"));
  auto first = rt.run(source->recv());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->source, sock("10.0.0.2:5000"));
  EXPECT_EQ(first->destination, sock("8.8.8.8:53"));
  EXPECT_EQ(std::string(first->packet->data().begin(), first->packet->data().end()), "first");

  // A receive waiting when the source closes.
  auto pending = rt.run([](std::shared_ptr<SystemUdpSource> s) -> io::Task<base::Result<>> {
    auto wait = s->recv();
    auto later = [](std::shared_ptr<SystemUdpSource> s) -> io::Task<void> {
      co_await testing::pause(std::chrono::milliseconds(50));
      s->close();
    };
    using namespace boost::asio::experimental::awaitable_operators;
    // The channel is empty by now, so the receive is already waiting when the close comes 50 ms
    // later. Its error is a returned value, not an exception, so it does not cancel the other
    // branch.
    auto both = co_await (std::move(wait) && later(s));
    if (both) co_return base::fail(base::message("received after close"));
    co_return both.error().is(base::BaseError::Kind::Closed) ? base::Result<>{} : base::fail(both.error());
  }(source));
  EXPECT_TRUE(pending) << pending.error().message();
  // A receive begun after the close must fail as well, not wait.
  EXPECT_FALSE(rt.run(source->recv()));

  // The reader's end closes the channel: what is queued still comes out.
  auto other =
      std::make_shared<SystemUdpSource>(fx.ctx->udp, UdpReplyPath{.queue = fx.ctx->queue, .items = fx.ctx->items});
  // The channel outlives the first source's close: this packet still reaches the second source on
  // it.
  fx.step(tun_udp(sock("10.0.0.2:5000"), sock("8.8.8.8:53"), "last"));
  fx.ctx->udp->close();
  EXPECT_TRUE(rt.run(other->recv()));
  // Only once the queued datagram has been taken does the closed channel show as an error.
  auto ended = rt.run(other->recv());
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().is(base::BaseError::Kind::Closed));
}

}  // namespace vexa::tun_system::udp_path

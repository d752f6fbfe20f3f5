/*
 * Runs one UDP session against a loopback echo socket and compares the tracker's counters with the
 * bytes sent each way. The packet connection opened by the direct outbound is moved into the
 * tracker, and the traffic under test then goes through the tracker. Three packets of different
 * sizes are echoed before the first read, so the length each read returns shows which packet it
 * took. The final steps check that a refused write leaves the upload count alone and that closing
 * removes the tracker from the manager.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "outbound/builtin.hpp"
#include "rt/dialer.hpp"
#include "statistic/tracker.hpp"
#include "support/test_runtime.hpp"
#include "tracker_support.hpp"

namespace vexa::statistic {
namespace {

using Udp = boost::asio::ip::udp;
using test::asio::use_awaitable;

// A UDP session through DIRECT to a loopback echo: packets written count
// as upload, packets read as download, by any read operation (the waiting
// ones and the one taken after a readiness wait).
TEST(UdpTracker, CountsPacketsAndPassesTheConnectionOperationsThrough) {
  vexa::testing::TestRuntime t;
  // Port 0 lets the kernel pick a free port, which is why it is read back from the bound socket.
  Udp::socket echo(t.context(), Udp::endpoint(test::asio::ip::make_address("127.0.0.1"), 0));
  const auto echo_port = echo.local_endpoint().port();
  auto direct = outbound::builtin_direct(
      std::make_shared<rt::RuntimeDialer>(t.runtime_ptr(), rt::RuntimeDialerOptions{}), t.runtime_ptr());
  auto manager = std::make_shared<TrackerManager>();
  base::SystemWallClock clock;

  t.run([&]() -> io::Task<> {
    constant::Metadata md;
    md.network = constant::NetworkKind::Udp;
    md.destination_ip = base::IpAddr::v4(127, 0, 0, 1);
    md.destination_port = echo_port;
    auto listened = co_await direct->listen_packet_context(md);
    // A coroutine cannot contain the plain return that gtest's ASSERT macros expand to, so a
    // failure here leaves by exception before the result is dereferenced.
    if (!listened) throw std::runtime_error(listened.error()->message());
    auto tracker = track_udp(manager, std::move(*listened), md, std::nullopt, "", clock);
    const auto dest = base::SocksAddr::from_ip(base::IpAddr::v4(127, 0, 0, 1), echo_port);

    for (std::size_t size : {100u, 300u, 500u}) {
      auto packet = base::Buffer::from_bytes(base::Bytes(size, 0x5a));
      auto w = co_await tracker->write_packet(std::move(packet), dest);
      EXPECT_TRUE(w);
      std::array<std::uint8_t, 2048> buf{};
      Udp::endpoint from;
      // Awaiting the echo inside the loop queues the replies in sending order: 100, 300, then 500
      // bytes.
      const std::size_t n = co_await echo.async_receive_from(test::asio::buffer(buf), from, use_awaitable);
      co_await echo.async_send_to(test::asio::buffer(buf.data(), n), from, use_awaitable);
    }
    auto first = co_await tracker->wait_read_packet();
    EXPECT_TRUE(first && first->first.len() == 100);
    auto buf = base::Buffer::with_size(2048);
    auto second = co_await tracker->read_packet(buf);
    EXPECT_TRUE(second);
    EXPECT_EQ(buf.len(), 300u);
    EXPECT_TRUE(co_await tracker->wait_packet_readable());
    auto third = tracker->try_read_packet();
    // The outer optional tells whether a packet was at hand, the inner result whether reading it
    // succeeded.
    EXPECT_TRUE(third && *third && (*third)->first.len() == 500);
    EXPECT_FALSE(tracker->try_read_packet().has_value());

    const TrackerInfoPtr info = tracker->info();
    // 100 + 300 + 500 = 900 in each direction.
    EXPECT_EQ(info->upload.load(), 900u);
    EXPECT_EQ(info->download.load(), 900u);
    EXPECT_EQ(manager->traffic().up_total, 900u);
    EXPECT_EQ(info->chains, std::vector<std::string>{"DIRECT"});
    EXPECT_EQ(tracker->chains(), std::vector<std::string>{"DIRECT"});
    EXPECT_EQ(info->rule, "");
    EXPECT_EQ(info->rule_payload, "");
    EXPECT_EQ(tracker->network(), constant::NetworkKind::Udp);
    EXPECT_EQ(tracker->as_close_write(), nullptr);
    EXPECT_EQ(tracker->debug(), "UdpTracker { push_to_manager: true }");
    EXPECT_EQ(manager->find(info->id()), tracker);

    // A domain destination is refused by the raw socket: nothing counted.
    auto refused = co_await tracker->write_packet(base::Buffer::from_bytes(base::Bytes(50, 1)),
                                                  base::SocksAddr::from_host_port("echo.test", echo_port));
    EXPECT_FALSE(refused);
    // Counting the refused 50 bytes would have made this 950.
    EXPECT_EQ(info->upload.load(), 900u);

    (void)tracker->close();
    EXPECT_FALSE(manager->find(info->id()));
  }());
}

}  // namespace
}  // namespace vexa::statistic

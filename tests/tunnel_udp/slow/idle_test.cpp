// The 60-second idle limit of a UDP session: silence in both directions
// ends it, sending alone keeps it (however long the reply side waits).
#include "tunnel_udp/udp_fixture.hpp"

namespace vexa::tunnel::test {
namespace {

using UdpIdleTest = TunnelTest;

TEST_F(UdpIdleTest, SixtySecondsOfSilenceEndTheSession) {
  UdpPeer echo;
  auto engine = make_engine({match_to("DIRECT")});
  auto& in = inbound(engine, to_loopback(echo.port()));
  UdpClient client(in.udp_port());
  client.send("hello");
  ASSERT_EQ(client.receive(), "hello");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(engine->session_table()->count(), 1u);
  std::this_thread::sleep_for(std::chrono::seconds(55));
  EXPECT_EQ(engine->session_table()->count(), 1u);
  ASSERT_TRUE(eventually([&] { return engine->session_table()->count() == 0; }, std::chrono::seconds(20)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(59));
}

TEST_F(UdpIdleTest, SendingAloneKeepsTheSession) {
  UdpPeer sink(false);
  auto engine = make_engine({match_to("DIRECT")});
  auto& in = inbound(engine, to_loopback(sink.port()));
  UdpClient client(in.udp_port());
  // Nothing ever comes back; the reply side's first read deadline passes
  // after 60 s while packets keep going out.
  for (int i = 0; i < 15; ++i) {
    client.send("tick-" + std::to_string(i));
    std::this_thread::sleep_for(std::chrono::seconds(5));
  }
  EXPECT_EQ(engine->session_table()->count(), 1u);
  EXPECT_TRUE(sink.wait_for(15));
  // Then silence ends it about 60 s after the last send.
  EXPECT_TRUE(eventually([&] { return engine->session_table()->count() == 0; }, std::chrono::seconds(75)));
}

}  // namespace
}  // namespace vexa::tunnel::test

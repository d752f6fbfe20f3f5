// curl through vexa's mixed port, a `socks5` entry with `smux` to the
// in-test sing-mux acceptor, which relays every stream to nginx and every
// UDP stream to a UDP echo. Ten concurrent downloads share one carrier; a
// carrier the acceptor cuts gives the next download a fresh session; a UDP
// association's datagrams come back through the session.
#include <gtest/gtest.h>

#include <thread>

#include "interop/mux_peers/singmux_door.hpp"
#include "interop/proxy_peers.hpp"
#include "support/bytes.hpp"
#include "support/nginx_peer.hpp"
#include "support/udp_echo.hpp"
#include "tunnel/tunnel_fixture.hpp"
#include "inbound/inbound_fixture.hpp"

namespace vexa::tunnel::test::singmux_curl {
namespace {

using testing::AppliedVexa;
using testing::loopback;
using testing::SingMuxDoor;

TEST(SingMuxCurl, TenDownloadsShareOneCarrierAndACutCarrierIsReplaced) {
  if (!curl_path()) GTEST_SKIP() << "curl is not installed";
  auto nginx = testing::NginxPeer::start(testing::NginxOptions{});
  if (!nginx) GTEST_SKIP() << "nginx did not start";
  const std::string body = testing::patterned(1u << 20, 31);
  const std::string url = nginx->serve_file("big.bin", body);
  const std::uint16_t backend = nginx->http_port();

  // One of each for the whole test: the entries a row leaves behind are let
  // go by the next row's configuration, while their runtime still runs.
  testing::TestRuntime t;
  AppliedVexa vexa;
  struct Row {
    const char* protocol;
    std::uint8_t byte;
    bool padding;
  };
  for (const Row& row : {Row{"smux", 0, false}, Row{"smux", 0, true}, Row{"yamux", 1, false}, Row{"yamux", 1, true},
                         Row{"h2mux", 2, false}, Row{"h2mux", 2, true}}) {
    SCOPED_TRACE(std::string(row.protocol) + (row.padding ? " padded" : ""));
    auto held = std::make_shared<SingMuxDoor>(t, backend);
    auto& door = *held;
    door.protocol = row.byte;
    door.padding = row.padding;
    door.start(t.strand());
    const std::unique_ptr<SingMuxDoor, void (*)(SingMuxDoor*)> stop(&door, [](SingMuxDoor* d) { d->stop(); });
    ASSERT_TRUE(vexa.apply("proxies:\n  - {name: m, type: socks5, server: 127.0.0.1, port: " +
                           std::to_string(door.port()) + ", smux: {enabled: true, protocol: " + row.protocol +
                           ", padding: " + (row.padding ? "true" : "false") + "}}\nrules:\n  - MATCH,m\n")
                    .has_value());
    const auto download = [&] {
      return curl({"-S", "--noproxy", "", "-x", "socks5h://" + loopback(vexa.mixed_port()), url});
    };
    std::vector<testing::CommandResult> results(10);
    std::vector<std::thread> curls;
    for (auto& r : results) curls.emplace_back([&] { r = download(); });
    for (auto& c : curls) c.join();
    for (const auto& r : results) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(r.out == body) << "got " << r.out.size() << " bytes";
    }
    EXPECT_EQ(door.sessions(), 1);

    door.cut();
    // A download that comes before the carrier's end has reached the
    // session may still be given a stream of it and fail with it; the
    // one after it must find a new carrier.
    auto again = download();
    if (again.status != 0) again = download();
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(again.out == body);
    EXPECT_EQ(door.sessions(), 2);
    EXPECT_EQ(door.wrong_marker(), 0);
    EXPECT_EQ(door.wrong_request(), 0);
  }
  // The last entry's session goes while its runtime still runs.
  EXPECT_TRUE(vexa.apply("rules:\n  - MATCH,DIRECT\n").has_value());
}

TEST(SingMuxCurl, UdpAssociateDatagramsOfEverySizeComeBackThroughTheSession) {
  // In-process: socat's echo passes an empty datagram to its program as
  // nothing, and nothing comes back.
  const testing::UdpEchoPeer echo;
  testing::TestRuntime t;
  AppliedVexa vexa;
  for (const char* protocol : {"smux", "yamux", "h2mux"}) {
    SCOPED_TRACE(protocol);
    auto held = std::make_shared<SingMuxDoor>(t, 0);
    auto& door = *held;
    door.protocol = static_cast<std::uint8_t>(std::string_view(protocol) == "smux" ? 0 : protocol[0] == 'y' ? 1 : 2);
    door.echo = echo.port();
    door.start(t.strand());
    const std::unique_ptr<SingMuxDoor, void (*)(SingMuxDoor*)> stop(&door, [](SingMuxDoor* d) { d->stop(); });
    ASSERT_TRUE(
        vexa.apply("proxies:\n  - {name: m, type: socks5, server: 127.0.0.1, port: " + std::to_string(door.port()) +
                   ", udp: true, smux: {enabled: true, protocol: " + protocol + "}}\nrules:\n  - MATCH,m\n")
            .has_value());
    Client control(vexa.mixed_port());
    control.send(testing::byte_string({5, 1, 0}));
    ASSERT_EQ(control.receive(2), testing::byte_string({5, 0}));
    control.send(testing::byte_string({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
    const std::string bound = control.receive(10);
    ASSERT_EQ(bound.size(), 10u);
    const auto relay =
        static_cast<std::uint16_t>((static_cast<unsigned char>(bound[8]) << 8) | static_cast<unsigned char>(bound[9]));
    inbound::test::UdpClient udp;
    const std::string header = testing::byte_string({0, 0, 0, 1, 0x7F, 0, 0, 1}) + testing::port_bytes(echo.port());
    // The first datagram opens the stream; an empty one as the first write
    // would only open it.
    for (const std::size_t size : {std::size_t{1}, std::size_t{0}, std::size_t{1400}}) {
      SCOPED_TRACE(size);
      const std::string payload = testing::patterned(size, 7);
      udp.send_to(relay, header + payload);
      EXPECT_EQ(udp.receive(), header + payload);
    }
    EXPECT_EQ(door.sessions(), 1);
    EXPECT_EQ(door.wrong_request(), 0);
  }
  EXPECT_TRUE(vexa.apply("rules:\n  - MATCH,DIRECT\n").has_value());
}

}  // namespace
}  // namespace vexa::tunnel::test::singmux_curl

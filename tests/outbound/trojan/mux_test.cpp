// A trojan entry with a `kcp` block: the carrier header its session opens
// with, UDP refused before anything is dialled, and what two dials put on
// the wire to a server that never answers.
#include "outbound/trojan/mux.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/yaml_document.hpp"
#include "hub/parse_proxy.hpp"
#include "support/hex.hpp"
#include "support/test_runtime.hpp"
#include "support/udp_echo.hpp"

namespace vexa::outbound::trojan {
namespace {

using base::Bytes;
using vexa::testing::hex;

TEST(TrojanMux, TheCarrierHeaderNamesTheMuxCommandAndTheEmptyName) {
  const std::string field(56, 'e');
  const Bytes header = mux_carrier_header(field);
  ASSERT_EQ(header.size(), 65u);
  EXPECT_EQ(Bytes(header.begin(), header.begin() + 56), Bytes(field.begin(), field.end()));
  EXPECT_EQ(Bytes(header.begin() + 56, header.end()), hex("0d0a 7f 03 00 0000 0d0a"));
}

// A UDP port that takes datagrams and never answers; whether any came.
class SilentPort {
 public:
  SilentPort() : fd_(vexa::testing::bound_loopback_udp(&port_)) {}
  ~SilentPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  bool received_within(int ms) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  // The datagrams that come, end to end, until none has for `quiet_ms` or
  // `most` have come.
  Bytes drain(int quiet_ms, int most) const {
    Bytes all;
    for (int i = 0; i < most && received_within(quiet_ms); ++i) {
      std::uint8_t buf[2048];
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      all.insert(all.end(), buf, buf + n);
    }
    return all;
  }

 private:
  std::uint16_t port_ = 0;
  int fd_;
};

TEST(TrojanMux, UdpIsRefusedWithNothingDialled) {
  vexa::testing::TestRuntime t(1);
  SilentPort server;
  const options::OutboundDeps deps{.runtime = t.runtime_ptr()};
  auto node = config::load_yaml("{type: trojan, name: t, server: 127.0.0.1, port: " + std::to_string(server.port()) +
                                ", password: p, udp: true, kcp: {enable: true}}");
  ASSERT_TRUE(node.has_value());
  auto outbound = hub::parse_proxy(*node, hub::ParseProxyOptions{}, deps);
  ASSERT_TRUE(outbound.has_value()) << outbound.error().message();
  Metadata m;
  m.host = "a.b";
  m.destination_port = 53;
  auto got = t.run((*outbound)->listen_packet_context(m));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error()->message(),
            "trojan kcp: udp associate not supported yet (MUX 模式仅 TCP CONNECT；UDP 走其他代理或后续版本)");
  EXPECT_FALSE(server.received_within(200));
}

// Where `needle` first lies in `hay` at or after `from`; npos when nowhere.
std::size_t find(const Bytes& hay, const Bytes& needle, std::size_t from = 0) {
  if (from > hay.size()) return std::string::npos;
  const auto at = std::search(hay.begin() + static_cast<std::ptrdiff_t>(from), hay.end(), needle.begin(), needle.end());
  return at == hay.end() ? std::string::npos : static_cast<std::size_t>(at - hay.begin());
}

// A server that never answers does not fail a dial: the stream is opened
// and its target written without waiting for the peer. What reaches the
// server, in KCP segments without packet protection (resent, as nothing
// acknowledges them): the carrier header, then each dial's target.
TEST(TrojanMux, OneCarrierHeaderThenEachDialsTarget) {
  vexa::testing::TestRuntime t(1);
  SilentPort server;
  const options::OutboundDeps deps{.runtime = t.runtime_ptr()};
  auto node = config::load_yaml("{type: trojan, name: t, server: 127.0.0.1, port: " + std::to_string(server.port()) +
                                ", password: abc, kcp: {enable: true, mtu: 1350, nc: true}}");
  ASSERT_TRUE(node.has_value());
  auto outbound = hub::parse_proxy(*node, hub::ParseProxyOptions{}, deps);
  ASSERT_TRUE(outbound.has_value()) << outbound.error().message();
  Metadata m;
  m.host = "a.b";
  m.destination_port = 443;
  auto first = t.run((*outbound)->dial_context(m));
  ASSERT_TRUE(first.has_value()) << first.error()->message();
  m.host = "c.d";
  auto second = t.run((*outbound)->dial_context(m));
  ASSERT_TRUE(second.has_value()) << second.error()->message();

  const Bytes wire = server.drain(500, 64);
  const Bytes header = mux_carrier_header("23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7");
  const std::size_t at = find(wire, header);
  ASSERT_NE(at, std::string::npos) << wire.size() << " bytes";
  const std::size_t a = find(wire, hex("03 03 612e62 01bb"), at + header.size());
  ASSERT_NE(a, std::string::npos);
  EXPECT_NE(find(wire, hex("03 03 632e64 01bb"), a), std::string::npos);
}

}  // namespace
}  // namespace vexa::outbound::trojan

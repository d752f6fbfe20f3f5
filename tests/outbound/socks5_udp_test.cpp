// The SOCKS5 UDP association against a scripted loopback server: the
// ASSOCIATE request, datagram headers both ways, datagrams from strangers
// dropped, the association ending with its control connection, the
// refusals of a bad reply or datagram, and servers that go silent midway.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>

#include "group/proxy_dialer.hpp"
#include "outbound/socks5/socks5.hpp"
#include "proxy_peer_support.hpp"
#include "support/bytes.hpp"
#include "support/udp_echo.hpp"

namespace vexa::outbound::socks5 {
namespace {

using group::ProxyNetPacketConn;
using vexa::testing::read_n;
using vexa::testing::Server;
using vexa::testing::TestRuntime;
using vexa::testing::write_all;

using testing::byte_string;

int udp_socket(std::uint16_t* port) {
  const int fd = vexa::testing::bound_loopback_udp(port);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Answers the greeting and the ASSOCIATE with `bound`, records the request,
// then holds the control connection until `release` is set.
struct AssociateServer {
  explicit AssociateServer(std::string bound_reply)
      : server([this, bound_reply](int fd) {
          (void)read_n(fd, 3);
          write_all(fd, byte_string({5, 0}));
          request = read_n(fd, 10);
          write_all(fd, bound_reply);
          while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }) {}
  std::atomic<bool> release{false};
  std::string request;
  Server server;
};

std::string bound_ipv4(std::uint16_t port) { return byte_string({5, 0, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xff}); }

TEST(Socks5UdpAssociation, DatagramsCarryTheHeaderAndOnlyTheRelayIsHeard) {
  TestRuntime t;
  std::uint16_t relay_port = 0;
  const int relay = udp_socket(&relay_port);
  AssociateServer peer(bound_ipv4(relay_port));
  Socks5Outbound out(test::base_to(AdapterType::Socks5, t.runtime_ptr(), peer.server.port()), {});
  auto conn = t.run(out.listen_packet_context(Metadata{}));
  ASSERT_TRUE(conn.has_value()) << conn.error()->message();
  EXPECT_EQ(peer.request, byte_string({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ((*conn)->chains(), std::vector<std::string>{out.name()});

  auto payload = io::Buffer::with_size(2);
  std::memcpy(payload.free_bytes().data(), "hi", 2);
  payload.extend(2);
  auto sent = t.run((*conn)->write_packet(std::move(payload), SocksAddr::from_ip(base::IpAddr::v4(127, 0, 0, 1), 7)));
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  char buf[2048];
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  const auto n = ::recvfrom(relay, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), byte_string({0, 0, 0, 1, 127, 0, 0, 1, 0, 7}) + "hi");

  // A stranger's datagram first: dropped, the relay's is read.
  std::uint16_t stranger_port = 0;
  const int stranger = udp_socket(&stranger_port);
  const std::string fake = byte_string({0, 0, 0, 1, 127, 0, 0, 1, 0, 9}) + "forged";
  ::sendto(stranger, fake.data(), fake.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string reply = byte_string({0, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90}) + "pong";
  ::sendto(relay, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
  auto got = t.run((*conn)->wait_read_packet());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->second.to_string(), "127.0.0.1:8080");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got->first.data().data()), got->first.len()), "pong");

  // A reply that does not fit the reader's buffer is dropped, never cut,
  // by the association and by its flat datagram face alike.
  const std::string header = byte_string({0, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90});
  for (const std::string& d : {header + "much too long", header + "fits"})
    ::sendto(relay, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
  auto small = io::Buffer::with_size(8);
  auto fit = t.run((*conn)->read_packet(small));
  ASSERT_TRUE(fit.has_value()) << fit.error().message();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(small.data().data()), small.len()), "fits");
  ProxyNetPacketConn face(std::move(*conn));
  for (const std::string& d : {header + "much too long", header + "fits"})
    ::sendto(relay, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
  std::uint8_t flat[8];
  auto flat_fit = t.run(face.read_from(flat));
  ASSERT_TRUE(flat_fit.has_value()) << flat_fit.error().message();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(flat), flat_fit->first), "fits");
  EXPECT_EQ(face.oversized_dropped(), 1u);

  // The server ends the control connection: the association closes.
  peer.release = true;
  auto after = t.run(face.read_from(flat), std::chrono::seconds(20));
  EXPECT_FALSE(after.has_value());
  ::close(stranger);
  ::close(relay);
}

TEST(Socks5UdpAssociation, RefusedRepliesAndDatagrams) {
  TestRuntime t;
  struct Case {
    std::string reply;
    std::string want;
  };
  const std::vector<Case> cases = {
      {byte_string({5, 0, 0, 3, 1, 'h', 0, 1}), "invalid UDP bind address"},
      {byte_string({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}),
       "client hanshake error: socks5: server reply 5: connection refused"},
  };
  for (const auto& c : cases) {
    AssociateServer peer(c.reply);
    peer.release = true;
    Socks5Outbound out(test::base_to(AdapterType::Socks5, t.runtime_ptr(), peer.server.port()), {});
    auto conn = t.run(out.listen_packet_context(Metadata{}));
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error()->message(), c.want);
  }
  const std::string frag = byte_string({0, 0, 1, 1, 127, 0, 0, 1, 0, 7, 'x'});
  auto d = socks5_decode_reply(base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(frag.data()), frag.size()));
  EXPECT_EQ(d.error().message(), "socks5 udp decode: discarding fragmented payload");
  const std::string named = byte_string({0, 0, 0, 3, 1, 'h', 0, 7, 'x'});
  d = socks5_decode_reply(base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(named.data()), named.size()));
  EXPECT_EQ(d.error().message(), "parse udp addr error");
}

// Servers that go silent midway through the association's exchange: each
// holds its connection until the client lets it go, and counts the ones
// let go.
TEST(Socks5UdpAssociation, SilentServerEndsWithinTheLimitAndLetsItsConnectionGo) {
  struct Case {
    const char* name;
    bool greet;  // answers the greeting, then never the ASSOCIATE
  };
  const Case cases[] = {{"silent after the greeting", false}, {"silent after the method reply", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRuntime t;
    std::atomic<int> let_go{0};
    Server server([&](int fd) {
      (void)read_n(fd, 3);
      if (c.greet) write_all(fd, byte_string({5, 0}));
      char buf[64];
      pollfd p{fd, POLLIN, 0};
      // The client's close shows as a readable end of stream.
      while (::poll(&p, 1, 20000) > 0) {
        if (::read(fd, buf, sizeof buf) <= 0) {
          ++let_go;
          return;
        }
      }
    });
    Socks5Outbound out(test::base_to(AdapterType::Socks5, t.runtime_ptr(), server.port()), {},
                       std::chrono::milliseconds(300));
    auto conn = t.run(out.listen_packet_context(Metadata{}), std::chrono::seconds(20));
    ASSERT_FALSE(conn.has_value());
    EXPECT_NE(conn.error()->message().find("client hanshake error"), std::string::npos) << conn.error()->message();
    for (int i = 0; i < 400 && let_go.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(let_go.load(), 1);
  }
}

}  // namespace
}  // namespace vexa::outbound::socks5

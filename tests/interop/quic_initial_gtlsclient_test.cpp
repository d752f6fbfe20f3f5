// gtlsclient's first QUIC Initial, caught live on a UDP socket of the test,
// opens with the TLS engine's version 1 Initial keys (the server's remote
// keys of the client's Destination Connection ID), and its ClientHello
// carries the QUIC transport parameters (extension 57).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "support/process.hpp"
#include "tls/quic/initial_opener.hpp"

namespace vexa::testing {
namespace {

using tls::quic::QuicVersion;

TEST(QuicInitialKeys, GtlsclientFirstInitialOpens) {
  const auto gtlsclient = find_program("gtlsclient");
  if (!gtlsclient) GTEST_SKIP() << "gtlsclient is not installed (Debian: ngtcp2-client)";
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  ChildProcess client({*gtlsclient, "-q", "--sni=example.com", "127.0.0.1", std::to_string(ntohs(addr.sin_port))});
  pollfd ready{fd, POLLIN, 0};
  const int polled = ::poll(&ready, 1, 30000);
  std::vector<std::uint8_t> datagram(65536);
  const ssize_t got = polled == 1 ? ::recv(fd, datagram.data(), datagram.size(), 0) : -1;
  client.stop();
  ::close(fd);
  ASSERT_GT(got, 0) << "no datagram from gtlsclient";
  datagram.resize(static_cast<std::size_t>(got));

  ASSERT_EQ(datagram[0] & 0xB0, 0x80) << "not an Initial";
  const auto crypto = tls::quic::testing::open_client_initial(datagram, QuicVersion::Version1);
  ASSERT_TRUE(crypto);
  ASSERT_FALSE(crypto->empty());
  EXPECT_EQ((*crypto)[0], 0x01);  // ClientHello
  const auto types = tls::quic::testing::client_hello_extensions(*crypto);
  EXPECT_NE(std::find(types.begin(), types.end(), 57), types.end());
}

}  // namespace
}  // namespace vexa::testing

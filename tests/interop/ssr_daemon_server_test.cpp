// curl through vexa's mixed port, a `type: ssr` entry with the heaviest
// plugin pair and the in-test ShadowsocksR server on to nginx: a download
// arrives byte for byte and the server finds nothing out of the format.
#include <gtest/gtest.h>

#include "interop/proxy_peers.hpp"
#include "support/bytes.hpp"
#include "support/emulation.hpp"
#include "support/nginx_peer.hpp"
#include "support/ssr_server.hpp"
#include "tunnel/tunnel_fixture.hpp"

namespace vexa::tunnel::test::ssr_daemon_server {
namespace {

using testing::AppliedVexa;
using testing::loopback;
using testing::patterned;

// Cipher, password, obfs, protocol and its parameter appear twice, once for the server and once in
// the document. Both copies have to change together.
TEST(SsrDaemonAgainstServer, AuthChainBOverTlsCarriesADownload) {
  if (!curl_path()) GTEST_SKIP() << "curl is not installed";
  auto nginx = testing::NginxPeer::start();
  if (!nginx) GTEST_SKIP() << "nginx did not start";
  // 1 MiB on an emulated CPU, otherwise 8 MiB. The curl limit below moves the other way, 300
  // seconds against 60, as the ciphers run much slower under emulation.
  const std::string body = patterned(testing::cpu_emulated() ? (1u << 20) : (8u << 20), 23);
  const std::string url = nginx->serve_file("ssr.bin", body);
  testing::SsrServer server({.cipher = "chacha20-ietf",
                             .password = "pw s3cret",
                             .obfs = "tls1.2_ticket_auth",
                             .protocol = "auth_chain_b",
                             .protocol_param = "1234:x"});
  AppliedVexa vexa;
  const auto applied =
      vexa.apply("proxies:\n  - {name: r, type: ssr, server: 127.0.0.1, port: " + std::to_string(server.port()) +
                 ", cipher: chacha20-ietf, password: 'pw s3cret', obfs: tls1.2_ticket_auth, protocol: auth_chain_b, "
                 "protocol-param: '1234:x'}\nrules:\n  - MATCH,r\n");
  ASSERT_TRUE(applied.has_value()) << applied.error().message();
  const auto got = curl({"-S", "-m", testing::cpu_emulated() ? "300" : "60", "--noproxy", "", "-x",
                         "socks5h://" + loopback(vexa.mixed_port()), url});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_TRUE(got.out == body) << got.out.size() << " of " << body.size() << " bytes";
  const auto sessions = server.sessions();
  // Must stop the test when empty, since front() on an empty container is undefined.
  ASSERT_FALSE(sessions.empty());
  // 1234 is the part of the protocol parameter "1234:x" before the colon, so this shows that the
  // entry's user id reached the server.
  EXPECT_EQ(sessions.front().user_id, 1234u);
  // Joins all the complaints, one to a line, so a failure shows the full list and not just the
  // first.
  std::string problems;
  for (const auto& p : server.problems()) problems += p + "\n";
  EXPECT_TRUE(problems.empty()) << problems;
}

}  // namespace
}  // namespace vexa::tunnel::test::ssr_daemon_server

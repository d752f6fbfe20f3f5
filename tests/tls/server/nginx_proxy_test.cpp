// Our server as the upstream of nginx's `proxy_pass https://…`: nginx
// checks our chain, and with `proxy_ssl_session_reuse on` the connections
// after the first resume the session it kept, in TLS 1.3 and in TLS 1.2.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/nginx_peer.hpp"
#include "support/process.hpp"
#include "tls/server/server_fixture.hpp"
#include "tls/server/server_loop.hpp"

namespace vexa::tls::handshake {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackTlsServer;
using testing::made_certs;
using testing::server_config;

TEST(NginxUpstream, ProxySslSessionReuseResumesOurSessions) {
  const testing::Certs* certs = made_certs();
  if (!certs->pki) GTEST_SKIP() << "openssl is missing";
  const auto curl = vexa::testing::find_program("curl");
  if (!curl) GTEST_SKIP() << "curl is missing";
  struct Row {
    const char* protocol;  // nginx's name of the one version it may use
    codec::CipherSuite suite;
  };
  const Row rows[] = {
      {"TLSv1.3", codec::CipherSuite::TLS13_AES_256_GCM_SHA384},
      {"TLSv1.2", codec::CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384},
  };
  constexpr std::size_t kRequests = 3;
  const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\nupstream\n";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.protocol);
    LoopbackTlsServer server(server_config(certs->ecdsa), kRequests, 5, reply);
    const auto port = vexa::testing::free_tcp_port();
    vexa::testing::NginxOptions options;
    // Only Host and Connection go up: the request fits the first record our
    // server reads.
    options.http_servers = "  server {\n    listen 127.0.0.1:" + std::to_string(port) +
                           ";\n    location / {\n      proxy_pass https://127.0.0.1:" + std::to_string(server.port()) +
                           ";\n      proxy_pass_request_headers off;\n      proxy_ssl_protocols " + row.protocol +
                           ";\n      proxy_ssl_session_reuse on;\n      proxy_ssl_server_name on;\n"
                           "      proxy_ssl_name example.com;\n      proxy_ssl_verify on;\n"
                           "      proxy_ssl_trusted_certificate " +
                           certs->ca.cert_path + ";\n    }\n  }\n";
    auto nginx = vexa::testing::NginxPeer::start(options);
    if (!nginx) GTEST_SKIP() << "nginx not available";
    ASSERT_TRUE(vexa::testing::wait_for_tcp_port(port, 10s));
    for (std::size_t i = 0; i < kRequests; ++i) {
      const auto got =
          vexa::testing::run_command({*curl, "-sS", "-m", "60", "http://127.0.0.1:" + std::to_string(port) + "/"}, 90s);
      EXPECT_EQ(got.out, "upstream\n") << got.err << nginx->error_log();
    }
    const std::vector<testing::ServedConnection> served = server.results();
    ASSERT_EQ(served.size(), kRequests);
    for (std::size_t i = 0; i < kRequests; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(served[i].error, "");
      EXPECT_EQ(served[i].kind, i == 0 ? HandshakeKind::Full : HandshakeKind::Resumed);
      EXPECT_EQ(served[i].suite, row.suite);
      EXPECT_EQ(served[i].sni, "example.com");
      EXPECT_TRUE(served[i].received.starts_with("GET / HTTP/1.0\r\n")) << served[i].received;
    }
  }
}

}  // namespace
}  // namespace vexa::tls::handshake

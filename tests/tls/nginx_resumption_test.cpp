// Our client resumes with nginx: the second download from the same server
// over one connector offers the session the first left, and nginx logs it
// as reused ("r"), in TLS 1.3 (a ticket) and TLS 1.2.
#include <gtest/gtest.h>

#include <string>

#include "fetch/direct_http_get.hpp"
#include "support/eventually.hpp"
#include "support/nginx_peer.hpp"
#include "support/process.hpp"
#include "support/tls_certs.hpp"
#include "support/tls_connectors.hpp"

namespace vexa::tls {
namespace {

using namespace std::chrono_literals;

TEST(NginxResumption, TheSecondConnectionResumes) {
  const auto certs = testing::TestCerts::make();
  if (!certs) GTEST_SKIP() << "openssl not available";
  for (const std::string protocol : {"TLSv1.3", "TLSv1.2"}) {
    SCOPED_TRACE(protocol);
    const auto port = testing::free_tcp_port();
    testing::NginxOptions options;
    options.http_servers =
        "  log_format reuse '$ssl_protocol $ssl_session_reused';\n  server {\n    listen 127.0.0.1:" +
        std::to_string(port) + " ssl;\n    ssl_protocols " + protocol +
        ";\n    ssl_session_cache shared:s:1m;\n    ssl_certificate " + certs->cert() + ";\n    ssl_certificate_key " +
        certs->key() + ";\n    access_log {prefix}/reuse.log reuse;\n    location / { return 200 \"ok\\n\"; }\n  }\n";
    auto nginx = testing::NginxPeer::start(options);
    if (!nginx) GTEST_SKIP() << "nginx not available";
    ASSERT_TRUE(testing::wait_for_tcp_port(port, 10s));

    fetch::DirectHttpGetClient client(nullptr, testing::make_tls_connector(testing::roots_trusting(certs->ca())));
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
    for (int i = 0; i < 3; ++i) {
      auto r = client.get(fetch::HttpGetRequest{0, url, {}, 20s});
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(std::string(r->body.begin(), r->body.end()), "ok\n");
    }
    const std::string log = nginx->prefix() + "/reuse.log";
    const std::string want = protocol + " .\n" + protocol + " r\n" + protocol + " r\n";
    std::string written;
    // nginx writes each line once its answer has gone.
    EXPECT_TRUE(testing::eventually([&] { return (written = testing::read_file(log)) == want; }))
        << written << nginx->error_log();
  }
}

}  // namespace
}  // namespace vexa::tls

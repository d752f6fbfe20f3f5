// The common ground of the curl tests against TLS servers: curl, per-run
// certificates and an nginx to reach (the test skips without them), and
// vexa applied in this process, downloaded through on its mixed port.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "interop/proxy_peers.hpp"
#include "support/nginx_peer.hpp"
#include "support/tls_certs.hpp"
#include "tunnel/tunnel_fixture.hpp"

namespace vexa::tunnel::test {

class TlsServerCurl : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!curl_path()) GTEST_SKIP() << "curl is not installed";
    certs = testing::TestCerts::make();
    if (!certs) GTEST_SKIP() << "openssl did not make the certificates";
    nginx = testing::NginxPeer::start({});
    if (!nginx) GTEST_SKIP() << "nginx did not start";
  }

  // One download through the mixed port, with time enough for a slow
  // emulated run.
  testing::CommandResult fetch(const std::string& url) {
    return testing::run_command({*curl_path(), "-s", "-S", "-m", "300", "--noproxy", "", "--socks5-hostname",
                                 testing::loopback(vexa.mixed_port()), url},
                                std::chrono::seconds(320));
  }

  std::unique_ptr<testing::TestCerts> certs;
  std::unique_ptr<testing::NginxPeer> nginx;
  testing::AppliedVexa vexa;
};

}  // namespace vexa::tunnel::test

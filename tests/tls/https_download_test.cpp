// https downloads: the download client over the engine's connector, against
// nginx, trusting the test CA alone.
#include <gtest/gtest.h>

#include <string>

#include "fetch/direct_http_get.hpp"
#include "support/nginx_peer.hpp"
#include "support/process.hpp"
#include "support/tls_certs.hpp"
#include "support/tls_connectors.hpp"
#include "support/tls_test_server.hpp"

namespace vexa::tls {
namespace {

using namespace std::chrono_literals;
// The certificates are made once and shared by the suite's tests through a static pointer. The
// pointer owns them, as release() gives up the smart pointer's hold, so the teardown has to delete
// them. It is null when they could not be made, and SetUp then skips each test before its body can
// dereference it.
class HttpsDownload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = testing::TestCerts::make().release(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    if (!certs_) GTEST_SKIP() << "openssl not available";
  }
  // Builds a new connector on each call, with the test CA as its root.
  TlsStreamConnectorPtr connector() const { return testing::make_tls_connector(testing::roots_trusting(certs_->ca())); }

  static testing::TestCerts* certs_;
};
testing::TestCerts* HttpsDownload::certs_ = nullptr;

TEST_F(HttpsDownload, FetchesThroughTheConnectorAndChecksTheServer) {
  const auto good = testing::free_tcp_port(), self = testing::free_tcp_port(), older = testing::free_tcp_port();
  testing::NginxOptions options;
  options.tls = true;  // nginx's own certificate for b.c, from no known CA
  // Writes one nginx server block. The extra text goes in ahead of the locations, which lets one
  // server narrow its protocols. The body is passed with a backslash and an n, which nginx turns
  // into a newline inside the quotes.
  auto server = [](std::uint16_t port, const std::string& cert, const std::string& key, const std::string& body,
                   const std::string& extra = "") {
    return "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl;\n    ssl_certificate " + cert +
           ";\n    ssl_certificate_key " + key + ";\n" + extra + "    location / { return 200 \"" + body +
           "\"; }\n    location /moved { return 302 /; }\n  }\n";
  };
  options.http_servers =
      std::string(testing::kNginxTls12And13) + server(good, certs_->cert(), certs_->key(), "over tls\\n") +
      server(self, certs_->self_signed_cert(), certs_->self_signed_key(), "self\\n") +
      server(older, certs_->cert(), certs_->key(), "over tls 1.2\\n", "    ssl_protocols TLSv1.2;\n");
  auto nginx = testing::NginxPeer::start(options);
  if (!nginx) GTEST_SKIP() << "nginx not available";
  ASSERT_TRUE(testing::wait_for_tcp_port(good, 10s));

  fetch::DirectHttpGetClient client(nullptr, connector());
  auto get = [&](const std::string& url) { return client.get(fetch::HttpGetRequest{0, url, {}, 20s}); };

  // Both paths must end in the same 200 and body, so /moved passes only if the client follows the
  // 302 to the root.
  for (const std::string path : {"/", "/moved"}) {
    auto r = get("https://127.0.0.1:" + std::to_string(good) + path);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(std::string(r->body.begin(), r->body.end()), "over tls\n");
  }
  // A server of TLS 1.2 alone.
  auto old = get("https://127.0.0.1:" + std::to_string(older) + "/");
  // Body and error share one string, so a failed download shows its reason in the comparison.
  const std::string got = old ? std::string(old->body.begin(), old->body.end()) : old.error();
  EXPECT_EQ(got, "over tls 1.2\n");

  struct Refused {
    std::string url;
    std::string reason;
  };
  // One server shows a self-signed certificate and the other nginx's own. Neither chains to the
  // test CA, so both must fail with the same reason.
  const Refused refused[] = {
      {"https://127.0.0.1:" + std::to_string(self) + "/", "invalid peer certificate: UnknownIssuer"},
      {"https://127.0.0.1:" + std::to_string(nginx->tls_port()) + "/", "invalid peer certificate: UnknownIssuer"},
  };
  for (const auto& [url, reason] : refused) {
    auto r = get(url);
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().starts_with("http get: ")) << r.error();
    EXPECT_NE(r.error().find(reason), std::string::npos) << r.error();
  }
  // HTTPS_PROXY: a CONNECT tunnel through tinyproxy, then TLS to the origin
  // (the certificate is still checked against the origin's address).
  if (auto tinyproxy = testing::find_program("tinyproxy")) {
    // Declared before the proxy so that it outlives it: the proxy's configuration and output files
    // are in this directory.
    testing::TempDir dir;
    const auto port = testing::free_tcp_port();
    testing::write_file(dir.file("tp.conf"), "Port " + std::to_string(port) +
                                                 "\nListen 127.0.0.1\nAllow 127.0.0.1\nBasicAuth u p\nTimeout 30\n");
    testing::ChildProcess proxy({*tinyproxy, "-d", "-c", dir.file("tp.conf")}, dir.file("out"), dir.file("err"));
    ASSERT_TRUE(testing::wait_for_tcp_port(port, 20s)) << testing::read_file(dir.file("err"));
    struct Case {
      std::string proxy;
      std::string want;  // body, or the start of the error
    };
    // The same proxy with and without the credentials it demands. The first tunnel opens and
    // yields the origin's body; the second is turned away with 407, and that status must reach the
    // caller's error.
    const Case cases[] = {
        {"http://u:p@127.0.0.1:" + std::to_string(port), "over tls\n"},
        {"http://127.0.0.1:" + std::to_string(port), "http get: proxy refused the tunnel: HTTP/1.0 407"},
    };
    // The client was built before the variable was set, so it has to look the proxy up on each
    // call. Clearing it straight after keeps later requests off the proxy.
    for (const auto& c : cases) {
      ::setenv("HTTPS_PROXY", c.proxy.c_str(), 1);
      auto r = get("https://127.0.0.1:" + std::to_string(good) + "/");
      ::unsetenv("HTTPS_PROXY");
      const std::string got = r ? std::string(r->body.begin(), r->body.end()) : r.error();
      // A prefix match, since the expected error is only the start of the text.
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    }
  }
}

// A server that never answers: the call ends at its time limit, and the TLS
// session it leaves behind goes with the call's own event loop.
TEST_F(HttpsDownload, AStalledServerEndsAtTheTimeLimit) {
  // The 3s given here is ten times the 300ms each request allows, so the client's limit runs out
  // first.
  testing::TlsTestServer server(certs_->cert(), certs_->key(), {}, [](const std::string&) {
    return testing::TlsReply{"", 3s};
  });
  fetch::DirectHttpGetClient client(nullptr, connector());
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  // Repeating on one client shows that a timed-out call leaves nothing behind that changes how the
  // next one ends.
  for (int i = 0; i < 3; ++i) {
    auto r = client.get(fetch::HttpGetRequest{0, url, {}, 300ms});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "http get: operation timed out");
  }
}

// Uses no fixture, so it runs even where certificates cannot be made. Nothing needs to listen on
// port 1: the expected error is about the absent connector, not a failed connection.
TEST(HttpsDownloadWithoutConnector, IsRefusedPlainly) {
  auto none = fetch::DirectHttpGetClient().get(fetch::HttpGetRequest{0, "https://127.0.0.1:1/", {}, 5s});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "http get: https downloads need a TLS connector");
}

}  // namespace
}  // namespace vexa::tls

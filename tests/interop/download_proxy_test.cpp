// Downloads through the geodata download proxy: nginx `return 302` chains
// through tinyproxy (ten hops followed, the eleventh refused, a hop to
// ftp:// refused), the Referer each hop sends and the one an https to http
// hop drops, the time budget that covers every hop, and the proxy reached
// over TLS (nginx `stream` with `ssl` in front of tinyproxy).
#include <gtest/gtest.h>

#include <thread>

#include "fetch/direct_http_get.hpp"
#include "interop/proxy_peers.hpp"
#include "support/loopback_server.hpp"
#include "support/nginx_peer.hpp"
#include "support/tls_certs.hpp"
#include "support/tls_connectors.hpp"

namespace vexa::fetch {
namespace {

using namespace std::chrono_literals;
using testing::ProxyPeer;

// Folds status and body, or the error text, into one string such as "200 end of chain", so that a
// single expected string can describe success and failure alike.
std::string body_or_error(const HttpGetOutcome& r) {
  if (!r) return r.error();
  return std::to_string(r->status) + " " + std::string(r->body.begin(), r->body.end());
}

class DownloadProxy : public ::testing::Test {
 protected:
  // The order matters: nginx's configuration names the certificate files and tinyproxy's port, so
  // both must exist before its text is put together.
  void SetUp() override {
    certs = testing::TestCerts::make();
    if (!certs) GTEST_SKIP() << "openssl not available";
    proxy = ProxyPeer::tinyproxy();
    if (!proxy) GTEST_SKIP() << "tinyproxy did not start";
    http_port = testing::free_tcp_port();
    https_port = testing::free_tcp_port();
    tls_proxy_port = testing::free_tcp_port();
    const std::string http = "http://127.0.0.1:" + std::to_string(http_port);
    std::string chain;
    // /cN answers with a redirect to /c(N-1), so fetching /cN costs N redirects before /c0
    // answers: ten for /c10, eleven for /c11.
    for (int i = 11; i > 0; --i)
      chain += "    location = /c" + std::to_string(i) + " { return 302 /c" + std::to_string(i - 1) + "; }\n";
    chain += "    location = /c0 { return 200 \"end of chain\"; }\n";
    // nginx expands $http_referer to nothing when the header is absent, so a dropped Referer shows
    // as a bare "referer=".
    const std::string common = "    location = /referer { return 200 \"referer=$http_referer\"; }\n";
    testing::NginxOptions options;
    options.http_servers = "  server {\n    listen 127.0.0.1:" + std::to_string(http_port) + ";\n" + chain + common +
                           "    location = /ftp { return 302 ftp://127.0.0.1/file; }\n"
                           "    location = /hop { return 302 /referer; }\n  }\n"
                           "  server {\n    listen 127.0.0.1:" +
                           std::to_string(https_port) + " ssl;\n    ssl_certificate " + certs->cert() +
                           ";\n    ssl_certificate_key " + certs->key() + ";\n" +
                           std::string(testing::kNginxTls12And13) + common +
                           "    location = /hop { return 302 /referer; }\n    location = /down { return 302 " + http +
                           "/referer; }\n  }\n";
    // This server only takes off the TLS and passes the bytes on to tinyproxy, so both proxy URLs
    // end at the same tinyproxy.
    options.stream_block = "  server {\n    listen 127.0.0.1:" + std::to_string(tls_proxy_port) +
                           " ssl;\n    ssl_certificate " + certs->cert() + ";\n    ssl_certificate_key " +
                           certs->key() + ";\n  " + std::string(testing::kNginxTls12And13) +
                           "    proxy_pass 127.0.0.1:" + std::to_string(proxy->port()) + ";\n  }\n";
    nginx = testing::NginxPeer::start(options);
    if (!nginx) GTEST_SKIP() << "nginx did not start";
    ASSERT_TRUE(testing::wait_for_tcp_port(http_port, 10s));
    ASSERT_TRUE(testing::wait_for_tcp_port(tls_proxy_port, 10s));
    // client() hands this connector to the clients it builds. Both TLS listeners of nginx present
    // the same certificate.
    tls = testing::make_tls_connector(testing::roots_trusting(certs->ca()));
  }

  std::unique_ptr<DownloadProxyHttpGetClient> client(const std::string& proxy_url) {
    auto url = parse_http_url(proxy_url);
    EXPECT_TRUE(url) << proxy_url;
    return std::make_unique<DownloadProxyHttpGetClient>(*url, tls);
  }
  std::string http(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(http_port) + path; }
  std::string https(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(https_port) + path; }

  std::unique_ptr<testing::TestCerts> certs;
  std::unique_ptr<ProxyPeer> proxy;
  std::unique_ptr<testing::NginxPeer> nginx;
  std::uint16_t http_port = 0, https_port = 0, tls_proxy_port = 0;
  tls::TlsStreamConnectorPtr tls;
};

TEST_F(DownloadProxy, RedirectRulesThroughPlainAndTlsProxies) {
  struct Case {
    std::string url;
    std::string want;
  };
  // The Referer is the URL that sent the redirect, so /hop reports itself. /down goes from https
  // to http and arrives with none.
  const Case cases[] = {
      {http("/c10"), "200 end of chain"},
      {http("/c11"), "http get: too many redirects"},
      {http("/ftp"), "http get: unsupported redirect scheme"},
      {http("/hop"), "200 referer=" + http("/hop")},
      {https("/hop"), "200 referer=" + https("/hop")},
      {https("/down"), "200 referer="},
  };
  // The whole table runs once per proxy, and the expected strings do not depend on which proxy
  // carried the request.
  for (const std::string& via :
       {"http://127.0.0.1:" + std::to_string(proxy->port()), "https://127.0.0.1:" + std::to_string(tls_proxy_port)}) {
    auto c = client(via);
    for (const Case& k : cases)
      EXPECT_EQ(body_or_error(c->get(HttpGetRequest{0, k.url, {}, 20s})), k.want) << via << " " << k.url;
  }
  // Through the plain proxy the URL went in absolute form.
  EXPECT_NE(proxy->output().find("/c0"), std::string::npos) << proxy->output();
}

TEST_F(DownloadProxy, OneBudgetForAllHops) {
  // Each answer is a redirect that takes 600 ms to come.
  testing::Server slow([](int fd) {
    // One byte is enough to know that a request has begun; its content does not matter, as the
    // answer is the same for any path.
    testing::read_n(fd, 1);
    std::this_thread::sleep_for(600ms);
    // Location leads back to this server, so the redirects would never end by themselves.
    // Connection: close makes the next hop connect anew.
    testing::write_all(fd, "HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  auto c = client("http://127.0.0.1:" + std::to_string(proxy->port()));
  // Two hops take about 1200 ms and the third answer would come at about 1800 ms, past the 1500 ms
  // budget. With a budget per hop, 600 ms would fit each time and the fetch would end in "too many
  // redirects" instead.
  const auto r = c->get(HttpGetRequest{0, "http://127.0.0.1:" + std::to_string(slow.port()) + "/", {}, 1500ms});
  EXPECT_EQ(body_or_error(r), "http get: request timed out");
}

TEST_F(DownloadProxy, AnHttpsProxyWithoutTlsCannotBeBuilt) {
  auto url = parse_http_url("https://127.0.0.1:" + std::to_string(tls_proxy_port));
  ASSERT_TRUE(url);
  // Building the client with an https proxy and no connector does not fail by itself; the
  // configuration error comes out of get(), before the 5 s limit has any part in it.
  DownloadProxyHttpGetClient c(*url, nullptr);
  EXPECT_EQ(body_or_error(c.get(HttpGetRequest{0, http("/c0"), {}, 5s})),
            "geo 下载代理配置无效：构建代理客户端失败，请检查代理配置");
}

}  // namespace
}  // namespace vexa::fetch

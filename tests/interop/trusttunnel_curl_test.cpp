// curl through vexa's mixed port and a `type: trusttunnel` entry to
// nghttpx (HTTP/2 in TLS, forward proxy mode) in front of tinyproxy, which
// wants Basic credentials u:p and opens the tunnels to nginx: downloads
// arrive byte for byte, several at once as streams of one carrier. The
// outbound's own dial shows what a refusing proxy answers.
#include <gtest/gtest.h>

#include <future>

#include "interop/proxy_peers.hpp"
#include "outbound/entry_fixture.hpp"
#include "outbound/trusttunnel/construct.hpp"
#include "outbound/trusttunnel/outbound.hpp"
#include "rt/dialer.hpp"
#include "stream/stream_io.hpp"
#include "support/bytes.hpp"
#include "support/nginx_peer.hpp"
#include "support/tls_certs.hpp"
#include "tunnel/tunnel_fixture.hpp"

namespace vexa::tunnel::test::trusttunnel_curl {
namespace {

using testing::AppliedVexa;
using testing::loopback;

// tinyproxy with Basic credentials u:p behind nghttpx on TLS, on free ports,
// stopped by their pids.
struct TrustTunnelProxies {
  static std::unique_ptr<TrustTunnelProxies> start() {
    const auto nghttpx = testing::find_program("nghttpx");
    if (!nghttpx) return nullptr;
    auto p = std::make_unique<TrustTunnelProxies>();
    p->certs = testing::TestCerts::make();
    p->tinyproxy = testing::ProxyPeer::tinyproxy({"u", "p"});
    if (!p->certs || !p->tinyproxy) return nullptr;
    p->port = testing::free_tcp_port();
    p->nghttpx = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{*nghttpx, "--conf=/dev/null", "-s", "-f127.0.0.1," + std::to_string(p->port),
                                 "-b127.0.0.1," + std::to_string(p->tinyproxy->port()), "--no-ocsp", p->certs->key(),
                                 p->certs->cert()},
        p->dir.file("ng.out"), p->dir.file("ng.err"));
    if (!testing::wait_for_tcp_port(p->port, std::chrono::seconds(10))) return nullptr;
    return p;
  }
  std::string output() const { return testing::read_file(dir.file("ng.err")) + tinyproxy->output(); }

  testing::TempDir dir;
  std::unique_ptr<testing::TestCerts> certs;
  std::unique_ptr<testing::ProxyPeer> tinyproxy;
  std::unique_ptr<testing::ChildProcess> nghttpx;
  std::uint16_t port = 0;
};

// What the entry is built with outside a configuration: the runtime's
// dialer and this test's runtime.
struct OutboundContext {
  testing::TestRuntime t;
  outbound::options::OutboundDeps deps{.runtime = t.runtime_ptr()};
  outbound::options::BuildContext ctx{
      .type_text = "trusttunnel",
      .dialer = std::make_shared<rt::RuntimeDialer>(nullptr, rt::RuntimeDialerOptions{}),
      .deps = deps};
};

std::string entry(std::uint16_t port, const std::string& login) {
  return "{name: t, type: trusttunnel, server: 127.0.0.1, port: " + std::to_string(port) + ", skip-cert-verify: true" +
         login + "}";
}

class TrustTunnelCurl : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!curl_path()) GTEST_SKIP() << "curl is not installed";
    nginx = testing::NginxPeer::start();
    if (!nginx) GTEST_SKIP() << "nginx did not start";
    proxies = TrustTunnelProxies::start();
    if (!proxies) GTEST_SKIP() << "nghttpx or tinyproxy not available or did not start";
    body = testing::patterned(4u << 20, 23);
    big_url = nginx->serve_file("big.bin", body);
    small_body = testing::patterned(1u << 20, 29);
    small_url = nginx->serve_file("small.bin", small_body);
  }

  testing::CommandResult via_mixed(const std::string& url) {
    return curl({"-S", "--noproxy", "", "-x", "socks5h://" + loopback(vexa.mixed_port()), url});
  }

  std::unique_ptr<testing::NginxPeer> nginx;
  std::unique_ptr<TrustTunnelProxies> proxies;
  std::string body, big_url, small_body, small_url;
  AppliedVexa vexa;
};

TEST_F(TrustTunnelCurl, DownloadsArriveByteForByteOneAfterAnotherAndAtOnce) {
  const auto applied =
      vexa.apply("proxies:\n  - " + entry(proxies->port, ", username: u, password: p") + "\nrules:\n  - MATCH,t\n");
  ASSERT_TRUE(applied.has_value()) << applied.error().message();
  for (int i = 0; i < 2; ++i) {
    const auto got = via_mixed(big_url);
    EXPECT_EQ(got.status, 0) << got.err << "\n" << proxies->output();
    EXPECT_TRUE(got.out == body) << got.out.size() << " of " << body.size() << " bytes";
  }
  std::vector<std::future<testing::CommandResult>> fetches;
  for (int i = 0; i < 6; ++i) fetches.push_back(std::async(std::launch::async, [&] { return via_mixed(small_url); }));
  for (auto& f : fetches) {
    const auto r = f.get();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == small_body) << r.out.size() << " bytes";
  }
}

// The first read of a refused tunnel carries the proxy's status: 401 for
// credentials tinyproxy does not know, an empty login (still sent, as
// "Basic Og==") among them.
TEST_F(TrustTunnelCurl, ARefusedLoginFailsTheFirstReadWithTheStatus) {
  const struct {
    const char* login;
    const char* first_read;  // empty: the origin answers
  } cases[] = {
      {", username: u, password: p", ""},
      {", username: u, password: wrong", "trusttunnel: unexpected status code: 401"},
      {"", "trusttunnel: unexpected status code: 401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.login);
    OutboundContext ctx;
    auto built = outbound::trusttunnel::build_trusttunnel(
        outbound::entry_test::entry_record<outbound::trusttunnel::TrustTunnelOption>(entry(proxies->port, c.login)),
        ctx.ctx);
    ASSERT_TRUE(built.has_value()) << built.error().message();
    Metadata m;
    ASSERT_TRUE(m.set_remote_address(loopback(nginx->http_port())).has_value());
    ctx.t.run([&]() -> io::Task<> {
      auto conn = co_await (*built)->dial_context(m);
      if (!conn) {
        ADD_FAILURE() << conn.error()->message();
        co_return;
      }
      const std::string request = "GET /small.bin HTTP/1.0\r\nHost: tt.test\r\n\r\n";
      if (*c.first_read == '\0') {
        const base::Bytes bytes(request.begin(), request.end());
        EXPECT_TRUE(co_await stream::write_all(**conn, bytes));
      }
      base::Bytes buf(4096);
      auto n = co_await (*conn)->read(buf);
      if (*c.first_read != '\0') {
        EXPECT_TRUE(!n && n.error().message() == c.first_read) << (n ? "bytes" : n.error().message());
      } else {
        EXPECT_TRUE(
            n && std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)).starts_with("HTTP/1.1 200"));
      }
      (void)(*conn)->close();
    }());
  }
}

}  // namespace
}  // namespace vexa::tunnel::test::trusttunnel_curl

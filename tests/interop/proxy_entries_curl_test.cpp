// Entries as users write them, loaded and carrying curl's fetch: keys the
// records do not know, keys in other spellings, flags written as numbers and
// smux blocks that ask for nothing load, and curl through vexa's mixed port
// reaches nginx through tinyproxy; direct and reject entries route too.
#include <gtest/gtest.h>

#include "inbound/inbound_fixture.hpp"
#include "interop/proxy_peers.hpp"

namespace vexa::tunnel::test {
namespace {

using testing::AppliedVexa;
using testing::loopback;
using testing::ProxyPeer;

class ProxyEntriesCurl : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!curl_path()) GTEST_SKIP() << "curl is not installed";
    nginx = testing::NginxPeer::start();
    if (!nginx) GTEST_SKIP() << "nginx did not start";
    url = nginx->serve_file("page.txt", "served by nginx\n");
  }

  testing::CommandResult via_mixed() {
    return curl({"-S", "--noproxy", "", "-x", "socks5h://" + loopback(vexa.mixed_port()), url});
  }

  std::unique_ptr<testing::NginxPeer> nginx;
  std::string url;
  AppliedVexa vexa;
};

TEST_F(ProxyEntriesCurl, LenientEntriesLoadAndCarryTheFetchThroughTinyproxy) {
  auto tinyproxy = ProxyPeer::tinyproxy();
  if (!tinyproxy) GTEST_SKIP() << "tinyproxy is not installed or did not start";
  const std::string head = "{name: p, type: http, server: 127.0.0.1, port: " + std::to_string(tinyproxy->port());
  const std::string extras[] = {
      ", some-future-key: {nested: [1, 2]}, x: 1",
      ", Skip_Cert_Verify: true, SNI: example.test",
      ", udp: 1, TFO: 0",
      ", smux: {enabled: false, protocol: nope}",
      ", smux: true",
  };
  for (const auto& extra : extras) {
    const auto applied = vexa.apply("proxies:\n  - " + head + extra + "}\nrules:\n  - MATCH,p\n");
    ASSERT_TRUE(applied.has_value()) << extra << ": " << applied.error().message();
    const auto got = via_mixed();
    EXPECT_EQ(got.status, 0) << extra << ": " << got.err << "\n" << tinyproxy->output();
    EXPECT_EQ(got.out, "served by nginx\n") << extra;
  }
  EXPECT_NE(tinyproxy->output().find("CONNECT 127.0.0.1:" + std::to_string(nginx->http_port())), std::string::npos)
      << tinyproxy->output();
  // A socks5 entry takes its UDP flag as a number too.
  const auto socks = vexa.apply(
      "proxies:\n  - {name: s, type: socks5, server: 127.0.0.1, port: 1, udp: 1}\nrules:\n  - MATCH,DIRECT\n");
  EXPECT_TRUE(socks.has_value()) << socks.error().message();
}

TEST_F(ProxyEntriesCurl, DirectAndRejectEntriesRoute) {
  const std::string proxies =
      "proxies:\n  - {name: d, type: direct, dialer-proxy: nope}\n  - {name: r, type: reject}\n";
  const auto direct = vexa.apply(proxies + "rules:\n  - MATCH,d\n");
  ASSERT_TRUE(direct.has_value()) << direct.error().message();
  const auto got = via_mixed();
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "served by nginx\n");

  const auto rejected = vexa.apply(proxies + "rules:\n  - MATCH,r\n");
  ASSERT_TRUE(rejected.has_value()) << rejected.error().message();
  const auto refused = via_mixed();
  EXPECT_NE(refused.status, 0);
  EXPECT_EQ(refused.out, "");
}

}  // namespace
}  // namespace vexa::tunnel::test

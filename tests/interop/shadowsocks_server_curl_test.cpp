// curl through vexa's mixed port, a `type: ss2022` (or `ss`) entry and the
// in-test Shadowsocks server (written apart from the client, on the ciphers
// alone) on to nginx: each 2022 method carries a download byte for byte and
// its requests pass the server's checks; the server's answers a client must
// take (an empty first chunk, empty and full-length chunks) still carry it,
// and those it must refuse (response type 0, another salt echoed, a broken
// tag, a cut header; for the classic methods an empty chunk too) carry
// nothing.
#include <gtest/gtest.h>

#include "inbound/inbound_fixture.hpp"
#include "interop/proxy_peers.hpp"
#include "support/shadowsocks_server.hpp"

namespace vexa::tunnel::test::shadowsocks_server_curl {
namespace {

using testing::AppliedVexa;
using testing::loopback;
using testing::ShadowsocksServer;
using testing::ShadowsocksServerOptions;
using testing::SsTcpFault;

constexpr const char* kPsk32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr const char* kPsk16 = "AAECAwQFBgcICQoLDA0ODw==";

std::string document(const std::string& method, const std::string& psk, std::uint16_t port,
                     const std::string& type = "ss2022") {
  return "proxies:\n  - {name: s, type: " + type + ", server: 127.0.0.1, port: " + std::to_string(port) +
         ", cipher: " + method + ", password: '" + psk + "'}\nrules:\n  - MATCH,s\n";
}

std::string problems_of(const ShadowsocksServer& server) {
  std::string out;
  for (const auto& p : server.problems()) out += p + "; ";
  return out;
}

class SsTestServerCurl : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!curl_path()) GTEST_SKIP() << "curl is not installed";
    nginx = testing::NginxPeer::start();
    if (!nginx) GTEST_SKIP() << "nginx did not start";
    for (std::size_t i = 0; body.size() < (3u << 20); ++i) body += std::to_string(i * 104729) + ",";
    url = nginx->serve_file("big.txt", body);
  }

  // nginx closes after its answer, so a server that gathers full chunks
  // sends its last one.
  testing::CommandResult via_mixed() {
    return curl({"-S", "-m", "5", "-H", "Connection: close", "--noproxy", "", "-x",
                 "socks5h://" + loopback(vexa.mixed_port()), url});
  }

  std::unique_ptr<testing::NginxPeer> nginx;
  std::string body;
  std::string url;
  AppliedVexa vexa;
};

TEST_F(SsTestServerCurl, Each2022MethodCarriesADownload) {
  const std::pair<const char*, const char*> methods[] = {
      {"2022-blake3-aes-128-gcm", kPsk16},
      {"2022-blake3-aes-256-gcm", kPsk32},
      {"2022-blake3-chacha20-poly1305", kPsk32},
  };
  for (const auto& [method, psk] : methods) {
    SCOPED_TRACE(method);
    ShadowsocksServer server(ShadowsocksServerOptions{.method = method, .password = psk});
    ASSERT_TRUE(vexa.apply(document(method, psk, server.port())).has_value());
    const auto got = via_mixed();
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(got.out == body) << got.out.size() << " of " << body.size() << " bytes";
    EXPECT_EQ(problems_of(server), "");
    const auto requests = server.tcp_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].port, nginx->http_port());
    // curl's request is short: it travels padded, whole in the header.
    EXPECT_GE(requests[0].padding, 1u);
    EXPECT_LE(requests[0].padding, 900u);
  }
}

// What a fetch through a faulty server comes to.
enum class Fetched : std::uint8_t {
  Whole,    // byte for byte
  Nothing,  // a failure, no byte
  Part,     // a failure after the good chunks before the fault, if any
};

TEST_F(SsTestServerCurl, AnswersAClientTakesOrRefuses) {
  struct Case {
    std::string method;
    SsTcpFault fault;
    Fetched fetched;
  };
  const std::string chacha = "2022-blake3-chacha20-poly1305";
  const Case cases[] = {
      {chacha, SsTcpFault::FirstChunkEmpty, Fetched::Whole},
      {chacha, SsTcpFault::EmptyChunks, Fetched::Whole},
      {chacha, SsTcpFault::FullChunks, Fetched::Whole},
      {chacha, SsTcpFault::ResponseTypeZero, Fetched::Nothing},
      {chacha, SsTcpFault::SaltEchoChanged, Fetched::Nothing},
      {chacha, SsTcpFault::BrokenTag, Fetched::Nothing},
      {chacha, SsTcpFault::CutInHeader, Fetched::Nothing},
      {"aes-128-gcm", SsTcpFault::None, Fetched::Whole},
      {"aes-256-gcm", SsTcpFault::None, Fetched::Whole},
      {"chacha20-ietf-poly1305", SsTcpFault::None, Fetched::Whole},
      {"aes-128-gcm", SsTcpFault::EmptyChunks, Fetched::Nothing},
      // The server breaks the tag of the last chunk of its first write,
      // which holds one chunk or more as the origin's bytes come.
      {"aes-128-gcm", SsTcpFault::BrokenTag, Fetched::Part},
      {"aes-128-gcm", SsTcpFault::CutInHeader, Fetched::Nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " fault " + std::to_string(static_cast<int>(c.fault)));
    const bool classic = !c.method.starts_with("2022-");
    const std::string password = classic ? "pw" : kPsk32;
    ShadowsocksServer server(ShadowsocksServerOptions{.method = c.method, .password = password, .tcp_fault = c.fault});
    ASSERT_TRUE(vexa.apply(document(c.method, password, server.port(), classic ? "ss" : "ss2022")).has_value());
    const auto got = via_mixed();
    switch (c.fetched) {
      case Fetched::Whole:
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_TRUE(got.out == body) << got.out.size() << " of " << body.size() << " bytes";
        break;
      case Fetched::Nothing:
        EXPECT_NE(got.status, 0);
        EXPECT_TRUE(got.out.empty()) << got.out.size() << " bytes";
        break;
      case Fetched::Part:
        EXPECT_NE(got.status, 0);
        EXPECT_LT(got.out.size(), body.size());
        EXPECT_TRUE(body.starts_with(got.out));
        break;
    }
    EXPECT_EQ(problems_of(server), "");
  }
}

}  // namespace
}  // namespace vexa::tunnel::test::shadowsocks_server_curl

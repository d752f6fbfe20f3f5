// curl through vexa's mixed port, a `type: ss` entry and shadowsocks-libev's
// ss-server on to nginx, for each AEAD method ss-server offers: a download
// of a few MiB and a few at once arrive byte for byte, an echo carries
// megabytes both ways, and the entry dials its server through microsocks
// when `dialer-proxy` names it.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "inbound/inbound_fixture.hpp"
#include "interop/proxy_peers.hpp"
#include "support/bytes.hpp"

namespace vexa::tunnel::test::ss_server_curl {
namespace {

using testing::AppliedVexa;
using testing::byte_string;
using testing::loopback;
using testing::port_bytes;
using testing::ProxyPeer;

// Only the download test walks this list. The other tests name the one method they use.
constexpr const char* kSsMethods[] = {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"};

// `extra` goes in before the closing brace and needs its own leading comma, for example ",
// dialer-proxy: m". The password is fixed to the one the tests give ss-server.
std::string ss_entry(const std::string& method, std::uint16_t port, const std::string& extra = "") {
  return "  - {name: s, type: ss, server: 127.0.0.1, port: " + std::to_string(port) + ", cipher: " + method +
         ", password: 'pw s3cret'" + extra + "}\n";
}

// Each entry must end with a newline, or `rules:` would run into it. The only rule sends
// everything to `s`, so one of the entries has to carry that name.
std::string ss_document(const std::string& entries) { return "proxies:\n" + entries + "rules:\n  - MATCH,s\n"; }

using testing::patterned;

class SsServerCurl : public ::testing::Test {
 protected:
  // ss-server is looked up but not started, since each test picks its own method. Because a
  // missing program already skips here, a test can treat a server that doesn't start as a failure.
  void SetUp() override {
    if (!curl_path()) GTEST_SKIP() << "curl is not installed";
    if (!testing::find_program("ss-server")) GTEST_SKIP() << "shadowsocks-libev is not installed";
    nginx = testing::NginxPeer::start();
    if (!nginx) GTEST_SKIP() << "nginx did not start";
    body = patterned(4u << 20, 7);
    big_url = nginx->serve_file("big.bin", body);
    small_body = patterned(1u << 20, 11);
    small_url = nginx->serve_file("small.bin", small_body);
  }

  // Reads the mixed port at each call and touches no other fixture state, so the download test can
  // call it from several threads at once.
  testing::CommandResult via_mixed(const std::string& target) {
    return curl({"-S", "--noproxy", "", "-x", "socks5h://" + loopback(vexa.mixed_port()), target});
  }

  // `vexa` is declared last and so destroyed first, before the nginx its connections lead to.
  std::unique_ptr<testing::NginxPeer> nginx;
  std::string body;
  std::string big_url;
  std::string small_body;
  std::string small_url;
  AppliedVexa vexa;
};

TEST_F(SsServerCurl, EachMethodCarriesDownloadsByteForByte) {
  for (const std::string method : kSsMethods) {
    // The server belongs to one iteration: the next method gets a new one, and the document
    // applied below points the same vexa at its port.
    auto peer = ProxyPeer::ss_server(method, "pw s3cret");
    ASSERT_TRUE(peer) << method << ": ss-server did not start";
    const auto applied = vexa.apply(ss_document(ss_entry(method, peer->port())));
    ASSERT_TRUE(applied.has_value()) << method << ": " << applied.error().message();

    const auto got = via_mixed(big_url);
    EXPECT_EQ(got.status, 0) << method << ": " << got.err << "\n" << peer->output();
    // A bool comparison keeps the 4 MiB bodies out of the failure message, which shows the sizes
    // instead.
    EXPECT_TRUE(got.out == body) << method << ": " << got.out.size() << " of " << body.size() << " bytes";

    std::vector<std::future<testing::CommandResult>> fetches;
    // The explicit async policy makes the four downloads overlap. The lambdas hold references to
    // the fixture, which stays valid because all the futures are waited for within the iteration.
    for (int i = 0; i < 4; ++i) fetches.push_back(std::async(std::launch::async, [&] { return via_mixed(small_url); }));
    for (auto& f : fetches) {
      const auto r = f.get();
      EXPECT_EQ(r.status, 0) << method << ": " << r.err;
      EXPECT_TRUE(r.out == small_body) << method << ": " << r.out.size() << " bytes";
    }
  }
}

// An AEAD chunk carries at most 16383 bytes, so the 16384-byte piece can't fit in one. The whole
// upload is 1 + 16384 + 3145728 = 3162113 bytes.
TEST_F(SsServerCurl, AnEchoCarriesMegabytesBothWays) {
  auto peer = ProxyPeer::ss_server("chacha20-ietf-poly1305", "pw s3cret");
  ASSERT_TRUE(peer) << "ss-server did not start";
  ASSERT_TRUE(vexa.apply(ss_document(ss_entry("chacha20-ietf-poly1305", peer->port()))).has_value());
  auto echo = inbound::test::echo_server();
  // Connects only after the document has been applied, so the request below is routed to `s`.
  Client c(vexa.mixed_port());
  // SOCKS5 greeting with a single offer, no authentication. The two-byte answer must accept it
  // before the CONNECT request is sent.
  c.send(byte_string({5, 1, 0}));
  ASSERT_EQ(c.receive(2), byte_string({5, 0}));
  c.send(byte_string({5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(echo.port()));
  // Takes the whole ten-byte IPv4 reply off the stream, or its tail would be counted as echoed
  // data. The bound address in it is not checked.
  ASSERT_EQ(c.receive(10).substr(0, 2), byte_string({5, 0}));
  // Sizes that cut chunks at odd places: one byte, a chunk and one, then
  // the bulk.
  const std::string upload = patterned(1, 3) + patterned(16384, 5) + patterned(3u << 20, 9);
  // Upload and download have to overlap: with a single thread, a full send buffer could block the
  // sender while the echo waits for someone to read.
  std::thread sender([&] { c.send(upload); });
  const std::string back = c.receive(upload.size());
  // A std::thread that is still joinable when destroyed ends the program, so the join comes before
  // the check and the end of the scope.
  sender.join();
  EXPECT_TRUE(back == upload) << back.size() << " of " << upload.size() << " bytes";
}

// microsocks is optional, so its absence skips the test. The fixture has already found ss-server,
// so a failed start of that one is an error.
TEST_F(SsServerCurl, DialsItsServerThroughADialerProxy) {
  auto socks = ProxyPeer::microsocks();
  if (!socks) GTEST_SKIP() << "microsocks is not installed or did not start";
  auto peer = ProxyPeer::ss_server("aes-256-gcm", "pw s3cret");
  ASSERT_TRUE(peer) << "ss-server did not start";
  const std::string hop =
      "  - {name: m, type: socks5, server: 127.0.0.1, port: " + std::to_string(socks->port()) + "}\n";
  // The rule still matches only `s`. The hop `m` comes into play through the `dialer-proxy`
  // option, which names it.
  const auto applied = vexa.apply(ss_document(hop + ss_entry("aes-256-gcm", peer->port(), ", dialer-proxy: m")));
  ASSERT_TRUE(applied.has_value()) << applied.error().message();
  const auto got = via_mixed(small_url);
  EXPECT_EQ(got.status, 0) << got.err << "\n" << peer->output();
  EXPECT_TRUE(got.out == small_body) << got.out.size() << " bytes";
}

TEST_F(SsServerCurl, AWrongPasswordCarriesNothing) {
  auto peer = ProxyPeer::ss_server("aes-128-gcm", "pw s3cret");
  ASSERT_TRUE(peer) << "ss-server did not start";
  // Written out in full because ss_entry fixes the password, and here it has to differ from the
  // server's.
  ASSERT_TRUE(vexa.apply(ss_document("  - {name: s, type: ss, server: 127.0.0.1, port: " +
                                     std::to_string(peer->port()) + ", cipher: aes-128-gcm, password: other}\n"))
                  .has_value());
  // ss-server keeps such a connection open without answering: a short
  // limit ends the wait.
  const auto got = curl({"-m", "3", "--noproxy", "", "-x", "socks5h://" + loopback(vexa.mixed_port()), small_url});
  // curl also reports a non-zero status when its time limit runs out, so a silent server and a
  // closed connection both satisfy this check.
  EXPECT_NE(got.status, 0);
  EXPECT_TRUE(got.out.empty()) << got.out.size() << " bytes";
}

}  // namespace
}  // namespace vexa::tunnel::test::ss_server_curl

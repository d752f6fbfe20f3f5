// curl through vexa's mixed port, a `type: ssr` entry (origin over plain,
// which is the classic Shadowsocks stream-cipher protocol) and
// shadowsocks-libev's ss-server on to nginx, for each stream cipher both
// speak: a large download and many at once arrive byte for byte. UDP
// through `ss-server -u` reaches a socat echo. A vexa entry, its server
// made with openssl under a test salt, dials the same way.
#include <gtest/gtest.h>

#include <future>

#include "inbound/inbound_fixture.hpp"
#include "interop/proxy_peers.hpp"
#include "interop/udp_associate.hpp"
#include "outbound/options/build_context_fixture.hpp"
#include "outbound/ssr/construct.hpp"
#include "outbound/ssr/ssr.hpp"
#include "stream/stream_io.hpp"
#include "support/bytes.hpp"
#include "support/emulation.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/test_runtime.hpp"

namespace vexa::tunnel::test::ssr_server_curl {
namespace {

using testing::AppliedVexa;
using testing::byte_string;
using testing::loopback;
using testing::patterned;
using testing::port_bytes;
using testing::ProxyPeer;

// `extra` goes inside the entry's braces and starts with its own comma, as in ", udp: true". The
// password is the one each test gives its ss-server.
std::string ssr_document(const std::string& cipher, std::uint16_t port, const std::string& extra = "") {
  return "proxies:\n  - {name: r, type: ssr, server: 127.0.0.1, port: " + std::to_string(port) + ", cipher: " + cipher +
         ", password: 'pw s3cret', obfs: plain, protocol: origin" + extra + "}\nrules:\n  - MATCH,r\n";
}

class SsrServerCurl : public ::testing::Test {
 protected:
  // Only the small file is set up here. The tests that need a larger one serve it themselves, as
  // their sizes differ.
  void SetUp() override {
    if (!curl_path()) GTEST_SKIP() << "curl is not installed";
    if (!testing::find_program("ss-server")) GTEST_SKIP() << "shadowsocks-libev is not installed";
    nginx = testing::NginxPeer::start();
    if (!nginx) GTEST_SKIP() << "nginx did not start";
    small_body = patterned(1u << 20, 11);
    small_url = nginx->serve_file("small.bin", small_body);
  }

  // Each transfer has its own limit, 60 seconds or 300 on an emulated CPU, so a stalled stream
  // ends as a curl error and not as a hung test.
  testing::CommandResult via_mixed(const std::string& target) {
    return curl({"-S", "-m", testing::cpu_emulated() ? "300" : "60", "--noproxy", "", "-x",
                 "socks5h://" + loopback(vexa.mixed_port()), target});
  }

  // `vexa` is last in the list and first to be destroyed, so it is gone before nginx is.
  std::unique_ptr<testing::NginxPeer> nginx;
  std::string small_body;
  std::string small_url;
  AppliedVexa vexa;
};

TEST_F(SsrServerCurl, EachStreamCipherCarriesDownloadsByteForByte) {
  // Made and served once, then fetched again under each cipher: 16 MiB, or 4 MiB on an emulated
  // CPU.
  const std::string body = patterned(testing::cpu_emulated() ? (4u << 20) : (16u << 20), 7);
  const std::string url = nginx->serve_file("big.bin", body);
  for (const std::string cipher : {"aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "aes-128-cfb", "aes-192-cfb",
                                   "aes-256-cfb", "rc4-md5", "chacha20-ietf", "chacha20"}) {
    // Adds the cipher's name to every failure in this iteration, so the messages below leave it
    // out.
    SCOPED_TRACE(cipher);
    auto peer = ProxyPeer::ss_server(cipher, "pw s3cret");
    ASSERT_TRUE(peer) << "ss-server did not start";
    const auto applied = vexa.apply(ssr_document(cipher, peer->port()));
    ASSERT_TRUE(applied.has_value()) << applied.error().message();
    const auto got = via_mixed(url);
    EXPECT_EQ(got.status, 0) << got.err << "\n" << peer->output();
    EXPECT_TRUE(got.out == body) << got.out.size() << " of " << body.size() << " bytes";
  }
}

// The single large transfer, 64 MiB natively, ends before the parallel ones start, so a failure
// there can't be blamed on load from the others.
TEST_F(SsrServerCurl, ALargeDownloadAndManyAtOnce) {
  const std::string body = patterned(testing::cpu_emulated() ? (8u << 20) : (64u << 20), 13);
  const std::string url = nginx->serve_file("large.bin", body);
  auto peer = ProxyPeer::ss_server("chacha20-ietf", "pw s3cret");
  ASSERT_TRUE(peer) << "ss-server did not start";
  ASSERT_TRUE(vexa.apply(ssr_document("chacha20-ietf", peer->port())).has_value());
  const auto got = via_mixed(url);
  EXPECT_EQ(got.status, 0) << got.err << "\n" << peer->output();
  EXPECT_TRUE(got.out == body) << got.out.size() << " of " << body.size() << " bytes";

  // Fifty fetches of 1 MiB each, or ten on an emulated CPU, all through one vexa and one
  // ss-server.
  const int many = testing::cpu_emulated() ? 10 : 50;
  std::vector<std::future<testing::CommandResult>> fetches;
  for (int i = 0; i < many; ++i)
    fetches.push_back(std::async(std::launch::async, [&] { return via_mixed(small_url); }));
  // Failures are only recorded, not fatal, so each fetch is collected and reported even when an
  // earlier one went wrong.
  for (auto& f : fetches) {
    const auto r = f.get();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == small_body) << r.out.size() << " bytes";
  }
}

// Starts ss-server by hand because the relay needs `-u`. The port is chosen first, as both the
// command line and the document have to name it.
TEST(SsrUdpDemo, UdpAssociateOnTheMixedPortThroughSsServer) {
  const auto program = testing::find_program("ss-server");
  if (!program) GTEST_SKIP() << "shadowsocks-libev is not installed";
  auto echo = testing::UdpEcho::start();
  if (!echo) GTEST_SKIP() << "socat is not installed or did not answer";
  AppliedVexa vexa;
  for (const char* cipher : {"aes-256-cfb", "rc4-md5", "chacha20-ietf"}) {
    SCOPED_TRACE(cipher);
    const std::uint16_t port = testing::free_dual_loopback_port();
    testing::ChildProcess peer(
        {*program, "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "pw s3cret", "-m", cipher, "-u"});
    // With `-u` ss-server serves UDP next to TCP. A UDP port can't be probed by connecting, so the
    // open TCP port is taken as the sign that the process is up.
    ASSERT_TRUE(testing::wait_for_tcp_port(port, std::chrono::seconds(10)));
    const auto applied = vexa.apply(ssr_document(cipher, port, ", udp: true"));
    ASSERT_TRUE(applied.has_value()) << applied.error().message();
    EXPECT_EQ(associate_and_echo(vexa, echo->port, "via ssr"), "echo via ssr");
    peer.stop();
  }
}

// The server text of a vexa entry for "127.0.0.1:<port>", made by openssl
// as providers make them: AES-256-CBC under SHA-256 of domain and salt,
// the IV and ciphertext in hex between a prefix and the domain.
std::optional<std::string> vexa_server(std::uint16_t port, const std::string& salt) {
  // Gives no value when openssl is missing or the script yields nothing, and the caller skips its
  // test on that. `salt` is pasted into a single-quoted shell string, so it must not contain a
  // single quote.
  const auto openssl = testing::find_program("openssl");
  if (!openssl) return std::nullopt;
  // printf adds no trailing newline, which would otherwise change both the key and the plaintext.
  // sed drops the label openssl prints before the digest, and `od -v` keeps repeated lines from
  // being folded into a star. With any port the address is at most 15 characters, one padded
  // block, so the result is "p-", 32 hex digits of IV, 32 of ciphertext and "-example.com".
  const std::string script = "k=$(printf '%s' 'example.com" + salt +
                             "' | openssl dgst -sha256 -hex | sed 's/.* //'); iv=$(openssl rand -hex 16); "
                             "ct=$(printf '127.0.0.1:" +
                             std::to_string(port) +
                             "' | openssl enc -aes-256-cbc -K \"$k\" -iv \"$iv\" | od -An -v -tx1 | tr -d ' \\n'); "
                             "printf 'p-%s%s-example.com' \"$iv\" \"$ct\"";
  const auto made = testing::run_command({"/bin/sh", "-c", script});
  if (made.status != 0 || made.out.empty()) return std::nullopt;
  return made.out;
}

// Builds the outbound directly and dials with it, without a running vexa or curl, because the test
// salt is passed to prepare_vexa as an argument.
TEST(VexaDemo, AnEncryptedServerDialsThroughSsServer) {
  if (!testing::find_program("ss-server")) GTEST_SKIP() << "shadowsocks-libev is not installed";
  auto nginx = testing::NginxPeer::start();
  if (!nginx) GTEST_SKIP() << "nginx did not start";
  const std::string body = patterned(1u << 20, 17);
  const std::string url = nginx->serve_file("v.bin", body);
  const std::string path = url.substr(url.find('/', url.find("//") + 2));
  auto peer = ProxyPeer::ss_server("aes-256-cfb", "pw s3cret");
  ASSERT_TRUE(peer) << "ss-server did not start";
  // The same salt has to go into vexa_server and prepare_vexa, since the key is the hash of domain
  // and salt.
  const std::string salt = "vexa-test-salt";
  const auto server = vexa_server(peer->port(), salt);
  if (!server) GTEST_SKIP() << "openssl is not installed";

  const outbound::options::block_test::Context ctx("vexa");
  outbound::ssr::ShadowSocksROption entry{.name = "v",
                                          .server = *server,
                                          .password = "pw s3cret",
                                          .cipher = "aes-256-cfb",
                                          .obfs = "plain",
                                          .protocol = "origin"};
  // `entry` is moved from here, so the checks below read `settings`.
  auto settings = outbound::ssr::prepare_vexa(std::move(entry), ctx.ctx, salt);
  ASSERT_TRUE(settings.has_value()) << settings.error().message();
  // Checks the decrypted address before any dialing, so a wrong key or a parsing error shows up
  // here and not as a failed connection.
  EXPECT_EQ(settings->base.addr, "127.0.0.1:" + std::to_string(peer->port()));
  // Declared before the outbound and so destroyed after it: the dialer and the outbound both use
  // this runtime.
  vexa::testing::TestRuntime t;
  // Dialer and runtime are filled in by hand, and this has to happen before `settings` is moved
  // into the outbound.
  settings->base.dialer = std::make_shared<rt::RuntimeDialer>(t.runtime_ptr(), rt::RuntimeDialerOptions{});
  settings->base.runtime = t.runtime_ptr();
  outbound::ssr::ShadowsocksROutbound vexa_outbound(std::move(*settings));
  EXPECT_EQ(outbound::adapter_type_name(vexa_outbound.adapter_type()), "Vexa");

  // The coroutine reaches its captures through the lambda object, a temporary that lives to the
  // end of this statement. That is long enough because run() hands back the finished string.
  const std::string response = t.run([&]() -> io::Task<std::string> {
    Metadata md;
    md.destination_ip = base::IpAddr::v4(127, 0, 0, 1);
    md.destination_port = nginx->http_port();
    auto conn = co_await vexa_outbound.dial_context(md);
    // Errors come back as the response text. They fail the status check after the run, which then
    // prints them.
    if (!conn) co_return conn.error()->message();
    // HTTP/1.0 without keep-alive makes nginx close the connection after the body, and that close
    // is what ends the read loop.
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (!co_await stream::write_all(**conn, base::text_bytes(request))) co_return "write failed";
    std::string all;
    std::array<std::uint8_t, 16384> buf{};
    for (;;) {
      auto n = co_await (*conn)->read(buf);
      // An error and a clean end both stop the loop. A body cut short is caught by the ends_with
      // check.
      if (!n || *n == 0) break;
      // Only the first *n bytes of the buffer belong to this read; the rest is left over from
      // earlier ones.
      all.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    co_return all;
  }());
  // nginx puts HTTP/1.1 in its status line even when the request was HTTP/1.0.
  ASSERT_TRUE(response.starts_with("HTTP/1.1 200")) << response.substr(0, 200);
  // Including the blank line that ends the headers pins down where the body starts, so extra bytes
  // before it fail as well as missing ones.
  EXPECT_TRUE(response.ends_with("\r\n\r\n" + body)) << response.size() << " bytes";
}

}  // namespace
}  // namespace vexa::tunnel::test::ssr_server_curl

// curl through vexa's mixed port, a `type: ss` entry with `plugin: obfs`,
// simple-obfs's obfs-server and shadowsocks-libev's ss-server on to nginx,
// in both disguises: downloads of a few MiB, a few at once, arrive byte for
// byte and an echo carries megabytes both ways. obfs-server sends a client
// that shows no disguise to a refusing port, so only a disguised stream
// gets through.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "inbound/inbound_fixture.hpp"
#include "interop/obfs_server.hpp"
#include "interop/proxy_peers.hpp"
#include "support/bytes.hpp"
#include "support/nginx_peer.hpp"

namespace vexa::tunnel::test::ss_obfs_curl {
namespace {

using testing::AppliedVexa;
using testing::byte_string;
using testing::loopback;
using testing::ObfsServer;
using testing::port_bytes;
using testing::ProxyPeer;

// SetUp hands this method to ss-server and obfs_document writes it into the entry, so both ends
// agree by construction. It stays fixed across the tests, and only the disguise varies.
constexpr const char* kObfsMethod = "chacha20-ietf-poly1305";

// `plugin` is pasted inside the entry's braces right after the password, so it has to bring its
// own leading comma, as obfs_plugin does. The password must equal the one SetUp gives ss-server.
std::string obfs_document(std::uint16_t port, const std::string& plugin) {
  return "proxies:\n  - {name: s, type: ss, server: 127.0.0.1, port: " + std::to_string(port) +
         ", cipher: " + kObfsMethod + ", password: 'pw s3cret'" + plugin + "}\nrules:\n  - MATCH,s\n";
}

std::string obfs_plugin(const std::string& mode) {
  return ", plugin: obfs, plugin-opts: {mode: " + mode + ", host: www.example.com}";
}

class SsObfsCurl : public ::testing::Test {
 protected:
  // A skip here keeps the test body from running, so the tests use `nginx` and `ss` without null
  // checks. obfs-server is only looked up: each test starts its own, because the mode differs and
  // it needs ss-server's port.
  void SetUp() override {
    if (!curl_path()) GTEST_SKIP() << "curl is not installed";
    if (!testing::find_program("ss-server")) GTEST_SKIP() << "shadowsocks-libev is not installed";
    if (!testing::find_program("obfs-server")) GTEST_SKIP() << "simple-obfs is not installed";
    nginx = testing::NginxPeer::start();
    if (!nginx) GTEST_SKIP() << "nginx did not start";
    // 4u << 20 is 4194304 bytes and the small file below is a quarter of that, so one file served
    // in place of the other fails the comparison.
    body = testing::patterned(4u << 20, 17);
    big_url = nginx->serve_file("big.bin", body);
    small_body = testing::patterned(1u << 20, 19);
    small_url = nginx->serve_file("small.bin", small_body);
    ss = ProxyPeer::ss_server(kObfsMethod, "pw s3cret");
    if (!ss) GTEST_SKIP() << "ss-server did not start";
  }

  // `extra` carries further curl options, such as a time limit, placed ahead of the target. With
  // socks5h curl leaves name lookup to the proxy.
  testing::CommandResult via_mixed(const std::string& target, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-S", "--noproxy", "", "-x", "socks5h://" + loopback(vexa.mixed_port())};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(target);
    return curl(args);
  }

  // Members are destroyed in reverse order, so vexa goes first, then ss-server, then nginx: each
  // client before the server it talks to.
  std::unique_ptr<testing::NginxPeer> nginx;
  std::string body;
  std::string big_url;
  std::string small_body;
  std::string small_url;
  std::unique_ptr<ProxyPeer> ss;
  AppliedVexa vexa;
};

TEST_F(SsObfsCurl, EachDisguiseCarriesDownloadsByteForByte) {
  for (const std::string mode : {"http", "tls"}) {
    // A new obfs-server for each mode, all in front of the one ss-server from SetUp. It lives
    // until the end of the iteration, after every fetch has been collected.
    auto obfs = ObfsServer::start(mode, ss->port());
    ASSERT_TRUE(obfs) << mode << ": obfs-server did not start";
    const auto applied = vexa.apply(obfs_document(obfs->port(), obfs_plugin(mode)));
    ASSERT_TRUE(applied.has_value()) << mode << ": " << applied.error().message();

    const auto got = via_mixed(big_url);
    EXPECT_EQ(got.status, 0) << mode << ": " << got.err << "\n" << obfs->output() << ss->output();
    // Compared as a bool so that a mismatch prints two sizes and not megabytes of body.
    EXPECT_TRUE(got.out == body) << mode << ": " << got.out.size() << " of " << body.size() << " bytes";

    std::vector<std::future<testing::CommandResult>> fetches;
    // std::launch::async gives each fetch its own thread. The default policy could put a fetch off
    // until get(), and the four would then run one after another.
    for (int i = 0; i < 4; ++i) fetches.push_back(std::async(std::launch::async, [&] { return via_mixed(small_url); }));
    for (auto& f : fetches) {
      const auto r = f.get();
      EXPECT_EQ(r.status, 0) << mode << ": " << r.err;
      EXPECT_TRUE(r.out == small_body) << mode << ": " << r.out.size() << " bytes";
    }
  }
}

// The pieces add up to 1 + 16385 + 3145728 = 3162114 bytes. 16385 is one more than the 16384 bytes
// of plaintext a TLS record may hold, so that piece can't fit in one record.
TEST_F(SsObfsCurl, AnEchoCarriesMegabytesBothWaysInEachDisguise) {
  auto echo = inbound::test::echo_server();
  for (const std::string mode : {"http", "tls"}) {
    auto obfs = ObfsServer::start(mode, ss->port());
    ASSERT_TRUE(obfs) << mode << ": obfs-server did not start";
    ASSERT_TRUE(vexa.apply(obfs_document(obfs->port(), obfs_plugin(mode))).has_value());
    Client c(vexa.mixed_port());
    // The SOCKS5 greeting by hand: version 5, one method offered, method 0 (no authentication).
    // The server answers with the version and the method it picked.
    c.send(byte_string({5, 1, 0}));
    ASSERT_EQ(c.receive(2), byte_string({5, 0}));
    // Version 5, command 1 (CONNECT), a reserved zero, address type 1 (IPv4), the four address
    // bytes, then the port.
    c.send(byte_string({5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(echo.port()));
    // An IPv4 reply is 4 + 4 + 2 = 10 bytes. All ten are read so that the echo starts at the next
    // byte, but only the version and the status are compared.
    ASSERT_EQ(c.receive(10).substr(0, 2), byte_string({5, 0}));
    // One byte first (the whole first flight), a record and one, the bulk.
    const std::string upload =
        testing::patterned(1, 3) + testing::patterned(16385, 5) + testing::patterned(3u << 20, 9);
    // Sending needs its own thread because the echo comes back while the upload is still going
    // out. Sending it all before reading could fill the buffers in both directions and stall both
    // sides.
    std::thread sender([&] { c.send(upload); });
    const std::string back = c.receive(upload.size());
    sender.join();
    EXPECT_TRUE(back == upload) << mode << ": " << back.size() << " of " << upload.size() << " bytes\n"
                                << obfs->output();
  }
}

TEST_F(SsObfsCurl, WithoutTheDisguiseNothingGetsThrough) {
  auto obfs = ObfsServer::start("tls", ss->port());
  ASSERT_TRUE(obfs) << "obfs-server did not start";
  struct Case {
    std::string what;
    std::string plugin;
  };
  const Case cases[] = {
      {"no plugin", ""},
      {"the other disguise", obfs_plugin("http")},
  };
  // Both cases meet the same tls-mode obfs-server, and only the entry's plugin text changes.
  for (const auto& c : cases) {
    ASSERT_TRUE(vexa.apply(obfs_document(obfs->port(), c.plugin)).has_value()) << c.what;
    // The five-second limit makes curl fail even if the connection just stays open, so the test
    // can't hang on it.
    const auto got = via_mixed(small_url, {"-m", "5"});
    EXPECT_NE(got.status, 0) << c.what;
    EXPECT_TRUE(got.out.empty()) << c.what << ": " << got.out.size() << " bytes";
  }
}

}  // namespace
}  // namespace vexa::tunnel::test::ss_obfs_curl

// curl through vexa's mixed port, a `type: ss` entry with the v2ray-plugin
// in WebSocket mode, to shadowsocks-libev's ss-server behind its Debian
// WebSocket plugin and on to nginx: straight to the plugin, through
// nginx's WebSocket proxy, and over TLS that nginx terminates, each with
// `mux` (the only framing that plugin server speaks). Without `mux` the
// entry runs against v2ray's WebSocket dokodemo-door in front of a plain
// ss-server.
#include <gtest/gtest.h>

#include "interop/proxy_peers.hpp"
#include "support/bytes.hpp"
#include "support/eventually.hpp"
#include "support/nginx_peer.hpp"
#include "tunnel/tunnel_fixture.hpp"

namespace vexa::tunnel::test::ss_v2ray_plugin_curl {
namespace {

using testing::AppliedVexa;
using testing::loopback;
using testing::ProxyPeer;

// Method and password are shared by both ss-server setups and the document, so a failed download
// can't come from mismatched credentials.
constexpr const char* kMethod = "chacha20-ietf-poly1305";
constexpr const char* kPassword = "pw v2ray";

// `plugin_opts` lands inside the inner plugin-opts braces, so it starts with a comma and can only
// add plugin options, not entry options. The path and host repeat what SetUp passes to the server
// plugin, and the path is also the one nginx proxies.
std::string ss_document(std::uint16_t port, const std::string& plugin_opts) {
  return "proxies:\n  - {name: s, type: ss, server: 127.0.0.1, port: " + std::to_string(port) + ", cipher: " + kMethod +
         ", password: '" + kPassword + "', plugin: v2ray-plugin, plugin-opts: {mode: websocket, path: /ws, " +
         "host: example.test" + plugin_opts + "}}\nrules:\n  - MATCH,s\n";
}

// nginx's WebSocket proxy of /ws to `backend`, plain and behind TLS.
std::string ws_proxy_servers(std::uint16_t plain, std::uint16_t tls, std::uint16_t backend) {
  // nginx doesn't pass the client's Upgrade and Connection headers on by itself, and the WebSocket
  // handshake needs both, over HTTP/1.1. The Host line hands on the name the client asked for in
  // place of the backend's address.
  const std::string location = "    location /ws {\n      proxy_pass http://" + loopback(backend) +
                               ";\n      proxy_http_version 1.1;\n"
                               "      proxy_set_header Upgrade $http_upgrade;\n"
                               "      proxy_set_header Connection \"upgrade\";\n"
                               "      proxy_set_header Host $host;\n    }\n";
  // Both servers share the location block and differ only in port and TLS, so the plain and the
  // TLS case reach the same backend. `{prefix}` goes out as literal text; this function doesn't
  // fill it in.
  return "  server {\n    listen 127.0.0.1:" + std::to_string(plain) + ";\n" + location +
         "  }\n  server {\n    listen 127.0.0.1:" + std::to_string(tls) +
         " ssl;\n    ssl_certificate {prefix}/cert.pem;\n    ssl_certificate_key {prefix}/key.pem;\n" +
         std::string(testing::kNginxTls12And13) + location + "  }\n";
}

class SsV2rayPluginCurl : public ::testing::Test {
 protected:
  // The order matters: ss-server comes first because its port is the backend in nginx's
  // configuration, and the two proxy ports are chosen before the configuration text that contains
  // them.
  void SetUp() override {
    if (!curl_path()) GTEST_SKIP() << "curl is not installed";
    if (!testing::find_program("ss-server")) GTEST_SKIP() << "shadowsocks-libev is not installed";
    if (!testing::find_program("ss-v2ray-plugin")) GTEST_SKIP() << "shadowsocks-v2ray-plugin is not installed";
    // With a plugin, the plugin takes connections on the server's public port and passes the
    // unwrapped stream to ss-server. ss->port() therefore speaks WebSocket here, not bare
    // Shadowsocks.
    ss = ProxyPeer::ss_server(kMethod, kPassword,
                              {"--plugin", "ss-v2ray-plugin", "--plugin-opts", "server;path=/ws;host=example.test"});
    if (!ss) GTEST_SKIP() << "ss-server with its plugin did not start";
    // These only pick port numbers. nginx opens them when it starts with the configuration below,
    // and the test cases use them again as the entry's server port.
    proxy_port = testing::free_tcp_port();
    proxy_tls_port = testing::free_tcp_port();
    testing::NginxOptions options;
    options.tls = true;
    options.http_servers = ws_proxy_servers(proxy_port, proxy_tls_port, ss->port());
    nginx = testing::NginxPeer::start(options);
    if (!nginx) GTEST_SKIP() << "nginx did not start";
    body = testing::patterned(3u << 20, 23);
    url = nginx->serve_file("big.bin", body);
  }

  testing::CommandResult via_mixed() {
    return curl({"-S", "--noproxy", "", "-x", "socks5h://" + loopback(vexa.mixed_port()), url});
  }

  // Torn down in reverse: vexa, then nginx, then the ss-server that nginx proxies to.
  std::unique_ptr<ProxyPeer> ss;
  std::unique_ptr<testing::NginxPeer> nginx;
  std::uint16_t proxy_port = 0;
  std::uint16_t proxy_tls_port = 0;
  std::string body;
  std::string url;
  AppliedVexa vexa;
};

// The file and its URL stay the same in all three cases. Only the entry's port and options change,
// so a failure points to the leg named in the case.
TEST_F(SsV2rayPluginCurl, MuxCarriesDownloadsDirectThroughNginxAndOverTls) {
  struct Case {
    const char* name;
    std::uint16_t port;
    std::string opts;
  };
  // The cases read ports that SetUp has filled in by now. The last one turns off certificate
  // checks in the entry, so it tests the TLS transport and not the trust in nginx's certificate.
  const Case cases[] = {
      {"straight to the plugin", ss->port(), ", mux: true"},
      {"through nginx", proxy_port, ", mux: true"},
      {"over TLS nginx ends", proxy_tls_port, ", mux: true, tls: true, skip-cert-verify: true"},
  };
  for (const Case& c : cases) {
    const auto applied = vexa.apply(ss_document(c.port, c.opts));
    ASSERT_TRUE(applied.has_value()) << c.name << ": " << applied.error().message();
    const auto got = via_mixed();
    // Prints the logs of both servers, since either hop may be where the download stopped.
    EXPECT_EQ(got.status, 0) << c.name << ": " << got.err << "\n" << ss->output() << nginx->error_log();
    EXPECT_TRUE(got.out == body) << c.name << ": " << got.out.size() << " of " << body.size() << " bytes";
  }
}

// A failed curl alone could also mean a dead server. The log line ties the failure to the plugin
// having received the stream and rejected its framing.
TEST_F(SsV2rayPluginCurl, WithoutMuxThePluginServerRefuses) {
  // `mux: false` is spelled out so the test doesn't depend on what the entry does when the option
  // is left out.
  ASSERT_TRUE(vexa.apply(ss_document(ss->port(), ", mux: false")).has_value());
  const auto got = via_mixed();
  EXPECT_NE(got.status, 0);
  // The server logs on its own time: the line may follow curl's failure.
  EXPECT_TRUE(testing::eventually([&] { return ss->output().find("invalid metalen") != std::string::npos; },
                                  std::chrono::seconds(30)))
      << ss->output();
}

// v2ray 4.34's WebSocket dokodemo-door on a free port, forwarding to
// `forward`.
class V2rayWsDoor {
 public:
  // Returns null when v2ray isn't installed or doesn't open its port within ten seconds. In the
  // second case the destructor of `d` stops the process that was already started.
  static std::unique_ptr<V2rayWsDoor> start(std::uint16_t forward) {
    const auto program = testing::find_program("v2ray");
    if (!program) return nullptr;
    // The constructor is private, so std::make_unique can't reach it.
    std::unique_ptr<V2rayWsDoor> d(new V2rayWsDoor());
    d->port_ = testing::free_tcp_port();
    testing::write_file(
        d->dir_.file("config.json"),
        R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(d->port_) +
            R"(,"protocol":"dokodemo-door","settings":{"address":"127.0.0.1","port":)" + std::to_string(forward) +
            R"(,"network":"tcp"},"streamSettings":{"network":"ws","wsSettings":{"path":"/ws"}}}],)"
            R"("outbounds":[{"protocol":"freedom"}]})");
    // Output and errors go to files in the temporary directory, where output() reads them back for
    // failure messages.
    d->process_ = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{*program, "-config", d->dir_.file("config.json")}, d->dir_.file("out"),
        d->dir_.file("err"), std::string(), true);
    if (!testing::wait_for_tcp_port(d->port_, std::chrono::seconds(10))) return nullptr;
    return d;
  }
  // Stops v2ray before any member is destroyed. The pointer is still null if the object goes away
  // before start() has launched the process.
  ~V2rayWsDoor() {
    if (process_) process_->stop();
  }
  std::uint16_t port() const { return port_; }
  std::string output() const { return testing::read_file(dir_.file("out")) + testing::read_file(dir_.file("err")); }

 private:
  V2rayWsDoor() = default;
  // Declared ahead of `process_` and so destroyed after it: the directory with the configuration
  // and logs outlasts the process object.
  testing::TempDir dir_;
  std::unique_ptr<testing::ChildProcess> process_;
  std::uint16_t port_ = 0;
};

// This ss-server runs without a plugin, because the door has already taken off the WebSocket
// layer. The fixture's own ss-server is up too, but the entry doesn't point at it.
TEST_F(SsV2rayPluginCurl, WithoutMuxThroughV2raysWebSocketDoor) {
  auto plain = ProxyPeer::ss_server(kMethod, kPassword);
  ASSERT_TRUE(plain) << "ss-server did not start";
  auto door = V2rayWsDoor::start(plain->port());
  // v2ray is not among the programs SetUp checks, so its absence skips only this test.
  if (!door) GTEST_SKIP() << "v2ray did not start";
  // No `ed` in the path: this v2ray takes no early data from the request.
  ASSERT_TRUE(vexa.apply(ss_document(door->port(), ", mux: false")).has_value());
  const auto got = via_mixed();
  EXPECT_EQ(got.status, 0) << got.err << "\n" << door->output() << plain->output();
  EXPECT_TRUE(got.out == body) << got.out.size() << " of " << body.size() << " bytes";
}

}  // namespace
}  // namespace vexa::tunnel::test::ss_v2ray_plugin_curl

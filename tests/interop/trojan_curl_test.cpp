// curl through vexa's mixed port, a `type: trojan` entry, to Debian's
// trojan server (its fallback site nginx), to v2ray's trojan inbound over
// TLS and WebSocket in TLS, and over gRPC through the gun bridge to its
// plain inbound, each on to nginx: a large download comes back byte for
// byte, and fifty parallel ones whole. A wrong password is passed to trojan's fallback, so
// the first answer is nginx's. UDP through the entry reaches socat echoes
// (whole datagrams, and a size echo that counts each frame of a datagram
// cut at 8192 bytes). Beside the Debian servers, the in-test ones: the
// Shadowsocks chunk layer inside TLS and behind the gun bridge, and KCP,
// where every connection is one smux stream of a single carrier.
#include <gtest/gtest.h>

#include "inbound/inbound_fixture.hpp"
#include "interop/proxy_peers.hpp"
#include "interop/tls_server_fixture.hpp"
#include "kcp/session.hpp"
#include "support/bytes.hpp"
#include "support/gun_bridge.hpp"
#include "support/nginx_peer.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/tls_certs.hpp"
#include "support/trojan_kcp_server.hpp"
#include "support/trojan_server.hpp"
#include "tunnel/tunnel_fixture.hpp"

namespace vexa::tunnel::test::trojan_curl {
namespace {

using testing::byte_string;
using testing::loopback;
using testing::port_bytes;

// Spliced unescaped into single-quoted YAML and double-quoted JSON, so it may hold a space but no
// quote or backslash.
constexpr const char* kPassword = "pw trojan";

// `extra` lands inside the entry's braces, so it must be empty or begin with a comma, as ",
// network: ws, ws-opts: {path: /tj}" does. The single MATCH rule sends every connection to the
// entry, and `udp: true` is there for the datagram test.
std::string trojan_document(std::uint16_t port, const std::string& password, const std::string& extra = "") {
  return "proxies:\n  - {name: t, type: trojan, server: 127.0.0.1, port: " + std::to_string(port) + ", password: '" +
         password + "', sni: localhost.test, skip-cert-verify: true, udp: true" + extra + "}\nrules:\n  - MATCH,t\n";
}

// A server started from a config file in its own folder, stopped by its pid.
class ConfiguredPeer {
 public:
  // Null means that the program was not found or that nothing accepted on `port` within ten
  // seconds; callers turn both into a skip. `port` is only waited on, so it must be the one
  // written in `config`. The config path becomes the last argument, so `flags` must end with the
  // option that takes it, such as "-c".
  static std::unique_ptr<ConfiguredPeer> start(const std::string& program_name, const std::string& config,
                                               const std::vector<std::string>& flags, std::uint16_t port) {
    const auto program = testing::find_program(program_name);
    if (!program) return nullptr;
    std::unique_ptr<ConfiguredPeer> p(new ConfiguredPeer());
    testing::write_file(p->dir_.file("config.json"), config);
    std::vector<std::string> argv{*program};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back(p->dir_.file("config.json"));
    // Both output streams go to files in the peer's own folder, so output() can read them while
    // the server still runs.
    p->process_ = std::make_unique<testing::ChildProcess>(std::move(argv), p->dir_.file("out"), p->dir_.file("err"),
                                                          std::string(), true);
    // Returning here destroys `p`, whose destructor stops a server that started but never
    // listened.
    if (!testing::wait_for_tcp_port(port, std::chrono::seconds(10))) return nullptr;
    return p;
  }
  // The body runs before any member is destroyed, so the server is stopped while its folder still
  // exists.
  ~ConfiguredPeer() {
    if (process_) process_->stop();
  }
  // Standard output comes first and standard error after it, so the order of the text is not the
  // order of events.
  std::string output() const { return testing::read_file(dir_.file("out")) + testing::read_file(dir_.file("err")); }

 private:
  ConfiguredPeer() = default;
  // Declared before process_ and so destroyed after it: the config and output files outlive the
  // process that uses them.
  testing::TempDir dir_;
  std::unique_ptr<testing::ChildProcess> process_;
};

// `fallback` is the local port to which trojan passes connections whose password it does not know.
// The tests give nginx's HTTP port, which makes a refused login visible as an nginx answer.
std::unique_ptr<ConfiguredPeer> trojan_server(const testing::TestCerts& certs, std::uint16_t port,
                                              std::uint16_t fallback) {
  const std::string config = R"({"run_type":"server","local_addr":"127.0.0.1","local_port":)" + std::to_string(port) +
                             R"(,"remote_addr":"127.0.0.1","remote_port":)" + std::to_string(fallback) +
                             R"(,"password":[")" + kPassword + R"("],"log_level":1,"ssl":{"cert":")" + certs.cert() +
                             R"(","key":")" + certs.key() + R"(","alpn":["http/1.1"]},"tcp":{"reuse_port":false}})";
  return ConfiguredPeer::start("trojan", config, {"-c"}, port);
}

// v2ray's trojan inbound over TLS, over WebSocket at /tj when `ws`; over
// plain TCP without `tls`.
std::unique_ptr<ConfiguredPeer> v2ray_trojan(const testing::TestCerts& certs, std::uint16_t port, bool ws,
                                             bool tls = true) {
  // The braces are balanced across the pieces: the certificate part closes tlsSettings but not the
  // outer object, which either "}" or the end of the wsSettings piece closes. Without `tls` the
  // value of `ws` has no effect.
  const std::string stream = !tls ? std::string(R"({"network":"tcp"})")
                                  : std::string(R"({"network":")") + (ws ? "ws" : "tcp") +
                                        R"(","security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" +
                                        certs.cert() + R"(","keyFile":")" + certs.key() + R"("}]})" +
                                        (ws ? R"(,"wsSettings":{"path":"/tj"}})" : "}");
  // The freedom outbound connects straight to the destination the trojan request names, here nginx
  // on loopback.
  const std::string config = R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" +
                             std::to_string(port) + R"(,"protocol":"trojan","settings":{"clients":[{"password":")" +
                             kPassword + R"("}]},"streamSettings":)" + stream +
                             R"(}],"outbounds":[{"protocol":"freedom"}]})";
  return ConfiguredPeer::start("v2ray", config, {"-config"}, port);
}

class TrojanCurl : public TlsServerCurl {
 protected:
  void SetUp() override {
    TlsServerCurl::SetUp();
    // A skip in the base SetUp only returns from that function. Without this check the code below
    // would go on and dereference a null `nginx`.
    if (IsSkipped()) return;
    // 16u << 20 is 16,777,216 bytes, enough to need many reads and TLS records on the way.
    body = testing::patterned(16u << 20, 41);
    url = nginx->serve_file("big.bin", body);
  }

  testing::CommandResult via_mixed(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-S", "--noproxy", "", "--socks5-hostname", loopback(vexa.mixed_port())};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    return curl(std::move(args));
  }

  std::string body;
  std::string url;
};

TEST_F(TrojanCurl, DownloadsThroughTheTrojanServer) {
  const std::uint16_t port = testing::free_tcp_port();
  auto server = trojan_server(*certs, port, nginx->http_port());
  if (!server) GTEST_SKIP() << "trojan did not start";
  ASSERT_TRUE(vexa.apply(trojan_document(port, kPassword)).has_value());
  const auto got = via_mixed();
  EXPECT_EQ(got.status, 0) << got.err << "\n" << server->output();
  // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not megabytes of body.
  EXPECT_TRUE(got.out == body) << got.out.size() << " of " << body.size() << " bytes";
}

TEST_F(TrojanCurl, FiftyParallelDownloadsThroughTheTrojanServer) {
  const std::uint16_t port = testing::free_tcp_port();
  auto server = trojan_server(*certs, port, nginx->http_port());
  if (!server) GTEST_SKIP() << "trojan did not start";
  ASSERT_TRUE(vexa.apply(trojan_document(port, kPassword)).has_value());
  const std::string small = nginx->serve_file("one.bin", testing::patterned(1u << 20, 3));
  // Each transfer gets time enough for a slow emulated run.
  std::vector<std::string> args{"-S", "--noproxy", "", "--socks5-hostname", loopback(vexa.mixed_port()), "-m", "120"};
  // Up to fifty transfers run at once, and -w prints one line with the byte count for each
  // transfer that ends.
  args.insert(args.end(), {"-Z", "--parallel-max", "50", "-w", "%{size_download}\n"});
  // Each URL needs its own -o. With the bodies discarded, standard output holds nothing but the -w
  // lines.
  for (int i = 0; i < 50; ++i) args.insert(args.end(), {"-o", "/dev/null", small});
  const auto got = curl(std::move(args));
  EXPECT_EQ(got.status, 0) << got.err << "\n" << server->output();
  std::string expected;
  // 1u << 20 is 1048576. All lines are alike, so the order in which transfers end does not matter;
  // a short or missing one changes the text. Only sizes are checked here, not contents.
  for (int i = 0; i < 50; ++i) expected += "1048576\n";
  EXPECT_EQ(got.out, expected);
}

TEST_F(TrojanCurl, AWrongPasswordMeetsTheFallbackSite) {
  const std::uint16_t port = testing::free_tcp_port();
  auto server = trojan_server(*certs, port, nginx->http_port());
  if (!server) GTEST_SKIP() << "trojan did not start";
  ASSERT_TRUE(vexa.apply(trojan_document(port, "not the password")).has_value());
  // -i puts the response head into the output ahead of the body, so the status line comes first.
  const auto got = via_mixed({"-i"});
  // The fallback receives the decrypted bytes as they came, starting with trojan's password field
  // where nginx expects a request line, hence 400 and not the file.
  EXPECT_TRUE(got.out.starts_with("HTTP/1.1 400 Bad Request")) << got.out.substr(0, 200) << got.err;
}

TEST_F(TrojanCurl, DownloadsThroughV2raysTrojanInboundOverTlsAndWebSocket) {
  struct Case {
    const char* name;
    bool ws;
    const char* extra;
  };
  // Each row's `ws` flag and `extra` must describe the same transport, and the path /tj must match
  // the one in v2ray_trojan. Every round takes a new port and server and applies a new document
  // over the last.
  for (const Case& c : {Case{"tls", false, ""}, Case{"ws in tls", true, ", network: ws, ws-opts: {path: /tj}"}}) {
    SCOPED_TRACE(c.name);
    const std::uint16_t port = testing::free_tcp_port();
    auto server = v2ray_trojan(*certs, port, c.ws);
    if (!server) GTEST_SKIP() << "v2ray did not start";
    ASSERT_TRUE(vexa.apply(trojan_document(port, kPassword, c.extra)).has_value());
    const auto got = via_mixed();
    EXPECT_EQ(got.status, 0) << got.err << "\n" << server->output();
    EXPECT_TRUE(got.out == body) << got.out.size() << " of " << body.size() << " bytes";
  }
}

TEST_F(TrojanCurl, DownloadsOverGrpcThroughAGunBridgeToV2raysTcpInbound) {
  const std::uint16_t port = testing::free_tcp_port();
  // Neither WebSocket nor TLS: the bridge holds the certificate and ends TLS, then speaks plain
  // TCP to v2ray.
  auto server = v2ray_trojan(*certs, port, false, false);
  if (!server) GTEST_SKIP() << "v2ray did not start";
  auto bridge = testing::GunBridge::start(certs->cert(), certs->key(), port);
  if (!bridge) GTEST_SKIP() << "node did not start the gun bridge";
  // The entry points at the bridge's port, not at v2ray's `port`.
  ASSERT_TRUE(
      vexa.apply(trojan_document(bridge->port(), kPassword, ", network: grpc, grpc-opts: {grpc-service-name: Tun}"))
          .has_value());
  const auto got = via_mixed();
  EXPECT_EQ(got.status, 0) << got.err << "\n" << server->output();
  EXPECT_TRUE(got.out == body) << got.out.size() << " of " << body.size() << " bytes";
  EXPECT_TRUE(bridge->problems().empty());
  ASSERT_FALSE(bridge->streams().empty());
  // The path is the service name followed by the method. The method is Tun as well, so the
  // configured name "Tun" gives /Tun/Tun.
  EXPECT_EQ(bridge->streams().front().path, "/Tun/Tun");
}

TEST_F(TrojanCurl, DownloadsUnderTheChunkLayerInTlsAndBehindTheGunBridge) {
  struct Case {
    const char* method;
    bool grpc;
  };
  for (const Case& c : {Case{"aes-256-gcm", false}, Case{"chacha20-ietf-poly1305", false}, Case{"aes-128-gcm", true}}) {
    SCOPED_TRACE(std::string(c.method) + (c.grpc ? " behind the gun bridge" : " in tls"));
    testing::TrojanServerOptions options{.password = kPassword, .ss_method = c.method, .ss_password = "ss pw"};
    // Only a server reached directly gets the certificate; behind the bridge, TLS has already
    // ended there.
    if (!c.grpc) {
      options.cert = certs->cert();
      options.key = certs->key();
    }
    testing::TrojanServer server(std::move(options));
    // Declared after `server`, so the bridge goes away before the server it forwards to.
    std::unique_ptr<testing::GunBridge> bridge;
    if (c.grpc) {
      bridge = testing::GunBridge::start(certs->cert(), certs->key(), server.port());
      if (!bridge) GTEST_SKIP() << "node did not start the gun bridge";
    }
    std::string extra = std::string(", ss-opts: {enabled: true, method: ") + c.method + ", password: 'ss pw'}";
    if (c.grpc) extra += ", network: grpc, grpc-opts: {grpc-service-name: Tun}";
    ASSERT_TRUE(vexa.apply(trojan_document(bridge ? bridge->port() : server.port(), kPassword, extra)).has_value());

    const auto got = fetch(url);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(got.out == body) << got.out.size() << " of " << body.size() << " bytes";
    EXPECT_EQ(server.problems(), std::vector<std::string>{});
    const auto requests = server.requests();
    // One download must make exactly one request. This has to be an ASSERT, since the lines below
    // index the first element.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].password_ok);
    // Command 1 is CONNECT, the TCP request.
    EXPECT_EQ(requests[0].command, 1);
    EXPECT_EQ(requests[0].host, "127.0.0.1");
    EXPECT_EQ(requests[0].port, nginx->http_port());
    if (bridge) {
      EXPECT_EQ(bridge->problems(), std::vector<std::string>{});
    }
  }
}

// A layer password the server does not share: the server cannot open the
// first chunk, relays nothing and the download fails.
TEST_F(TrojanCurl, AnotherLayerPasswordReachesNothing) {
  testing::TrojanServer server({.password = kPassword,
                                .ss_method = "aes-128-gcm",
                                .ss_password = "ss pw",
                                .cert = certs->cert(),
                                .key = certs->key()});
  // The trojan password and the method match the server's, so the layer password alone decides the
  // outcome.
  ASSERT_TRUE(vexa.apply(trojan_document(server.port(), kPassword,
                                         ", ss-opts: {enabled: true, method: aes-128-gcm, password: other}"))
                  .has_value());
  const auto got = fetch(url);
  EXPECT_NE(got.status, 0);
  EXPECT_TRUE(got.out.empty()) << got.out.size() << " bytes";
  // The trojan request travels inside the chunk layer, so a server that cannot open the first
  // chunk never sees one.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(server.problems().empty());
}

// Windows that keep a loopback download short; both ends take the same.
const std::string kKcpBlock = "key: k, mtu: 1350, nodelay: true, resend: 2, nc: true, snd-wnd: 1024, rcv-wnd: 1024";
// Repeats kKcpBlock value for value, so a change to one must be made in the other. The order
// differs because designated initializers must follow the declaration order of the struct.
const kcp::KcpOptions kKcp{
    .key = "k", .mtu = 1350, .resend = 2, .snd_wnd = 1024, .rcv_wnd = 1024, .nodelay = true, .nc = true};

TEST_F(TrojanCurl, ConnectionsOverKcpShareOneCarrier) {
  // Declared before the server, which is built on it, so that it is destroyed last.
  testing::TestRuntime rt;
  testing::TrojanKcpServer server(rt, kPassword, kKcp);
  ASSERT_TRUE(vexa.apply(trojan_document(
                             server.port(), kPassword,
                             ", kcp: {enable: true, port: " + std::to_string(server.port()) + ", " + kKcpBlock + "}"))
                  .has_value());

  const auto got = fetch(url);
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_TRUE(got.out == body) << got.out.size() << " of " << body.size() << " bytes";
  // Two more: new streams on the same carrier, no second header.
  const std::string small = testing::patterned(100000, 7);
  const std::string small_url = nginx->serve_file("small.bin", small);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(fetch(small_url).out == small) << i;

  EXPECT_EQ(server.problems(), std::vector<std::string>{});
  const auto headers = server.carrier_headers();
  ASSERT_EQ(headers.size(), 1u);
  // After the password field and CRLF come command 0x7F, address type 3 with a name of length 0,
  // port 0 and CRLF. The carrier header names no destination; each stream brings its own, as
  // `targets` shows.
  EXPECT_EQ(headers[0],
            testing::trojan_password_field(kPassword) + byte_string({0x0D, 0x0A, 0x7F, 3, 0, 0, 0, 0x0D, 0x0A}));
  const auto targets = server.targets();
  // One big download and two small ones, each a stream of its own.
  ASSERT_EQ(targets.size(), 3u);
  for (const auto& t : targets) {
    EXPECT_EQ(t.session, 0u);
    EXPECT_EQ(t.port, nginx->http_port());
  }
  EXPECT_EQ(targets[0].atyp, 1);
  EXPECT_EQ(targets[0].host, "127.0.0.1");
}

// A block with nothing but the key runs at the floor on both ends: 64-byte
// datagrams, 16-segment windows, no fast resend. Slow, but it must finish.
TEST_F(TrojanCurl, KcpAtTheSmallestSegmentsStillFinishes) {
  testing::TestRuntime rt;
  testing::TrojanKcpServer server(rt, kPassword, kcp::KcpOptions{.key = "k"});
  ASSERT_TRUE(vexa.apply(trojan_document(server.port(), kPassword,
                                         ", kcp: {enable: true, port: " + std::to_string(server.port()) + ", key: k}"))
                  .has_value());
  // Smaller than the fixture's body because of the pace: at 64 bytes a datagram, 1,048,576 bytes
  // need more than 16,384 datagrams, and fetch() allows 300 seconds.
  const std::string small = testing::patterned(1u << 20, 9);
  const auto got = fetch(nginx->serve_file("floor.bin", small));
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_TRUE(got.out == small) << got.out.size() << " of " << small.size() << " bytes";
  EXPECT_EQ(server.problems(), std::vector<std::string>{});
}

// An association on the mixed port; each datagram sent to 127.0.0.1:`to`
// through it, and the datagrams that come back within a few seconds.
class Association {
 public:
  // Greets with version 5 and the single method 0 (no authentication), then sends command 3, UDP
  // ASSOCIATE, with a zero address and port. An unexpected reply returns early and leaves relay_
  // at 0, which ok() reports, so check ok() before sending.
  explicit Association(std::uint16_t mixed) : control_(mixed) {
    control_.send(byte_string({5, 1, 0}));
    if (control_.receive(2) != byte_string({5, 0})) return;
    control_.send(byte_string({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
    const std::string bound = control_.receive(10);
    if (bound.size() != 10 || bound.substr(0, 4) != byte_string({5, 0, 0, 1})) return;
    // The port is the last two bytes, high byte first: 0x1F, 0x90 gives 8080. The casts matter
    // where char is signed, since 0x90 would otherwise extend to a negative number and overwrite
    // the high byte.
    relay_ =
        static_cast<std::uint16_t>((static_cast<unsigned char>(bound[8]) << 8) | static_cast<unsigned char>(bound[9]));
  }
  bool ok() const { return relay_ != 0; }
  // The SOCKS5 UDP header: two reserved bytes, fragment 0, address type 1, the IPv4 address and
  // the port, ten bytes in all. Replies carry the same form with their source, so receive()
  // matches against it too.
  std::string header(std::uint16_t to) const { return byte_string({0, 0, 0, 1, 0x7F, 0, 0, 1}) + port_bytes(to); }
  void send(std::uint16_t to, const std::string& payload) { udp_.send_to(relay_, header(to) + payload); }
  // The next reply's payload; empty when none came.
  std::string receive(std::uint16_t from) {
    const std::string got = udp_.receive();
    // A datagram from another source is consumed and reported as empty, just like silence or an
    // empty payload.
    if (!got.starts_with(header(from))) return {};
    return got.substr(header(from).size());
  }

 private:
  // A SOCKS5 association lasts only as long as its TCP connection, so this one must stay open
  // while udp_ is in use.
  Client control_;
  inbound::test::UdpClient udp_;
  std::uint16_t relay_ = 0;
};

TEST_F(TrojanCurl, UdpThroughTheTrojanServerToEchoes) {
  auto echo = testing::UdpEcho::start();
  if (!echo) GTEST_SKIP() << "socat is not installed or did not answer";
  const std::uint16_t port = testing::free_tcp_port();
  auto server = trojan_server(*certs, port, nginx->http_port());
  if (!server) GTEST_SKIP() << "trojan did not start";
  ASSERT_TRUE(vexa.apply(trojan_document(port, kPassword)).has_value());

  Association assoc(vexa.mixed_port());
  ASSERT_TRUE(assoc.ok());
  // The first datagram may meet a server still starting: a few tries.
  std::string got;
  for (int i = 0; i < 5 && got.empty(); ++i) {
    assoc.send(echo->port, "1");
    got = assoc.receive(echo->port);
  }
  EXPECT_EQ(got, "1") << server->output();
  // Exactly the 8192-byte limit, the largest payload expected back as one datagram.
  const std::string big = testing::patterned(8192, 5);
  assoc.send(echo->port, big);
  EXPECT_TRUE(assoc.receive(echo->port) == big);

  // Each datagram socat takes is counted apart: 8193 bytes arrive as 8192
  // and 1.
  const auto socat = testing::find_program("socat");
  const std::uint16_t counter_port = testing::free_dual_loopback_port();
  // With `fork`, each datagram gets its own `wc -c`, whose printed count goes back as the reply.
  testing::ChildProcess counter(
      {*socat, "UDP4-RECVFROM:" + std::to_string(counter_port) + ",bind=127.0.0.1,fork", "SYSTEM:wc -c"});
  std::string first;
  // Nothing waits for this socat to bind, so early datagrams may be lost; the probe is repeated
  // until a count arrives. "xy" is two bytes, hence "2\n".
  for (int i = 0; i < 10 && first.empty(); ++i) {
    assoc.send(counter_port, "xy");
    first = assoc.receive(counter_port);
  }
  ASSERT_EQ(first, "2\n");
  assoc.send(counter_port, testing::patterned(8193, 9));
  std::vector<std::string> counts{assoc.receive(counter_port), assoc.receive(counter_port)};
  // The two counts come from separate processes and may arrive in either order. Sorted as strings,
  // "1\n" precedes "8192\n"; a missing reply would leave an empty string and fail the comparison.
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts, (std::vector<std::string>{"1\n", "8192\n"}));
  counter.stop();
}

}  // namespace
}  // namespace vexa::tunnel::test::trojan_curl

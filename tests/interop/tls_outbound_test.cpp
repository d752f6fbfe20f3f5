// HTTP and SOCKS5 outbounds with `tls: true` against Debian peers behind a
// TLS front: curl through vexa's mixed port, over socat's TLS, to
// tinyproxy, danted and microsocks and on to nginx, which serves the very
// bytes a direct fetch gets (so the origin saw plaintext); nginx's own TLS
// front logs the server name each entry sends. Then what a user meets when
// the server is not the one expected, as the dial reports it: certificate
// checks, pins, groups, a server that hangs up or sends garbage, and the CA
// store following `tls.custom-certifactes` and the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "interop/provider_daemon.hpp"
#include "interop/proxy_peers.hpp"
#include "interop/tls_outbound_peers.hpp"
#include "stream/stream_io.hpp"
#include "support/bytes.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/nginx_peer.hpp"
#include "inbound/inbound_fixture.hpp"

namespace vexa::testing {
namespace {

using namespace std::chrono_literals;

// "proxies:" with one entry and every connection sent to it, the CA store
// holding `certificates` (PEM texts).
std::string through(const std::string& entry, const std::vector<std::string>& certificates = {}) {
  std::string doc = certificates.empty() ? "tls:\n  custom-certifactes: []\n" : "tls:\n  custom-certifactes:\n";
  for (const auto& pem : certificates) {
    if (pem.empty()) {
      doc += "    - ''\n";
      continue;
    }
    doc += "    - |\n";
    for (std::size_t at = 0; at < pem.size();) {
      const auto end = std::min(pem.find('\n', at), pem.size());
      doc += "      " + pem.substr(at, end - at) + "\n";
      at = end + 1;
    }
  }
  return doc + "proxies:\n  - " + entry + "\nrules:\n  - MATCH,p\n";
}

std::string entry_at(const std::string& type, std::uint16_t port, const std::string& extra = {}) {
  return "{name: p, type: " + type + ", server: 127.0.0.1, port: " + std::to_string(port) + ", tls: true" + extra + "}";
}

class TlsOutbound : public ::testing::Test {
 protected:
  void SetUp() override {
    certs = TlsOutboundCerts::get();
    if (certs == nullptr) GTEST_SKIP() << "openssl is not available";
    if (!tunnel::test::curl_path()) GTEST_SKIP() << "curl is not installed";
    nginx = NginxPeer::start();
    if (!nginx) GTEST_SKIP() << "nginx did not start";
    std::string body;
    for (int i = 0; i < 20000; ++i) body += std::to_string(i * 7919) + "\n";
    file_url = nginx->serve_file("data.txt", body);
    direct = body;
  }

  CommandResult via_mixed(const AppliedVexa& vexa) const {
    return tunnel::test::curl({"-S", "--noproxy", "", "-x", "socks5h://" + loopback(vexa.mixed_port()), file_url});
  }

  const TlsOutboundCerts* certs = nullptr;
  std::unique_ptr<NginxPeer> nginx;
  std::string file_url;
  std::string direct;
};

TEST_F(TlsOutbound, CurlThroughEachPeerBehindSocat) {
  struct Case {
    std::string what;
    std::function<std::unique_ptr<ProxyPeer>()> start;
    std::string type;
    std::string extra;
  };
  const std::vector<Case> cases = {
      {"tinyproxy", [] { return ProxyPeer::tinyproxy(); }, "http", ""},
      {"tinyproxy by name",
       [] {
         return ProxyPeer::tinyproxy({"u", "p"});
       },
       "http", ", sni: proxy.test, username: u, password: p"},
      {"danted", [] { return ProxyPeer::dante(); }, "socks5", ""},
      {"microsocks",
       [] {
         return ProxyPeer::microsocks({"u", "p"});
       },
       "socks5", ", username: u, password: p"},
  };
  AppliedVexa vexa(bare_ca_roots());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto peer = c.start();
    if (!peer) GTEST_SKIP() << c.what << " is not installed or did not start";
    auto front = SocatTlsFront::start(certs->leaf, peer->port());
    if (!front) GTEST_SKIP() << "socat is not installed or did not start";
    const auto applied = vexa.apply(through(entry_at(c.type, front->port(), c.extra), {certs->ca_pem}));
    ASSERT_TRUE(applied.has_value()) << applied.error().message();
    const auto got = via_mixed(vexa);
    EXPECT_EQ(got.status, 0) << got.err << "\n" << front->log() << "\n" << peer->output();
    EXPECT_TRUE(got.out == direct) << got.out.size() << " bytes";
    if (c.type == "http") {
      EXPECT_NE(peer->output().find("CONNECT 127.0.0.1:" + std::to_string(nginx->http_port())), std::string::npos)
          << peer->output();
    }
  }
}

// nginx terminates the TLS in front of tinyproxy and logs the server name
// each handshake named ("-" for none); a second server of it speaks only
// TLS 1.2, which the client reaches as well.
TEST_F(TlsOutbound, TheServerNameNginxSees) {
  auto tinyproxy = ProxyPeer::tinyproxy();
  if (!tinyproxy) GTEST_SKIP() << "tinyproxy is not installed or did not start";
  const std::uint16_t port = free_tcp_port();
  const std::uint16_t tls12_port = free_tcp_port();
  NginxOptions options;
  const std::string keys = " ssl; ssl_certificate " + certs->leaf.cert_path + "; ssl_certificate_key " +
                           certs->leaf.key_path + "; proxy_pass 127.0.0.1:" + std::to_string(tinyproxy->port());
  options.stream_block = "  log_format names '$ssl_server_name';\n  server { listen 127.0.0.1:" + std::to_string(port) +
                         keys +
                         "; ssl_protocols TLSv1.3; access_log {prefix}/names.log names; }\n  server { listen "
                         "127.0.0.1:" +
                         std::to_string(tls12_port) + keys + "; ssl_protocols TLSv1.2; }";
  auto front = NginxPeer::start(options);
  if (!front) GTEST_SKIP() << "nginx's stream module did not start";
  struct Case {
    std::string type;
    std::string extra;
    std::string logged;
  };
  const Case cases[] = {
      {"http", ", sni: proxy.test", "proxy.test"},
      // A name with its root dot goes without it.
      {"http", ", sni: proxy.test.", "proxy.test"},
      // An address is no server name: none is sent.
      {"http", "", "-"},
      {"http", ", sni: '127.0.0.1'", "-"},
  };
  const std::string log = front->prefix() + "/names.log";
  auto lines = [&] {
    std::vector<std::string> out;
    std::istringstream in(read_file(log));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  AppliedVexa vexa(bare_ca_roots());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    const auto applied = vexa.apply(through(entry_at(c.type, port, c.extra), {certs->ca_pem}));
    ASSERT_TRUE(applied.has_value()) << applied.error().message();
    // nginx writes a session's line once it has ended; the probe that saw
    // it listening may have left one too.
    const std::size_t before = lines().size();
    const auto got = via_mixed(vexa);
    EXPECT_EQ(got.status, 0) << got.err << "\n" << front->error_log();
    EXPECT_TRUE(got.out == direct) << got.out.size() << " bytes";
    ASSERT_TRUE(eventually([&] { return lines().size() > before; }, 10s)) << read_file(log);
    EXPECT_EQ(lines().back(), c.logged) << read_file(log);
  }
  auto roots = bare_ca_roots();
  roots->set(tls::verify::testing::store_of({&certs->ca.der}));
  TestRuntime t;
  EXPECT_EQ(dial_through(t, entry_at("http", tls12_port), roots, nginx->http_port()), "ok");
}

// The texts of the dial a user meets for a server that is not the one
// expected, each with the alert the server was sent.
TEST_F(TlsOutbound, CertificateChecks) {
  auto tinyproxy = ProxyPeer::tinyproxy();
  if (!tinyproxy) GTEST_SKIP() << "tinyproxy is not installed or did not start";
  auto roots = bare_ca_roots();
  roots->set(tls::verify::testing::store_of({&certs->ca.der}));
  std::string wrong_pin = certs->self_fingerprint;
  wrong_pin[0] = wrong_pin[0] == '0' ? '1' : '0';
  struct Case {
    std::string what;
    const Issued* served;
    std::string type;
    std::string extra;
    std::string want;   // after "127.0.0.1:P connect error: "; "ok" when the tunnel opens
    std::string alert;  // in socat's log, as OpenSSL names it
  };
  const Case cases[] = {
      {"trusted", &certs->leaf, "http", "", "ok", ""},
      {"trusted by name", &certs->leaf, "socks5", ", sni: ignored.example", "ok", ""},
      {"unknown CA", &certs->stranger, "http", "", "invalid peer certificate: UnknownIssuer", "unknown ca"},
      {"name mismatch", &certs->example, "http", ", sni: localhost",
       "invalid peer certificate: certificate not valid for name \"localhost\"; certificate is only valid for "
       "example.com",
       "bad certificate"},
      {"pinned self-signed", &certs->self, "http", ", fingerprint: '" + certs->self_fingerprint + "'", "ok", ""},
      {"pinned beside skip", &certs->self, "socks5",
       ", skip-cert-verify: true, fingerprint: '" + certs->self_fingerprint + "'", "ok", ""},
      {"wrong pin", &certs->self, "http", ", fingerprint: '" + wrong_pin + "'",
       "invalid peer certificate: ApplicationVerificationFailure", "access denied"},
      // The pin decides, skip-cert-verify or not.
      {"wrong pin beside skip", &certs->leaf, "http", ", skip-cert-verify: true, fingerprint: '" + wrong_pin + "'",
       "invalid peer certificate: ApplicationVerificationFailure", "access denied"},
      {"skip", &certs->stranger, "socks5", ", skip-cert-verify: true", "ok", ""},
  };
  TestRuntime t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<ProxyPeer> socks;
    std::uint16_t target = tinyproxy->port();
    if (c.type == "socks5") {
      socks = ProxyPeer::microsocks();
      if (!socks) GTEST_SKIP() << "microsocks is not installed or did not start";
      target = socks->port();
    }
    auto front = SocatTlsFront::start(*c.served, target);
    if (!front) GTEST_SKIP() << "socat is not installed or did not start";
    const std::string got = dial_through(t, entry_at(c.type, front->port(), c.extra), roots, nginx->http_port());
    EXPECT_EQ(got, c.want == "ok" ? c.want : loopback(front->port()) + " connect error: " + c.want);
    if (!c.alert.empty()) {
      EXPECT_TRUE(eventually([&] { return front->log().find("alert " + c.alert) != std::string::npos; }, 5s))
          << front->log();
    }
  }
}

// The expiry text names the verification time; the rest is fixed.
TEST_F(TlsOutbound, ExpiredLeaf) {
  auto tinyproxy = ProxyPeer::tinyproxy();
  if (!tinyproxy) GTEST_SKIP() << "tinyproxy is not installed or did not start";
  auto front = SocatTlsFront::start(certs->expired, tinyproxy->port());
  if (!front) GTEST_SKIP() << "socat is not installed or did not start";
  auto roots = bare_ca_roots();
  roots->set(tls::verify::testing::store_of({&certs->ca.der}));
  TestRuntime t;
  const std::string got = dial_through(t, entry_at("http", front->port()), roots, nginx->http_port());
  const std::string head =
      loopback(front->port()) + " connect error: invalid peer certificate: certificate expired: verification time ";
  ASSERT_TRUE(got.starts_with(head)) << got;
  const std::int64_t now = std::atoll(got.c_str() + head.size());
  EXPECT_EQ(got, head + std::to_string(now) + " (UNIX), but certificate is not valid after " +
                     std::to_string(kExpiredNotAfter) + " (" + std::to_string(now - kExpiredNotAfter) +
                     " seconds ago)");
  EXPECT_TRUE(eventually([&] { return front->log().find("alert certificate expired") != std::string::npos; }, 5s))
      << front->log();
}

// The groups: P-384 only costs one HelloRetryRequest (a compatibility
// ChangeCipherSpec, then the second ClientHello under version 0x0303, the
// first under 0x0301); P-521 is not offered at all.
TEST_F(TlsOutbound, GroupsTheServerInsistsOn) {
  auto roots = bare_ca_roots();
  roots->set(tls::verify::testing::store_of({&certs->ca.der}));
  TestRuntime t;
  auto p384 = SServerFront::start(certs->leaf, {"-groups", "P-384"});
  if (!p384) GTEST_SKIP() << "s_server did not start";
  // Past the handshake the server is no proxy: the CONNECT answer is what
  // fails, not the connect.
  const std::string got = dial_through(t, entry_at("http", p384->port()), roots, nginx->http_port());
  EXPECT_FALSE(got.starts_with(loopback(p384->port()) + " connect error: ")) << got << "\n" << p384->log();
  const std::string log = p384->log();
  std::size_t hellos = 0;
  for (auto at = log.find(", ClientHello"); at != std::string::npos; at = log.find(", ClientHello", at + 1)) ++hellos;
  EXPECT_EQ(hellos, 2u) << log;
  const auto first = log.find("16 03 01");
  const auto ccs = log.find("14 03 03 00 01");
  const auto second = log.find("16 03 03", ccs);
  EXPECT_TRUE(first != std::string::npos && ccs != std::string::npos && second != std::string::npos && first < ccs &&
              ccs < second)
      << log;

  auto p521 = SServerFront::start(certs->leaf, {"-groups", "P-521"});
  if (!p521) GTEST_SKIP() << "s_server did not start";
  EXPECT_EQ(dial_through(t, entry_at("socks5", p521->port()), roots, nginx->http_port()),
            loopback(p521->port()) + " connect error: received fatal alert: HandshakeFailure");
}

// A server that hangs up after the ClientHello, and one whose first record
// is longer than any may be: the one answer each gets, and the text.
TEST_F(TlsOutbound, ServersThatBreakTheHandshake) {
  std::atomic<int> step{0};
  std::string alert_back;
  std::mutex mutex;
  Server hangs_up([](int fd) {
    (void)read_n(fd, 5);
    ::shutdown(fd, SHUT_RDWR);
  });
  Server oversize([&](int fd) {
    const std::string header = read_n(fd, 5);
    if (header.size() < 5) return;
    (void)read_n(fd, static_cast<std::uint8_t>(header[3]) * 256u + static_cast<std::uint8_t>(header[4]));
    write_all(fd, byte_string({0x17, 0x03, 0x03, 0x48, 0x00}));
    const std::string got = read_n(fd, 7);
    std::lock_guard lock(mutex);
    alert_back = got;
    step = 1;
  });
  auto roots = bare_ca_roots();
  TestRuntime t;
  EXPECT_EQ(dial_through(t, entry_at("http", hangs_up.port()), roots, 1),
            loopback(hangs_up.port()) + " connect error: EOF");
  EXPECT_EQ(dial_through(t, entry_at("socks5", oversize.port()), roots, 1),
            loopback(oversize.port()) + " connect error: received corrupt message of type MessageTooLarge");
  ASSERT_TRUE(eventually([&] { return step.load() == 1; }, 5s));
  std::lock_guard lock(mutex);
  EXPECT_EQ(alert_back, byte_string({0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x32}));
}

// `custom-certifactes` across applies: an empty entry warns and the apply
// goes on; a reload without the test CA stops trusting it; a reload that
// fails leaves the store it found.
TEST_F(TlsOutbound, CustomCertificatesFollowTheApplies) {
  auto tinyproxy = ProxyPeer::tinyproxy();
  if (!tinyproxy) GTEST_SKIP() << "tinyproxy is not installed or did not start";
  auto front = SocatTlsFront::start(certs->leaf, tinyproxy->port());
  if (!front) GTEST_SKIP() << "socat is not installed or did not start";
  const std::string entry = entry_at("http", front->port());
  AppliedVexa vexa(bare_ca_roots());
  LogCapture logs;
  ASSERT_TRUE(vexa.apply(through(entry, {"", certs->ca_pem})).has_value());
  const auto warnings = logs.take(log::LogLevel::Warning);
  EXPECT_NE(
      std::find(warnings.begin(), warnings.end(), "\nadd certificate error: unexpected error: certificate is empty"),
      warnings.end());
  EXPECT_EQ(via_mixed(vexa).out, direct);

  ASSERT_TRUE(vexa.apply(through(entry)).has_value());
  EXPECT_NE(via_mixed(vexa).status, 0);

  ASSERT_TRUE(vexa.apply(through(entry, {certs->ca_pem})).has_value());
  EXPECT_EQ(via_mixed(vexa).out, direct);
  // Refused after the store was replaced (a second entry without its
  // port): the running entry keeps the CA.
  std::string refused = through(entry);
  refused.insert(refused.find("rules:"), "  - {name: q, type: http, server: 127.0.0.1}\n");
  ASSERT_FALSE(vexa.apply(refused).has_value());
  EXPECT_EQ(via_mixed(vexa).out, direct);
}

// The default store as the environment shapes it: SSL_CERT_FILE names the
// system roots (empty: none, the embedded ones alone), DISABLE_SYSTEM_CA
// and DISABLE_EMBED_CA switch each part off, as flags (not "yes"). With
// both off nothing is trusted, and the apply says so.
TEST_F(TlsOutbound, TheEnvironmentShapesTheDefaultStore) {
  auto tinyproxy = ProxyPeer::tinyproxy();
  if (!tinyproxy) GTEST_SKIP() << "tinyproxy is not installed or did not start";
  auto front = SocatTlsFront::start(certs->leaf, tinyproxy->port());
  if (!front) GTEST_SKIP() << "socat is not installed or did not start";
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    bool trusted;
  };
  const std::string ca = certs->ca.cert_path;
  const Case cases[] = {
      {{{"SSL_CERT_FILE", ca}}, true},
      {{{"SSL_CERT_FILE", ca}, {"DISABLE_SYSTEM_CA", "yes"}}, true},
      {{{"SSL_CERT_FILE", ca}, {"DISABLE_EMBED_CA", "1"}}, true},
      {{{"SSL_CERT_FILE", ca}, {"DISABLE_SYSTEM_CA", "1"}}, false},
      {{{"SSL_CERT_FILE", ca}, {"DISABLE_SYSTEM_CA", "True"}}, false},
      {{{"SSL_CERT_FILE", ""}}, false},
      {{{"SSL_CERT_FILE", ca}, {"DISABLE_SYSTEM_CA", "1"}, {"DISABLE_EMBED_CA", "1"}}, false},
  };
  const std::string entry = entry_at("http", front->port());
  TestRuntime t;
  for (const auto& c : cases) {
    std::string what;
    for (const auto& [k, v] : c.env) what += k + "=" + v + " ";
    SCOPED_TRACE(what);
    auto roots = std::make_shared<tls::verify::CaRoots>(
        tls::verify::DefaultRootSources{.env = [env = c.env](const char* name) -> std::optional<std::string> {
          const auto at = env.find(name);
          if (at == env.end()) return std::nullopt;
          return at->second;
        }});
    AppliedVexa vexa(roots);
    LogCapture logs;
    ASSERT_TRUE(vexa.apply(through(entry)).has_value());
    const auto warnings = logs.take(log::LogLevel::Warning);
    const bool warned =
        std::find(warnings.begin(), warnings.end(),
                  "no CA root certificates loaded: every certificate check will fail") != warnings.end();
    EXPECT_EQ(warned, c.env.contains("DISABLE_EMBED_CA") && c.env.contains("DISABLE_SYSTEM_CA"));
    EXPECT_EQ(dial_through(t, entry, roots, nginx->http_port()),
              c.trusted ? "ok" : loopback(front->port()) + " connect error: invalid peer certificate: UnknownIssuer");
    // The entries the apply built use the store it left.
    if (c.trusted) {
      EXPECT_EQ(via_mixed(vexa).out, direct);
    }
  }
}

// A server gone mid-tunnel (killed: no close_notify) ends the tunnel's read
// as the end of the stream.
TEST_F(TlsOutbound, ServerKilledMidTunnel) {
  auto tinyproxy = ProxyPeer::tinyproxy();
  if (!tinyproxy) GTEST_SKIP() << "tinyproxy is not installed or did not start";
  Server echo([](int fd) {
    for (std::string b = read_n(fd, 1); !b.empty(); b = read_n(fd, 1)) write_all(fd, b);
  });
  auto front = SocatTlsFront::start(certs->leaf, tinyproxy->port());
  if (!front) GTEST_SKIP() << "socat is not installed or did not start";
  auto roots = bare_ca_roots();
  roots->set(tls::verify::testing::store_of({&certs->ca.der}));
  TestRuntime t;
  auto outbound = outbound_of(t, entry_at("http", front->port()), roots);
  ASSERT_TRUE(outbound.has_value()) << outbound.error().message();
  outbound::Metadata md;
  md.destination_ip = base::IpAddr::v4(127, 0, 0, 1);
  md.destination_port = echo.port();
  auto conn = t.run((*outbound)->dial_context(md));
  ASSERT_TRUE(conn.has_value()) << conn.error()->message();
  std::string got(4, '\0');
  const auto bytes = [](std::string& s) { return base::ByteSpan(reinterpret_cast<std::uint8_t*>(s.data()), s.size()); };
  std::string ping = "ping";
  ASSERT_TRUE(t.run(stream::write_all(**conn, bytes(ping))).has_value());
  ASSERT_TRUE(t.run(stream::read_full(**conn, bytes(got))).has_value());
  EXPECT_EQ(got, "ping");
  front->stop();
  const auto after = t.run((**conn).read(bytes(got)));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message(), "EOF");
}

// The same through the daemon itself: SSL_CERT_FILE naming the test CA
// lets curl through, and with every default root switched off nothing
// passes and the start-up warns.
TEST_F(TlsOutbound, TheDaemonFollowsTheEnvironment) {
  auto tinyproxy = ProxyPeer::tinyproxy();
  if (!tinyproxy) GTEST_SKIP() << "tinyproxy is not installed or did not start";
  auto front = SocatTlsFront::start(certs->leaf, tinyproxy->port());
  if (!front) GTEST_SKIP() << "socat is not installed or did not start";
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    bool trusted;
  };
  const Case cases[] = {
      {{{"SSL_CERT_FILE", certs->ca.cert_path}}, true},
      {{{"SSL_CERT_FILE", certs->ca.cert_path}, {"DISABLE_SYSTEM_CA", "1"}, {"DISABLE_EMBED_CA", "1"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trusted);
    const std::uint16_t mixed = free_tcp_port();
    ProviderDaemon vexa;
    ASSERT_TRUE(
        vexa.start("mixed-port: " + std::to_string(mixed) + "\n" + through(entry_at("http", front->port())), c.env))
        << vexa.err();
    const auto got = tunnel::test::curl({"-S", "--noproxy", "", "-x", "socks5h://" + loopback(mixed), file_url});
    EXPECT_EQ(got.status == 0 && got.out == direct, c.trusted) << got.err << "\n" << vexa.err();
    EXPECT_EQ(vexa.err().find("no CA root certificates loaded: every certificate check will fail") != std::string::npos,
              !c.trusted)
        << vexa.err();
    EXPECT_EQ(vexa.stop(), 0);
  }
}

// A UDP association's control connection goes over the TLS front; the
// datagrams go to dante's relay as they would without it.
TEST_F(TlsOutbound, UdpAssociationThroughDante) {
  auto dante = ProxyPeer::dante();
  if (!dante) GTEST_SKIP() << "danted is not installed or did not start";
  auto echo = UdpEcho::start();
  if (!echo) GTEST_SKIP() << "socat is not installed or did not answer";
  auto front = SocatTlsFront::start(certs->leaf, dante->port());
  if (!front) GTEST_SKIP() << "socat is not installed or did not start";
  auto roots = bare_ca_roots();
  roots->set(tls::verify::testing::store_of({&certs->ca.der}));
  TestRuntime t;
  auto outbound = outbound_of(t, entry_at("socks5", front->port(), ", udp: true"), roots);
  ASSERT_TRUE(outbound.has_value()) << outbound.error().message();
  auto conn = t.run((*outbound)->listen_packet_context(outbound::Metadata{}));
  ASSERT_TRUE(conn.has_value()) << conn.error()->message() << "\n" << front->log();
  auto payload = io::Buffer::with_size(5);
  std::memcpy(payload.free_bytes().data(), "hello", 5);
  payload.extend(5);
  const auto to = outbound::SocksAddr::from_ip(base::IpAddr::v4(127, 0, 0, 1), echo->port);
  ASSERT_TRUE(t.run((*conn)->write_packet(std::move(payload), to)).has_value());
  auto back = t.run((*conn)->wait_read_packet(), 10s);
  ASSERT_TRUE(back.has_value()) << back.error().message() << "\n" << dante->output();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(back->first.data().data()), back->first.len()), "hello");
}

}  // namespace
}  // namespace vexa::testing

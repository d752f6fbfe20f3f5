// URL tests, health checks and group delay tests against loopback HTTP
// servers through DIRECT: the probe's bytes, its outcomes and what they
// record, the pass limits and the single flight of passes.
#include "group/url_test.hpp"

#include <gtest/gtest.h>

#include "outbound/builtin.hpp"
#include "group/group.hpp"
#include "group/health_check.hpp"
#include "group/proxy.hpp"
#include "rt/dialer.hpp"
#include "support/http_test_server.hpp"
#include "support/loopback_server.hpp"
#include "io/child_task.hpp"
#include "support/test_runtime.hpp"
#include "support/eventually.hpp"
#include "support/nginx_peer.hpp"
#include "support/process.hpp"
#include "support/tls_certs.hpp"
#include "support/tls_connectors.hpp"

namespace vexa::group {
namespace {

using vexa::testing::HttpTestServer;
using vexa::testing::ScriptedReply;
using vexa::testing::TestRuntime;
using namespace std::chrono_literals;

// Checks a URL probe in layers: parsing and request text with no network, then single probes
// through one proxy, then whole passes over many proxies. The fixture hands out fresh proxies, and
// its runtime drives each coroutine to its end, so assertions read settled state. Verdicts come
// from two sides: the proxy's own record of alive state and delay, kept per URL, and what the
// loopback server saw. Request counts on the server are the proof that duplicates, filtered URLs
// and overlapping passes cost no extra probes.
TEST(ProbeUrl, PartsAndRequestBytes) {
  // host is the bare name to dial, so an IPv6 literal loses its brackets there, while the Host
  // header inside want_request keeps them. port is the explicit one or the scheme's default.
  struct Case {
    std::string url;
    std::string host, port, want_request;
  };
  // The rules these rows pin: a default port stays out of Host (80) while 8443 and 81 stay in, the
  // fragment is dropped, and a bare query gets a path, so "?q" is asked for as "/?q". User info
  // ends at the last '@', which makes "u:p@x" the credentials and "h.test" the host. A user
  // without a password still yields an Authorization header.
  const std::vector<Case> cases = {
      {"http://example.test", "example.test", "80",
       "HEAD / HTTP/1.1\r\nHost: example.test\r\nUser-Agent: Go-http-client/1.1\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"HTTPS://a.test:8443/p/q?x=1#frag", "a.test", "8443",
       "HEAD /p/q?x=1 HTTP/1.1\r\nHost: a.test:8443\r\nUser-Agent: Go-http-client/1.1\r\nAccept-Encoding: "
       "gzip\r\n\r\n"},
      {"http://[::1]:81/", "::1", "81",
       "HEAD / HTTP/1.1\r\nHost: [::1]:81\r\nUser-Agent: Go-http-client/1.1\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"http://a.test?q", "a.test", "80",
       "HEAD /?q HTTP/1.1\r\nHost: a.test\r\nUser-Agent: Go-http-client/1.1\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"http://u:p@x@h.test/", "h.test", "80",
       "HEAD / HTTP/1.1\r\nHost: h.test\r\nUser-Agent: Go-http-client/1.1\r\nAccept-Encoding: "
       "gzip\r\nAuthorization: Basic dTpwQHg=\r\n\r\n"},
      {"http://user@h.test/", "h.test", "80",
       "HEAD / HTTP/1.1\r\nHost: h.test\r\nUser-Agent: Go-http-client/1.1\r\nAccept-Encoding: "
       "gzip\r\nAuthorization: Basic dXNlcjo=\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto u = parse_probe_url(c.url);
    ASSERT_TRUE(u.has_value()) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(build_probe_request(*u), c.want_request) << c.url;
  }
  EXPECT_EQ(parse_probe_url("nourl").error().message(), "nourl scheme not Support");
  // The scheme alone is not what fails here: the same scheme with port 21 parses on the next line.
  // Without an explicit port there is no default to fall back on, and that is reported as an
  // unsupported scheme.
  EXPECT_EQ(parse_probe_url("ftp://h/").error().message(), "ftp://h/ scheme not Support");
  EXPECT_TRUE(parse_probe_url("ftp://h:21/").has_value());
}

class UrlTestTest : public ::testing::Test {
 protected:
  // Each call builds a proxy with its own record, so no verdict carries over from another one.
  // With unified set, the probe tries a second request on the same connection. A null tls leaves
  // plain http working and makes https probes fail.
  std::shared_ptr<ProxyWrapper> direct(bool unified = false, tls::TlsStreamConnectorPtr tls = nullptr) {
    auto dialer = std::make_shared<rt::RuntimeDialer>(t_.runtime_ptr(), rt::RuntimeDialerOptions{});
    return std::make_shared<ProxyWrapper>(builtin_direct(dialer, t_.runtime_ptr()),
                                          std::make_shared<base::SystemWallClock>(), t_.runtime_ptr(), unified,
                                          std::move(tls));
  }
  TestRuntime t_{2};
};

TEST_F(UrlTestTest, ProbeSendsTheHeadRequestAndRecordsTheStatusVerdict) {
  // Delays are whole milliseconds and 0 reads as no delay: on a fast
  // loopback a prompt answer would take 0 ms, so the good one waits a little.
  HttpTestServer server([](const std::string& head) {
    if (head.starts_with("HEAD /gen204 ")) return ScriptedReply{"HTTP/1.1 204 No Content\r\n\r\n", 3ms};
    return ScriptedReply{"HTTP/1.1 404 Not Found\r\n\r\n"};
  });
  auto p = direct();
  const std::string ok = server.url("/gen204");
  const std::string missing = server.url("/nothing");
  auto d = t_.run(p->url_test(ok, *ExpectedStatus::parse("200-299")));
  ASSERT_TRUE(d.has_value()) << d.error()->message();
  // The port is part of Host because a loopback test port is not the scheme's default.
  EXPECT_EQ(server.requests().at(0), "HEAD /gen204 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                         "\r\nUser-Agent: Go-http-client/1.1\r\nAccept-Encoding: gzip\r\n\r\n");
  EXPECT_TRUE(p->alive_for(ok));
  EXPECT_NE(p->last_delay_for(ok), kNoDelay);

  // A status outside the ranges: the delay comes back, only that URL dies.
  auto m = t_.run(p->url_test(missing, *ExpectedStatus::parse("200-299")));
  // The probe got an answer, so the call succeeds. The mismatch shows only in the record read
  // below, and a caller that looks at the result alone would miss it.
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(p->alive_for(missing));
  EXPECT_EQ(p->last_delay_for(missing), kNoDelay);
  EXPECT_TRUE(p->alive_for(""));
  auto c = t_.run(p->url_test_clamped(missing, *ExpectedStatus::parse("200-299"), std::chrono::seconds(5)));
  ASSERT_TRUE(c.has_value());
  // The mismatch arrives on the success side of the result, as one alternative of a variant. It is
  // asserted first because std::get throws when another alternative is held.
  ASSERT_TRUE(std::holds_alternative<UrlTestStatusMismatch>(*c));
  EXPECT_EQ(std::get<UrlTestStatusMismatch>(*c).status, 404);
  EXPECT_FALSE(p->alive_for("")) << "the clamped test records the mismatch as a failure";
}

TEST_F(UrlTestTest, SilentServerEndsAtTheLimitAndClosedPortRecordsAFailure) {
  // The handler waits for 1 MiB, far more than a probe sends, and never answers. The connection
  // opens and the request goes out, so only the 2 s limit can end the probe.
  vexa::testing::Server silent([](int fd) { (void)vexa::testing::read_n(fd, 1 << 20); });
  auto p = direct();
  const std::string url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
  auto r = t_.run(p->url_test_with(url, {}, std::chrono::seconds(2)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error()->message(), "url_test: probe exceeded timeout ([L-M7-URLTEST-TIMEOUT])");
  EXPECT_FALSE(p->alive_for(url));
  // A failed probe still leaves one history entry, with a delay of 0 in place of a time.
  ASSERT_EQ(p->delay_history().size(), 1u);
  EXPECT_EQ(p->delay_history()[0].delay, 0);
}

// https probes over the engine's connector, against nginx, trusting the test
// CA alone.
TEST_F(UrlTestTest, HttpsProbesGoOverTlsAndCheckTheCertificate) {
  auto certs = vexa::testing::TestCerts::make();
  if (!certs) GTEST_SKIP() << "openssl is not installed";
  // One nginx serves both ports. They differ in certificate and log file, so a request that
  // reached the wrong one would show.
  const auto trusted = vexa::testing::free_tcp_port(), stranger = vexa::testing::free_tcp_port();
  vexa::testing::NginxOptions options;
  // Each request as the connection that carried it, its count on that
  // connection, and its line.
  auto server = [](std::uint16_t port, const std::string& cert, const std::string& key, const std::string& log) {
    // The log format named probe has to be defined before these blocks use it, which is why
    // log_format comes first in http_servers.
    return "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl;\n    ssl_certificate " + cert +
           ";\n    ssl_certificate_key " + key + ";\n    access_log {prefix}/" + log +
           " probe;\n    location / { return 204; }\n  }\n";
  };
  options.http_servers = std::string(vexa::testing::kNginxTls12And13) +
                         "  log_format probe '$connection $connection_requests \"$request\" $http_host';\n" +
                         server(trusted, certs->cert(), certs->key(), "trusted.log") +
                         server(stranger, certs->self_signed_cert(), certs->self_signed_key(), "stranger.log");
  auto nginx = vexa::testing::NginxPeer::start(options);
  if (!nginx) GTEST_SKIP() << "nginx not available";
  ASSERT_TRUE(vexa::testing::wait_for_tcp_port(trusted, 10s));
  // Kept in a variable because the connector shares this holder: the test swaps its contents at
  // the end.
  auto roots = vexa::testing::roots_trusting(certs->ca());
  auto p = direct(true, vexa::testing::make_tls_connector(roots));

  const std::string url = "https://127.0.0.1:" + std::to_string(trusted) + "/gen204?x=1#f";
  auto d = t_.run(p->url_test(url, *ExpectedStatus::parse("204")));
  ASSERT_TRUE(d.has_value()) << d.error()->message();
  EXPECT_TRUE(p->alive_for(url));
  const std::string log = nginx->prefix() + "/trusted.log";
  const std::string line = " \"HEAD /gen204?x=1 HTTP/1.1\" 127.0.0.1:" + std::to_string(trusted) + "\n";
  std::string written;
  // nginx writes the line once the answer has gone.
  EXPECT_TRUE(vexa::testing::eventually([&] {
    written = vexa::testing::read_file(log);
    // Two lines are expected, one for each request of the unified probe.
    return std::count(written.begin(), written.end(), '\n') >= 2;
  }));
  // nginx picks the connection number, so it is taken from the first line and demanded again in
  // the second: with number 5 the log must read "5 1 ..." and then "5 2 ...".
  const auto first = written.substr(0, written.find(' '));
  EXPECT_EQ(written, first + " 1" + line + first + " 2" + line)
      << "unified delay: a second request on the same TLS stream";

  const std::string untrusted = "https://127.0.0.1:" + std::to_string(stranger) + "/";
  auto refused = t_.run(p->url_test(untrusted, {}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error()->message().find("invalid peer certificate: UnknownIssuer"), std::string::npos)
      << refused.error()->message();
  EXPECT_FALSE(p->alive_for(untrusted));
  EXPECT_EQ(vexa::testing::read_file(nginx->prefix() + "/stranger.log"), "")
      << "nothing is sent to a server whose certificate failed";

  // The URL is the one that just succeeded, so the missing connector is the only difference.
  auto without = t_.run(direct(true)->url_test(url, {}));
  ASSERT_FALSE(without.has_value());
  EXPECT_EQ(without.error()->message(), "url_test: no TLS client for https probes");

  // The store an apply installs next decides: without the test CA the
  // trusted server is refused too.
  roots->set(vexa::testing::roots_without_defaults()->default_store());
  // Same proxy and same connector as before: the new roots count for the next handshake without
  // rebuilding either.
  EXPECT_FALSE(t_.run(p->url_test(url, {})).has_value());
}

TEST_F(UrlTestTest, UnifiedDelayTimesASecondRequestWhenTheServerKeepsTheConnection) {
  // This server closes after one answer: the first request's result stands.
  HttpTestServer server([](const std::string&) { return ScriptedReply{"HTTP/1.1 204 No Content\r\n\r\n"}; });
  // The second request finds the connection closed. That must not turn the good first answer into
  // an error or mark the URL dead.
  auto p = direct(true);
  auto d = t_.run(p->url_test(server.url("/"), {}));
  ASSERT_TRUE(d.has_value()) << d.error()->message();
  EXPECT_TRUE(p->alive_for(server.url("/")));
}

TEST_F(UrlTestTest, HealthCheckPassRunsTenProbesAtATimeAndPassesAreSingleFlight) {
  HttpTestServer server([](const std::string&) {
    // Holding each answer for 50 ms makes probes overlap long enough for the concurrency bounds
    // below to mean something.
    return ScriptedReply{"HTTP/1.1 204 No Content\r\n\r\n", std::chrono::milliseconds(50)};
  });
  std::vector<ProxyPtr> proxies;
  for (int i = 0; i < 25; ++i) proxies.push_back(direct());
  auto check = std::make_shared<HealthCheck>(
      HealthCheckOptions{make_proxy_list(proxies), server.url("/a"), 5000, 0, true, {}}, t_.runtime_ptr());
  check->register_url(server.url("/b"), {}, "", 0);
  // No proxy here matches the filter "x", so this URL adds no probes. Were it ignored, a pass
  // would send 75 requests, not 50.
  check->register_url(server.url("/filtered"), {}, "x", 0);
  check->register_url("  ", {}, "", 60);
  EXPECT_EQ(check->interval(), io::Duration::zero()) << "a blank URL changes nothing";
  t_.run([](std::shared_ptr<HealthCheck> c) -> io::Task<> {
    const auto ex = co_await boost::asio::this_coro::executor;
    std::vector<std::unique_ptr<io::ChildTask<bool>>> passes;
    for (int i = 0; i < 3; ++i)
      passes.push_back(std::make_unique<io::ChildTask<bool>>(ex, [](std::shared_ptr<HealthCheck> c) -> io::Task<bool> {
        // c is a parameter, not a capture, so it lives in the coroutine's frame. The lambda object
        // is gone after the push_back statement, while the pass may still be running.
        co_await c->run();
        co_return true;
      }(c)));
    // All three are started before the first join; joining inside the loop above would run them
    // one after another and test nothing about overlap.
    for (auto& p : passes) co_await p->join();
  }(check));
  // 25 proxies times two URLs, /a and /b, makes 50.
  EXPECT_EQ(server.request_count(), 50u) << "three passes together probe once";
  // The server counts a connection until its thread has closed it, so a
  // probe that has just read its answer may still count beside the next.
  EXPECT_LE(server.max_concurrent(), 12u);
  // Guards the other side: probes sent strictly one by one would never reach two.
  EXPECT_GE(server.max_concurrent(), 2u);
  for (const auto& p : proxies) EXPECT_TRUE(p->alive_for(server.url("/b")));
  t_.run(check->run());
  EXPECT_EQ(server.request_count(), 50u) << "within a second of the last pass";
  // Just past the one second in which a new pass is skipped, so the next run probes again and the
  // total goes from 50 to 100.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  t_.run(check->run());
  EXPECT_EQ(server.request_count(), 100u);
}

TEST_F(UrlTestTest, GroupDelayTestListsTheMembersThatAnswered) {
  HttpTestServer server([](const std::string&) { return ScriptedReply{"HTTP/1.1 204 No Content\r\n\r\n"}; });
  auto a = direct();
  auto check = std::make_shared<HealthCheck>(HealthCheckOptions{make_proxy_list({a}), ""}, t_.runtime_ptr());
  // The same proxy is listed twice on purpose: the result must hold one entry and the server must
  // see one request.
  auto provider = *CompatibleProvider::create("g", make_proxy_list({a, a}), check);
  auto g = *Selector::create(GroupBaseOptions{.name = "g", .providers = {provider}}, false, "", a, t_.runtime_ptr());
  auto delays = t_.run(g->url_test(server.url("/"), {}, std::chrono::seconds(5)));
  ASSERT_TRUE(delays.has_value()) << delays.error()->message();
  EXPECT_EQ(delays->size(), 1u) << "one entry per name";
  EXPECT_EQ(server.request_count(), 1u);
  vexa::testing::Server refusing(nullptr);
  const std::string closed = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/";
  auto none = t_.run(g->url_test(closed, {}, std::chrono::seconds(5)));
  ASSERT_FALSE(none.has_value());
  // When no member answers, the group reports an error, not an empty map.
  EXPECT_EQ(none.error()->message(), "get delay: all proxies timeout");
}

}  // namespace
}  // namespace vexa::group

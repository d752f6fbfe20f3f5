// DNS over HTTPS over HTTP/1.1, against a small in-test HTTPS server.
#include "dns/doh_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

#include "base/base64.hpp"
#include "dns/doh_transport.hpp"
#include "dns/tls_nameservers.hpp"
#include "support/nginx_peer.hpp"
#include "support/process.hpp"
#include "support/test_runtime.hpp"
#include "support/tls_certs.hpp"
#include "support/tls_connectors.hpp"
#include "support/tls_test_server.hpp"

namespace vexa::dns {
namespace {

using namespace std::chrono_literals;
using testing::TlsReply;

TEST(DohEncoding, Base64UrlWithoutPaddingAndTheRequestUrl) {
  struct Case {
    Bytes in;
    std::string out;
  };
  // The bytes are picked to reach the two characters that differ from plain Base64. 0xFB is 111110
  // 11, giving 62 (-) and, padded with zero bits, 48 (w).
  const Case cases[] = {
      {{}, ""}, {{0xFB}, "-w"}, {{0xFB, 0xFF}, "-_8"}, {{0xFB, 0xFF, 0xBF}, "-_-_"}, {{0, 0, 1, 0}, "AAABAA"}};
  for (const auto& c : cases) EXPECT_EQ(base::base64url_unpadded(c.in), c.out);
  const Bytes q = {0xFB};
  // The configured URL's own query and fragment are dropped, leaving dns as the sole parameter.
  EXPECT_EQ(doh_request_url("https://h/dns-query?old=1#frag", q), "https://h/dns-query?dns=-w");
  EXPECT_EQ(doh_request_url("https://h:8443/p", q), "https://h:8443/p?dns=-w");
}

TEST(TlsNameservers, EntriesBuildTheirClientsOrAreLeftOut) {
  // The runtime may be null because the clients are only built here and nothing is dialled.
  auto dialer = std::make_shared<rt::RuntimeDialer>(nullptr, rt::RuntimeDialerOptions{});
  tls::TlsStreamConnectorPtr tls = testing::make_tls_connector(testing::roots_without_defaults());
  auto dot = make_dot_client("2001:db8::1", "853", dialer, tls, {{"disable-reuse", "true"}});
  // An IPv6 host gets brackets, or its colons would run into the port.
  EXPECT_EQ(dot->address(), "tls://[2001:db8::1]:853");
  auto doh = make_doh_client("https://1.2.3.4/dns-query#skip-cert-verify=true", "https://1.2.3.4/dns-query", dialer,
                             tls, {{"skip-cert-verify", "true"}});
  ASSERT_TRUE(doh);
  EXPECT_EQ(doh->address(), "https://1.2.3.4/dns-query");
  // HTTP/3 cannot be served by this client, so the entry yields none rather than one that falls
  // back to TCP.
  EXPECT_FALSE(make_doh_client("https://1.2.3.4/q#h3=true", "https://1.2.3.4/q", dialer, tls, {{"h3", "true"}}));
  EXPECT_EQ(quic_skipped_line("quic://1.2.3.4"),
            "[exec-iii] DNS nameserver 'quic://1.2.3.4' skipped: QUIC transport not built yet");
}

// The test server's inverse of the client's encoding. Input is not validated: a character outside
// the alphabet counts as 63, like the underscore.
Bytes base64url_decode(std::string_view s) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '-' ? 62 : 63;
  };
  Bytes out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    // For "-w" the values 62 and 48 make 4016 in 12 bits. Shifting right by 4 gives 251, the byte
    // 0xFB, and the four spare bits are dropped. Old high bits may overflow the accumulator
    // harmlessly, since just the low ones are read.
    acc = (acc << 6) | static_cast<std::uint32_t>(value(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

// Selects what the server does with the next request, so one client can meet several behaviours in
// turn.
enum class Mode { Answer, NotFound, WrongId, Stall, Huge };

// Over the engine's connector, trusting the test CA alone.
class DohHttp1Test : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = testing::TestCerts::make();
    // A skip in SetUp keeps the test body from running, so the bodies may use the certificates and
    // server without checking.
    if (!certs_) GTEST_SKIP() << "openssl not available";
    tls_ = testing::make_tls_connector(testing::roots_trusting(certs_->ca()));
    // The server speaks HTTP/1.1 alone. It calls back into the fixture, where the mode is atomic
    // because requests are answered apart from the test body.
    server_ =
        std::make_unique<testing::TlsTestServer>(certs_->cert(), certs_->key(), std::vector<std::string>{"http/1.1"},
                                                 [this](const std::string& head) { return answer(head); });
    url_ = "https://127.0.0.1:" + std::to_string(server_->port()) + "/dns-query";
  }

  TlsReply answer(const std::string& head) {
    // Takes the text between ?dns= and the space before the HTTP version, so the request is
    // expected to be a GET with that parameter.
    const auto at = head.find("?dns="), end = head.find(' ', at);
    auto query = decode_message(base64url_decode(head.substr(at + 5, end - at - 5)));
    if (!query) return {"HTTP/1.1 400 X\r\nContent-Length: 0\r\n\r\n"};
    const Mode m = mode_.load();
    if (m == Mode::NotFound) return {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"};
    if (m == Mode::Stall) return {"", 4s};
    // The declared length is written out and has to stay equal to kDohMaxBody + 1, the number of
    // bytes that follow.
    if (m == Mode::Huge)
      return {"HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n" + std::string(kDohMaxBody + 1, 'z')};
    Message reply = make_reply(*query, 0);
    // Queries arrive with ID 0, so any other value, such as this one, is a mismatch.
    if (m == Mode::WrongId) reply.header.id = 0x1234;
    reply.answers.push_back({query->questions[0].name, rr::kA, rr::kClassIN, 60, {10, 1, 2, 3}});
    const auto wire = *encode_message(reply);
    return {"HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\nContent-Length: " +
            std::to_string(wire.size()) + "\r\n\r\n" + std::string(wire.begin(), wire.end())};
  }

  std::shared_ptr<DohClient> client(std::chrono::nanoseconds timeout = kDohRequestTimeout) {
    // Both protocols are offered, as in real use; the server's choice in the TLS handshake settles
    // on HTTP/1.1.
    auto connector = std::make_shared<DohHttpConnector>(
        std::vector<std::string>{"h2", "http/1.1"},
        std::make_shared<rt::RuntimeDialer>(nullptr, rt::RuntimeDialerOptions{}), tls_, false, timeout);
    return std::make_shared<DohClient>(url_, connector);
  }

  static Message query(std::uint16_t id) {
    Message q;
    q.header.id = id;
    q.header.rd = true;
    q.questions.push_back({"a.test.", rr::kA, rr::kClassIN});
    return q;
  }

  // Turns a result into one line of text, so success and failure are compared in the same way.
  std::string outcome(DohClient& c, std::uint16_t id = 77) {
    auto r = rt_.run([](DohClient& c, Message q) -> io::Task<DnsResult<Message>> { co_return co_await c.exchange(q); }(
                                                     c, query(id)));
    if (!r) return r.error()->message();
    return "id=" + std::to_string(r->header.id) + " answers=" + std::to_string(r->answers.size());
  }

  std::unique_ptr<testing::TestCerts> certs_;
  tls::TlsStreamConnectorPtr tls_;
  std::unique_ptr<testing::TlsTestServer> server_;
  std::string url_;
  std::atomic<Mode> mode_{Mode::Answer};
  testing::TestRuntime rt_;
};

// The ID is zeroed on the wire, so equal questions give equal URLs, which HTTP caches can share;
// the caller's own ID is put back into the reply.
TEST_F(DohHttp1Test, QueriesTravelWithIdZeroAndTheCallerGetsItsOwnBack) {
  auto c = client();
  EXPECT_EQ(outcome(*c, 77), "id=77 answers=1");
  EXPECT_EQ(outcome(*c, 78), "id=78 answers=1");
  const auto heads = server_->requests();
  ASSERT_EQ(heads.size(), 2u);
  // AAABAAAB decodes to 00 00 01 00 00 01: the ID, the flags with RD set, and a question count of
  // 1.
  EXPECT_TRUE(heads[0].starts_with("GET /dns-query?dns=AAABAAAB")) << heads[0];  // ID 0, RD, one question
  EXPECT_EQ(heads[0].find('='), heads[0].find("dns=") + 3);                      // no padding
  EXPECT_NE(heads[0].find("Accept: application/dns-message\r\n"), std::string::npos);
  // Keep-alive: both queries on one connection.
  EXPECT_EQ(server_->connections(), 1u);
}

// One request straight through the transport, with nothing checked.
DnsResult<DohResponse> transport_get(testing::TestRuntime& rt, tls::TlsStreamConnectorPtr tls,
                                     std::vector<std::string> alpn, std::string url) {
  // A new connector per call means no connection is carried over from an earlier request.
  DohHttpConnector connector(std::move(alpn), std::make_shared<rt::RuntimeDialer>(nullptr, rt::RuntimeDialerOptions{}),
                             std::move(tls), true);
  return rt.run([](DohHttpConnector& c, std::string url) -> io::Task<DnsResult<DohResponse>> {
    auto conn = co_await c.connect();
    // A failed connect is passed on as it is, so callers see connect and read errors through the
    // same result.
    if (!conn) co_return std::unexpected(conn.error());
    HeaderList headers;
    headers.emplace_back("Accept", "application/dns-message");
    co_return co_await (*conn)->send(std::move(url), std::move(headers));
  }(connector, std::move(url)));
}

// This is the transport's own text; the client adds a note about its connection reset behind it.
const std::string kTooLarge = "doh: read body: response body too large";

// The transport hands back any status with its body (checking them is the
// client's business), bodies past the largest DNS message included, up to
// its cap: past that, however the body is framed, the exchange fails.
TEST_F(DohHttp1Test, TransportReturnsAnyStatusWithItsBodyUpToTheCap) {
  const auto sized = [](std::size_t n) {
    return "HTTP/1.1 500 Oops\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" + std::string(n, 'x');
  };
  const auto chunked = [](std::size_t chunks) {
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // 2710 is 10000 in hexadecimal, the size of the data that follows.
    for (std::size_t i = 0; i < chunks; ++i) out += "2710\r\n" + std::string(10000, 'c') + "\r\n";
    return out + "0\r\n\r\n";
  };
  struct Case {
    const char* what;
    TlsReply reply;
    int status;  // 0: the cap's error
    std::size_t body;
  };
  // The cap counts the decoded body, not the chunk framing: 104 chunks make 1040000 bytes, below
  // the cap of 1048576, and 105 make 1050000. A declared length, chunks and a body ended by close
  // are told apart because their sizes become known at different moments.
  const Case cases[] = {
      {"a body past 64 KiB", {sized(70000)}, 500, 70000},
      {"a 500 with a body of the largest size", {sized(kDohMaxBody)}, 500, kDohMaxBody},
      {"a declared length one past it", {sized(kDohMaxBody + 1)}, 0, 0},
      {"a body until close, past it", {"HTTP/1.1 200 OK\r\n\r\n" + std::string(kDohMaxBody + 10, 'y'), {}, true}, 0, 0},
      {"chunks of 10000 bytes, 104 of them fit", {chunked(104)}, 200, 1040000},
      {"105 of them do not", {chunked(105)}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The server names no ALPN protocol here, and the request line checked below shows that the
    // transport then speaks HTTP/1.1.
    testing::TlsTestServer server(certs_->cert(), certs_->key(), {}, [&](const std::string&) { return c.reply; });
    auto r = transport_get(rt_, tls_, {"h2", "http/1.1"},
                           "https://127.0.0.1:" + std::to_string(server.port()) + "/q?dns=AA");
    if (c.status == 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error()->message(), kTooLarge);
      continue;
    }
    ASSERT_TRUE(r) << r.error()->message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body.size(), c.body);
    EXPECT_TRUE(server.requests().at(0).starts_with("GET /q?dns=AA HTTP/1.1\r\nHost: 127.0.0.1:"))
        << server.requests()[0];
  }

  // On a kept connection too: the oversized answer is not asked for again
  // on a new one, as a connection the server had closed would be.
  auto c = client();
  // Leaves an open connection behind, so the oversized answer that follows arrives on a reused
  // one.
  EXPECT_EQ(outcome(*c), "id=77 answers=1");
  mode_ = Mode::Huge;
  EXPECT_EQ(outcome(*c), kTooLarge + " (resErr:<nil>)");
  // One request for each of the two queries; a third would mean the oversized answer had been
  // fetched again.
  EXPECT_EQ(server_->requests().size(), 2u);
}

// A server that sends 300 MiB: the exchange ends at the cap over HTTP/1.1
// and HTTP/2, long before the server is through (nginx, a black-box peer,
// serving a sparse file, logs how much it got out).
TEST(DohTransportPeers, AHugeBodyEndsTheExchangeAtTheCap) {
  const std::uint16_t port = testing::free_tcp_port();
  auto nginx = testing::NginxPeer::start(
      {.tls = true,
       .http_servers = std::string(testing::kNginxTls12And13) +
                       "  log_format sent '$server_protocol $status $body_bytes_sent';\n"
                       "  server {\n    listen 127.0.0.1:" +
                       std::to_string(port) +
                       " ssl http2;\n"
                       "    ssl_certificate {prefix}/cert.pem;\n    ssl_certificate_key {prefix}/key.pem;\n"
                       "    access_log {prefix}/logs/sent.log sent;\n"
                       "    location /files/ { root {prefix}; default_type application/dns-message; }\n  }\n"});
  if (!nginx || !testing::wait_for_tcp_port(port, 10s)) GTEST_SKIP() << "nginx with TLS and HTTP/2 not available";
  constexpr std::uintmax_t kHuge = std::uintmax_t{300} << 20;
  // Growing an empty file leaves a hole, so 300 MiB can be served without being written to disk.
  std::filesystem::resize_file(nginx->publish("huge", ""), kHuge);
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/files/huge?dns=AA";
  testing::TestRuntime rt;
  // Nothing is checked: the store does not matter.
  const auto tls = testing::make_tls_connector(testing::roots_without_defaults());
  const std::string log = nginx->prefix() + "/logs/sent.log";
  // Pairs the name offered in the handshake with the one nginx writes to its log, which is used to
  // find the right line.
  const std::pair<const char*, const char*> versions[] = {{"http/1.1", "HTTP/1.1"}, {"h2", "HTTP/2.0"}};
  nginx->publish("largest", std::string(kDohMaxBody, 'f'));
  const std::string largest = "https://127.0.0.1:" + std::to_string(port) + "/files/largest?dns=AA";
  for (const auto& [alpn, protocol] : versions) {
    SCOPED_TRACE(alpn);
    // A body of exactly the cap goes first, so the failure after it can be put down to size and
    // not to the setup.
    auto whole = transport_get(rt, tls, {alpn}, largest);
    ASSERT_TRUE(whole) << whole.error()->message();
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->body.size(), kDohMaxBody) << "a body of the cap still fits";

    const auto start = std::chrono::steady_clock::now();
    auto r = transport_get(rt, tls, {alpn}, url);
    ASSERT_FALSE(r) << "status " << r->status << ", " << r->body.size() << " bytes";
    EXPECT_EQ(r.error()->message(), kTooLarge);
    // Finishing ahead of the request timeout shows that the cap ended the exchange, not the clock.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kDohRequestTimeout);
    // The server logs the request once it has given up on it.
    std::string line;
    // Polls for up to 200 * 50 ms = 10 s, since the log line may appear well after the client has
    // its error.
    for (int i = 0; i < 200 && line.empty(); ++i) {
      std::istringstream lines(testing::read_file(log));
      // The protocol prefix skips lines from the other round, and the size at the end skips the
      // request for the file of exactly the cap.
      for (std::string l; std::getline(lines, l);)
        if (l.starts_with(protocol) && !l.ends_with(" " + std::to_string(kDohMaxBody))) line = l;
      if (line.empty()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(line.empty()) << testing::read_file(log) << nginx->error_log();
    // Loopback socket buffers grow to tens of MiB before the close lands;
    // a client that read on would have taken the whole body.
    const auto sent = std::stoull(line.substr(line.rfind(' ') + 1));
    // A third of the file is 100 MiB, room for what the socket buffers swallow yet far from a
    // complete transfer.
    EXPECT_LT(sent, kHuge / 3) << line;
  }
}

TEST_F(DohHttp1Test, StatusAndIdFailuresNameTheReset) {
  auto c = client();
  mode_ = Mode::NotFound;
  EXPECT_EQ(outcome(*c), "expected status 200, got 404 from " + url_ + " (resErr:<nil>)");
  mode_ = Mode::WrongId;
  // The reply is checked against the zero ID that was sent, not the caller's 77.
  EXPECT_EQ(outcome(*c), "dns: id mismatch (resErr:<nil>)");
  mode_ = Mode::Answer;
  // The same client works again, so neither a bad status nor a wrong ID leaves it unusable.
  EXPECT_EQ(outcome(*c), "id=77 answers=1");
}

TEST_F(DohHttp1Test, TimeoutsRetryOnlyOnASharedConnection) {
  // A second: under an emulator on a loaded machine a handshake and the
  // request can take longer than a third of one.
  auto c = client(1s);
  // The server holds its reply for 4 s, well past the 1 s allowed, so each try ends by timeout.
  mode_ = Mode::Stall;
  // The first query made the connection itself: no retry.
  EXPECT_EQ(outcome(*c), "i/o timeout (resErr:<nil>)");
  // A fresh connection that times out is not tried again, as there is no sign that a stale
  // connection was to blame.
  EXPECT_EQ(server_->requests().size(), 1u);
  // Now a connection is stored and shared: two more tries, each on a new
  // connection.
  EXPECT_EQ(outcome(*c), "i/o timeout (resErr:<nil>)");
  // One request from the first query and three from the second, 1 + 3 = 4. The second call
  // therefore takes about three timeouts to fail.
  EXPECT_EQ(server_->requests().size(), 4u);
}

}  // namespace
}  // namespace vexa::dns

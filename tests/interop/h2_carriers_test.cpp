// The HTTP/2 carriers through black-box peers on loopback: gun and h2 over
// nginx's `http2` + `grpc_pass` to a python3-h2 echo, full duplex (gun also
// over nginx `ssl http2`), and TrustTunnel's CONNECT stream through nghttpx
// in front of tinyproxy with Basic authentication.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/base64.hpp"
#include "build_paths.hpp"
#include "h2/connection.hpp"
#include "h2/gun/pool.hpp"
#include "h2/request_stream.hpp"
#include "h2/transport.hpp"
#include "h2/xhttp/dial.hpp"
#include "h2/xhttp/packet_up.hpp"
#include "h2/xhttp/request.hpp"
#include "outbound/proxy_peer_support.hpp"
#include "outbound/vless/vless.hpp"
#include "rt/rand.hpp"
#include "rt/dialer.hpp"
#include "stream/stream_io.hpp"
#include "support/co_assert.hpp"
#include "support/hex.hpp"
#include "support/nginx_peer.hpp"
#include "support/process.hpp"
#include "support/test_runtime.hpp"
#include "support/tls_certs.hpp"
#include "support/tls_connectors.hpp"

namespace vexa::h2 {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using io::Task;

// A python3-h2 peer script of this folder, on a port it picks itself.
struct PythonPeer {
  // Members are destroyed in reverse order, so process goes before the directory that holds its
  // port file, logs and output.
  testing::TempDir dir;
  std::unique_ptr<testing::ChildProcess> process;
  std::uint16_t port = 0;

  // The path is also the stem of the logs read later: the tests append ".log", ".requests" or
  // ".conns" to it.
  std::string port_file() const { return dir.file("port"); }

  // None when python3-h2 is missing or the script did not come up.
  static std::unique_ptr<PythonPeer> start(const std::string& script, std::vector<std::string> args = {}) {
    // The import runs in a short process of its own, so a missing h2 module is found at once and
    // not after the full wait for a port file.
    if (!std::filesystem::exists("/usr/bin/python3") ||
        testing::run_command({"/usr/bin/python3", "-c", "import h2"}).status != 0)
      return nullptr;
    auto p = std::make_unique<PythonPeer>();
    // The script gets the port file as its first argument, and the caller's arguments follow it.
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(build_paths::source_dir) + "/tests/interop/" + script, p->port_file()};
    argv.insert(argv.end(), args.begin(), args.end());
    p->process = std::make_unique<testing::ChildProcess>(argv, p->dir.file("out"), p->dir.file("err"));
    // Up to 500 waits of 20 ms, about 10 seconds. The file's appearance is the signal that the
    // script has its port, so no port has to be reserved beforehand.
    for (int i = 0; i < 500 && !std::filesystem::exists(p->port_file()); ++i) std::this_thread::sleep_for(20ms);
    if (!std::filesystem::exists(p->port_file())) return nullptr;
    p->port = static_cast<std::uint16_t>(std::stoi(testing::read_file(p->port_file())));
    return p;
  }
};

// Writes `bytes` while reading as many back, at once.
Task<Result<base::Bytes>> echo_through(io::StreamConn& conn, const base::Bytes& bytes) {
  using namespace asio::experimental::awaitable_operators;
  // Sized beforehand, because read_full fills exactly this span: the echo is complete when as many
  // bytes have come back as were sent, without waiting for an end of stream.
  base::Bytes back(bytes.size());
  // Both directions have to move together. If the write had to finish first, unread echo could
  // fill the flow-control windows and stall both ends. The && waits for both operations; a failure
  // returned as a value does not cancel the other one, as an exception would. When both fail, the
  // write's error is the one reported.
  auto [w, r] = co_await (stream::write_all(conn, bytes) && stream::read_full(conn, back));
  if (!w) co_return base::fail(w.error());
  if (!r) co_return base::fail(r.error());
  co_return back;
}

// `extra`: more directives of the location.
std::string grpc_pass_server(std::uint16_t port, bool tls, std::uint16_t echo, const std::string& extra = "") {
  // The TLS protocol setting stands outside the server block, at the http level. Without TLS,
  // "listen ... http2" expects HTTP/2 in the clear from the first byte, which is how the plain
  // tests connect. The 60 s timeouts bound the gap between two reads or writes, not the whole
  // stream.
  return std::string(testing::kNginxTls12And13) + "  server {\n    listen 127.0.0.1:" + std::to_string(port) +
         (tls ? " ssl http2;\n    ssl_certificate {prefix}/cert.pem;\n    ssl_certificate_key {prefix}/key.pem;\n"
              : " http2;\n") +
         "    location / { grpc_pass grpc://127.0.0.1:" + std::to_string(echo) +
         "; grpc_read_timeout 60s; grpc_send_timeout 60s; " + extra + "}\n  }\n";
}

class H2CarrierPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    echo_ = PythonPeer::start("h2c_echo.py");
    if (!echo_) GTEST_SKIP() << "python3-h2 not available";
  }

  // Writes the chosen port to `port` before nginx starts, so the port means something only when
  // the returned peer is not null. A peer that starts but does not listen within 10 seconds counts
  // as unavailable too.
  std::unique_ptr<testing::NginxPeer> nginx(std::uint16_t& port, bool tls) {
    port = testing::free_tcp_port();
    auto peer = testing::NginxPeer::start({.tls = tls, .http_servers = grpc_pass_server(port, tls, echo_->port)});
    if (!peer || !testing::wait_for_tcp_port(port, 10s)) return nullptr;
    return peer;
  }

  // Settings for a connection in the clear; the TLS test adds its connector and server name to the
  // copy it gets. The address dialled is `server`, while "b.c" is only the host name given with
  // the request and is never resolved to reach nginx.
  gun::DialSettings gun_settings(std::uint16_t port) {
    gun::DialSettings s;
    s.dialer = std::make_shared<rt::RuntimeDialer>(nullptr, rt::RuntimeDialerOptions{});
    s.server = "127.0.0.1:" + std::to_string(port);
    s.host = "b.c";
    return s;
  }

  testing::TestRuntime t_;
  std::unique_ptr<PythonPeer> echo_;
};

TEST_F(H2CarrierPeers, GunAndH2ThroughGrpcPassEchoFullDuplex) {
  std::uint16_t port = 0;
  auto peer = nginx(port, false);
  if (!peer) GTEST_SKIP() << "nginx with http2 not available";
  // More than HTTP/2's default flow-control window of 65,535 bytes, so a carrier that sent
  // everything before reading could get stuck here.
  const auto payload = testing::pattern_bytes(300'000, 1, 7);
  t_.run([&]() -> Task<> {
    gun::Pool pool(gun_settings(port), {});
    // The first stream's handle is gone by the time the second is dialled, yet the pool must still
    // count one connection afterwards: the second dial has to take the existing connection and not
    // open another.
    for (int i = 0; i < 2; ++i) {
      auto conn = co_await pool.dial();
      CO_ASSERT_TRUE(conn);
      auto back = co_await echo_through(**conn, payload);
      CO_ASSERT_TRUE(back);
      EXPECT_TRUE(*back == payload);
    }
    EXPECT_EQ(pool.size(), 1u) << "both streams on one connection";

    auto dialer = rt::RuntimeDialer(nullptr, rt::RuntimeDialerOptions{});
    // transport::dial works on a stream that is already connected, whereas the gun pool connects
    // by itself from its settings; hence the separate dial here.
    auto tcp = co_await dialer.dial_context("tcp", "127.0.0.1:" + std::to_string(port));
    CO_ASSERT_TRUE(tcp);
    auto h2 = co_await transport::dial(std::move(*tcp), "b.c", "/tunnel");
    CO_ASSERT_TRUE(h2);
    auto back = co_await echo_through(**h2, payload);
    CO_ASSERT_TRUE(back);
    EXPECT_TRUE(*back == payload) << "nginx carries the PUT both ways at once";
    (*h2)->close();
  }());
}

TEST_F(H2CarrierPeers, GunOverNginxSslHttp2) {
  std::uint16_t port = 0;
  auto peer = nginx(port, true);
  if (!peer) GTEST_SKIP() << "nginx with TLS and http2 not available";
  const auto payload = testing::pattern_bytes(50'000, 3, 5);
  t_.run([&]() -> Task<> {
    auto s = gun_settings(port);
    // The connector has no default roots and verification is switched off, so this test shows the
    // carrier running over TLS and says nothing about certificate checks.
    s.tls = testing::make_tls_connector(testing::roots_without_defaults());
    s.server_name = "b.c";
    s.skip_cert_verify = true;
    gun::Pool pool(s, {});
    auto conn = co_await pool.dial();
    CO_ASSERT_TRUE(conn);
    auto back = co_await echo_through(**conn, payload);
    CO_ASSERT_TRUE(back);
    EXPECT_TRUE(*back == payload);
  }());
}

// The h2 network over TLS into v2ray's `http` transport, which takes the
// PUT and hands its body to a dokodemo-door in front of nginx.
TEST(H2V2rayPeers, PutOverTlsReachesNginxThroughV2ray) {
  if (!std::filesystem::exists("/usr/bin/v2ray")) GTEST_SKIP() << "v2ray not available";
  auto certs = testing::TestCerts::make();
  if (!certs) GTEST_SKIP() << "openssl not available";
  // The origin comes first because its port goes into v2ray's configuration as the fixed
  // destination.
  auto origin = testing::NginxPeer::start();
  if (!origin) GTEST_SKIP() << "nginx not available";
  testing::TempDir dir;
  const auto port = testing::free_tcp_port();
  // A dokodemo-door sends whatever it receives to the address set here, so the client names no
  // destination and can write plain HTTP straight into the carrier. The host and path of
  // httpSettings have to agree with those given to transport::dial below.
  testing::write_file(dir.file("v2ray.json"),
                      R"({"log": {"loglevel": "warning"}, "inbounds": [{"listen": "127.0.0.1", "port": )" +
                          std::to_string(port) +
                          R"(, "protocol": "dokodemo-door", "settings": {"address": "127.0.0.1", "port": )" +
                          std::to_string(origin->http_port()) +
                          R"(, "network": "tcp"}, "streamSettings": {"network": "http", "security": "tls",
           "tlsSettings": {"certificates": [{"certificateFile": ")" +
                          certs->cert() + R"(", "keyFile": ")" + certs->key() + R"("}]},
           "httpSettings": {"host": ["localhost.test"], "path": "/h2"}}}],
       "outbounds": [{"protocol": "freedom"}]})");
  testing::ChildProcess v2ray({"/usr/bin/v2ray", "-config", dir.file("v2ray.json")}, dir.file("out"), dir.file("err"));
  if (!testing::wait_for_tcp_port(port, 10s))
    GTEST_SKIP() << "v2ray did not come up: " << testing::read_file(dir.file("out"));

  testing::TestRuntime t;
  t.run([&]() -> Task<> {
    rt::RuntimeDialer dialer(nullptr, rt::RuntimeDialerOptions{});
    auto tcp = co_await dialer.dial_context("tcp", "127.0.0.1:" + std::to_string(port));
    CO_ASSERT_TRUE(tcp);
    auto tls = testing::make_tls_connector(testing::roots_trusting(certs->ca()));
    // HTTP/2 over TLS is agreed through ALPN. The check on alpn() after the handshake makes a
    // failed agreement show there, before the carrier is laid on top.
    std::vector<std::string> alpn{"h2"};
    auto secured = co_await tls->connect(std::move(*tcp), "localhost.test", std::move(alpn), false);
    CO_ASSERT_TRUE(secured);
    EXPECT_EQ((*secured)->alpn(), "h2");
    auto conn = co_await transport::dial(std::move(*secured), "localhost.test", "/h2");
    CO_ASSERT_TRUE(conn);
    // With HTTP/1.0 and no keep-alive, nginx closes after its answer, and that close is what ends
    // the read loop below. nginx still writes HTTP/1.1 in its status line.
    const std::string request = "GET / HTTP/1.0\r\nHost: v2.test\r\n\r\n";
    CO_ASSERT_TRUE(co_await stream::write_all(**conn, base::Bytes(request.begin(), request.end())));
    std::string answer;
    Chunk buf(4096);
    for (;;) {
      auto n = co_await (*conn)->read(buf);
      // An error ends the loop just as the end of the stream does; whether enough arrived is
      // judged by the two checks on the answer.
      if (!n || *n == 0) break;
      answer.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_NE(answer.find("v2.test"), std::string::npos) << answer;
    (*conn)->close();
  }());
}

// XHTTP packet-up against a python3-h2 double that holds every head to the
// request table and puts the POSTed pieces back in sequence order on the
// session's download.
TEST(XhttpPeers, PacketUpPiecesComeBackInOrderOnTheDownload) {
  // The arguments are the host and the base path, and the requests below use the same two values.
  auto double_server = PythonPeer::start("xhttp_double.py", {"x.test", "/xp/"});
  if (!double_server) GTEST_SKIP() << "python3-h2 not available";
  const std::string server = "127.0.0.1:" + std::to_string(double_server->port);

  testing::TestRuntime t;
  t.run([&]() -> Task<> {
    rt::RuntimeDialer dialer(nullptr, rt::RuntimeDialerOptions{});
    auto tcp = co_await dialer.dial_context("tcp", server);
    CO_ASSERT_TRUE(tcp);
    auto conn = co_await Connection::handshake(Role::Client, std::move(*tcp));
    CO_ASSERT_TRUE(conn);
    // Shared because both the download stream and the packet-up tunnel hold the connection;
    // neither may lose it while the other is in use.
    std::shared_ptr<Connection> shared(std::move(*conn));
    auto rand = std::make_shared<rt::SystemRand>();
    // One id goes into the download GET and into the tunnel that sends the POSTs. It is what ties
    // the separate requests together as one session.
    const std::string session = xhttp::random_session_id(*rand);
    // The request builder borrows the random source as a raw pointer, so `rand` has to stay alive
    // across the call; the tunnel below shares ownership of it instead.
    auto head = xhttp::build_request(
        {.method = "GET", .host = "x.test", .base_path = "/xp/", .session_id = session, .rand = rand.get()});
    CO_ASSERT_TRUE(head);
    auto get = shared->request(std::move(*head), true);
    CO_ASSERT_TRUE(get);
    auto download =
        std::make_unique<RequestStreamConn>(kXhttpStream, std::move(*get), StreamLinks{shared, nullptr, {}, {}});
    // The download is opened before the tunnel exists and is moved into it, so from here on reads
    // and writes both go through `tunnel`.
    xhttp::PacketUpConn tunnel(shared, {.host = "x.test", .base_path = "/xp/", .session_id = session, .rand = rand}, 0,
                               std::move(download));
    // Three writes follow, of 2,500,000, 10 and 70,000 bytes, with differing patterns. A piece
    // that is lost, repeated or out of place therefore shows up in the final comparison.
    const auto big = testing::pattern_bytes(2'500'000, 1, 3);
    const auto tail = testing::pattern_bytes(10, 9, 1);
    auto w = co_await tunnel.write(big);
    CO_ASSERT_TRUE(w);
    auto w2 = co_await tunnel.write(tail);
    CO_ASSERT_TRUE(w2);
    // A relay's buffer goes as one POST of its own storage.
    const auto relayed = testing::pattern_bytes(70'000, 5, 7);
    // Copying into the free space does not yet make the bytes part of the buffer; extend() does,
    // and must come after the copy and with the same length.
    base::Buffer buf = base::Buffer::with_size(relayed.size());
    std::copy(relayed.begin(), relayed.end(), buf.free_bytes().begin());
    buf.extend(relayed.size());
    CO_ASSERT_TRUE(co_await tunnel.write_buffer(std::move(buf)));
    // 2,570,010 bytes in all. The tunnel is still open, so the read goes by this exact count and
    // not by an end of stream. Unlike in echo_through, reading starts only once the writes have
    // returned.
    base::Bytes back(big.size() + tail.size() + relayed.size());
    auto r = co_await stream::read_full(tunnel, back);
    CO_ASSERT_TRUE(r);
    // The expected bytes stand in the order of the writes, whatever order the POSTs reached the
    // double in.
    base::Bytes want = big;
    want.insert(want.end(), tail.begin(), tail.end());
    want.insert(want.end(), relayed.begin(), relayed.end());
    EXPECT_TRUE(back == want);
  }());
  // The existence of this log is itself the sign of a refused head, so it is looked for even when
  // the bytes came back right.
  const auto refusals = double_server->port_file() + ".log";
  EXPECT_FALSE(std::filesystem::exists(refusals)) << "heads the double refused: " << testing::read_file(refusals);
}

// The lines the XHTTP double logged to PORT_FILE + `name`, from `from` on.
std::vector<std::string> double_log(const PythonPeer& peer, const char* name, std::size_t from = 0) {
  const auto path = peer.port_file() + name;
  std::vector<std::string> lines;
  // A log that was never created reads as no lines, so counts taken before the first request start
  // at zero.
  if (!std::filesystem::exists(path)) return lines;
  std::istringstream in(testing::read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The clamp keeps `from` inside the list: with five lines, 3 leaves the last two, and 9 leaves
  // none instead of running past the end.
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())));
  return lines;
}

xhttp::Connect loopback_connect(std::string server) {
  // `server` is captured by value, but a coroutine lambda keeps its captures in the closure, not
  // in the coroutine frame. The closure has to outlive the task it returns; `co_await
  // loopback_connect(server)()` meets this, because the temporary lasts until the whole expression
  // is done.
  return [server]() -> Task<Result<io::StreamConnPtr>> {
    rt::RuntimeDialer dialer(nullptr, rt::RuntimeDialerOptions{});
    auto tcp = co_await dialer.dial_context("tcp", server);
    if (!tcp) co_return base::fail(base::message(server + " connect error: " + tcp.error()->message()));
    co_return std::move(*tcp);
  };
}

// Each mode dialled as the outbound does it, on one connection or with the
// download on a connection (and host and path) of its own; the double
// sends back what it was given and logs on which connection each request
// came.
TEST(XhttpPeers, EachModeCarriesBytesBothWaysOnOneOrTwoConnections) {
  // The first host and path belong to the upload side, the second pair to a download on a
  // connection of its own.
  auto double_server = PythonPeer::start("xhttp_double.py", {"x.test", "/xp/", "d.test", "/xd/"});
  if (!double_server) GTEST_SKIP() << "python3-h2 not available";
  const std::string server = "127.0.0.1:" + std::to_string(double_server->port);
  struct Case {
    const char* mode;
    bool download_apart;
  };
  // stream-one has no case with the download apart, since its single request carries both
  // directions.
  const std::vector<Case> cases = {
      {"stream-one", false}, {"stream-up", false}, {"packet-up", false}, {"stream-up", true}, {"packet-up", true},
  };
  testing::TestRuntime t;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.download_apart ? " apart" : " together"));
    // The double and its log live through all the cases, so the count taken before the run marks
    // where this case's requests begin.
    const std::size_t seen = double_log(*double_server, ".requests").size();
    t.run([&]() -> Task<> {
      // The path is "xp" here and "/xd" below, while the double was started with "/xp/" and
      // "/xd/": the dialling side has to supply the slashes that are missing.
      const xhttp::Side up{.mode = c.mode, .host = "x.test", .path = "xp"};
      const xhttp::DownloadSide down{.side = {.mode = c.mode, .host = "d.test", .path = "/xd"},
                                     .connect = loopback_connect(server)};
      // This connection is opened by the test and handed over; one for a separate download is
      // opened through down.connect.
      auto main = co_await loopback_connect(server)();
      CO_ASSERT_TRUE(main);
      // A null download side means that everything runs over `main`. Otherwise the call borrows
      // `down`, which as a local of this coroutine outlives it.
      auto conn = co_await xhttp::dial_direct(std::move(*main), up, c.download_apart ? &down : nullptr,
                                              std::make_shared<rt::SystemRand>());
      // The message is evaluated only when the check fails, so error() is not called on a good
      // result. The CO_ASSERT_TRUE after it then leaves the coroutine.
      EXPECT_TRUE(conn) << conn.error().message();
      CO_ASSERT_TRUE(conn);
      const auto bytes = testing::pattern_bytes(300'000, 5, 7);
      auto back = co_await echo_through(**conn, bytes);
      EXPECT_TRUE(back) << back.error().message();
      CO_ASSERT_TRUE(back);
      EXPECT_TRUE(*back == bytes);
      (*conn)->close();
    }());
    // "N METHOD kind": the download GET first, then the upload request(s).
    const auto requests = double_log(*double_server, ".requests", seen);
    // An assertion and not an expectation, because requests[0] is read next.
    ASSERT_FALSE(requests.empty());
    // The connection number is all that stands before the first space: "2 POST packet" gives "2".
    const auto conn_of = [](const std::string& line) { return line.substr(0, line.find(' ')); };
    if (std::string_view(c.mode) == "stream-one") {
      EXPECT_EQ(requests.size(), 1u);
      EXPECT_NE(requests[0].find("POST stream-one"), std::string::npos) << requests[0];
      continue;
    }
    ASSERT_GE(requests.size(), 2u);
    EXPECT_NE(requests[0].find("GET download"), std::string::npos) << requests[0];
    // Compares the connection of every upload request with the download's. With the download
    // apart, "1" against "2" gives true as wanted; together, the numbers must be equal. The loop
    // is needed because packet-up may send several POSTs, and each has to be on the right
    // connection.
    for (std::size_t i = 1; i < requests.size(); ++i) {
      EXPECT_EQ(conn_of(requests[i]) != conn_of(requests[0]), c.download_apart) << requests[i];
      EXPECT_NE(requests[i].find(std::string_view(c.mode) == "stream-up" ? "POST stream-up" : "POST packet"),
                std::string::npos)
          << requests[i];
    }
  }
  // Read once after all the cases, so a head refused in any of them fails the test here.
  const auto refusals = double_log(*double_server, ".log");
  EXPECT_TRUE(refusals.empty()) << "heads the double refused: "
                                << testing::read_file(double_server->port_file() + ".log");
}

// Through the reuse pool, the settings decide how many connections carry
// three transfers: held at once or one after another.
TEST(XhttpPeers, ReuseSettingsDecideHowManyConnectionsCarryTheTransfers) {
  auto double_server = PythonPeer::start("xhttp_double.py", {"x.test", "/xp/"});
  if (!double_server) GTEST_SKIP() << "python3-h2 not available";
  const std::string server = "127.0.0.1:" + std::to_string(double_server->port);
  struct Case {
    const char* name;
    outbound::options::XhttpReuseSettingsDto settings;
    bool held_at_once;
    std::size_t connections;  // over both rounds: the second takes what the first left
  };
  // Two rounds of three transfers make six. Without limits one connection carries them all. With a
  // concurrency of 1, three held at once need three connections, and the second round takes those
  // again. With one use per connection, nothing can be taken again, so six transfers need six
  // connections even though each is closed before the next is dialled.
  const std::vector<Case> cases = {
      {"no limits", {}, true, 1},
      {"max-concurrency 1", {.max_concurrency = "1"}, true, 3},
      {"h-max-request-times 1", {.h_max_request_times = "1"}, false, 6},
  };
  testing::TestRuntime t;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases have left lines in the same log, so only connections logged after this point
    // count for the case.
    const std::size_t before = double_log(*double_server, ".conns").size();
    t.run([&]() -> Task<> {
      // A new manager per case, so no connection left by the case before can be taken up.
      auto pool = xhttp::ReuseManager::create(c.settings, xhttp::pooled_dial(loopback_connect(server)),
                                              std::make_shared<rt::SystemRand>(),
                                              [] { return std::chrono::steady_clock::now(); });
      CO_ASSERT_TRUE(pool);
      // Both rounds go through the same pool, which is how the second can find connections left by
      // the first.
      for (const char* mode : {"stream-up", "packet-up"}) {
        const xhttp::Side up{.mode = mode, .host = "x.test", .path = "/xp/"};
        std::vector<io::StreamConnPtr> held;
        for (int i = 0; i < 3; ++i) {
          auto conn = co_await xhttp::dial_pooled(**pool, up, nullptr, up, std::make_shared<rt::SystemRand>());
          EXPECT_TRUE(conn) << conn.error().message();
          CO_ASSERT_TRUE(conn);
          // The loop index seeds the pattern, so bytes that strayed between the three streams of a
          // round would not compare equal.
          const auto bytes = testing::pattern_bytes(20'000, static_cast<std::uint8_t>(i), 3);
          auto back = co_await echo_through(**conn, bytes);
          EXPECT_TRUE(back) << back.error().message();
          CO_ASSERT_TRUE(back);
          EXPECT_TRUE(*back == bytes);
          // Keeping the stream keeps its place on the connection taken while the next one is
          // dialled. Closing it first lets the next dial have that place, if the settings allow
          // another use.
          if (c.held_at_once) {
            held.push_back(std::move(*conn));
          } else {
            (*conn)->close();
          }
        }
        // Closing has to come before the pause. If the leases were still out when the second round
        // dials, the max-concurrency case would open more connections than the three it expects.
        for (auto& conn : held) conn->close();
        held.clear();
        // The leases go back once the closed streams have lingered.
        co_await testing::pause(200ms);
      }
    }());
    EXPECT_EQ(double_log(*double_server, ".conns", before).size(), c.connections);
  }
}

// The three modes through nginx's `http2` + `grpc_pass` in front of the
// double: nginx hands each request on with its own scheme of the hop (and
// the Host the location passes), the rest as it came, and the double holds
// them to the request table as before.
TEST(XhttpPeers, EachModeThroughGrpcPass) {
  auto double_server = PythonPeer::start("xhttp_double.py", {"x.test", "/xp/", "--behind-proxy"});
  if (!double_server) GTEST_SKIP() << "python3-h2 not available";
  const std::uint16_t port = testing::free_tcp_port();
  // By default nginx would send the grpc_pass address as the authority; with $host the double sees
  // the x.test it was started with.
  auto nginx = testing::NginxPeer::start(
      {.http_servers = grpc_pass_server(port, false, double_server->port, "grpc_set_header Host $host; ")});
  if (!nginx || !testing::wait_for_tcp_port(port, 10s)) GTEST_SKIP() << "nginx with http2 not available";
  testing::TestRuntime t;
  for (const char* mode : {"stream-one", "stream-up", "packet-up"}) {
    SCOPED_TRACE(mode);
    // The coroutine returns its outcome as text, so one comparison covers everything: a failure
    // shows its error message, and a damaged echo shows as "other bytes".
    const std::string result = t.run([&]() -> Task<std::string> {
      const xhttp::Side up{.mode = mode, .host = "x.test", .path = "/xp/"};
      auto main = co_await loopback_connect("127.0.0.1:" + std::to_string(port))();
      if (!main) co_return main.error().message();
      auto conn = co_await xhttp::dial_direct(std::move(*main), up, nullptr, std::make_shared<rt::SystemRand>());
      if (!conn) co_return conn.error().message();
      const auto bytes = testing::pattern_bytes(100'000, 3, 5);
      auto back = co_await echo_through(**conn, bytes);
      if (!back) co_return back.error().message();
      (*conn)->close();
      co_return *back == bytes ? "echoed" : "other bytes";
    }());
    EXPECT_EQ(result, "echoed");
  }
  // The echo alone does not show that the heads were right after passing through nginx, so the
  // refusal log is checked as well.
  EXPECT_TRUE(double_log(*double_server, ".log").empty())
      << "heads the double refused: " << testing::read_file(double_server->port_file() + ".log");
}

// VLESS over XHTTP as the outbound dials it: the double fronts v2ray's
// VLESS inbound (tcp, no decryption), which fetches nginx's page; every
// mode, directly and through a pool of one stream per connection.
TEST(XhttpPeers, VlessThroughTheDoubleToV2rayReachesNginx) {
  const auto v2ray = testing::find_program("v2ray");
  if (!v2ray) GTEST_SKIP() << "no v2ray";
  auto origin = testing::NginxPeer::start();
  if (!origin) GTEST_SKIP() << "nginx not available";
  testing::TempDir dir;
  const std::uint16_t vless_port = testing::free_tcp_port();
  {
    // The inner block closes the file, and so flushes it, before v2ray is started and reads it.
    std::ofstream config(dir.file("config.json"));
    // The client id is the text form of the bytes 1 to 16 that the outbound is given below; a
    // change to one needs the same change to the other.
    config << R"({"log": {"loglevel": "warning"},
      "inbounds": [{"listen": "127.0.0.1", "port": )"
           << vless_port << R"(, "protocol": "vless", "settings": {"clients": [{"id":
      "01020304-0506-0708-090a-0b0c0d0e0f10"}], "decryption": "none"}}],
      "outbounds": [{"protocol": "freedom"}]})";
  }
  testing::ChildProcess peer({*v2ray, "-config", dir.file("config.json")}, dir.file("out"), dir.file("err"));
  // From here a failure counts as one and is not skipped: v2ray was found, so it is expected to
  // listen, and its error output goes into the message.
  ASSERT_TRUE(testing::wait_for_tcp_port(vless_port, std::chrono::seconds(20))) << testing::read_file(dir.file("err"));
  // Started last, as it needs the port of the VLESS inbound to pass the carried bytes on to.
  auto front = PythonPeer::start("xhttp_double.py", {"x.test", "/xp/", "--forward=" + std::to_string(vless_port)});
  if (!front) GTEST_SKIP() << "python3-h2 not available";

  testing::TestRuntime t;
  for (const char* mode : {"stream-one", "stream-up", "packet-up"}) {
    for (const bool pooled : {false, true}) {
      SCOPED_TRACE(std::string(mode) + (pooled ? " pooled" : " direct"));
      // The outbound's server is the double, not v2ray, which it reaches only through the double's
      // forwarding.
      auto adapter = outbound::test::base_to(outbound::AdapterType::Vless, t.runtime_ptr(), front->port);
      // The connect function is made from the adapter's dialer and address, so this has to happen
      // before the adapter is moved into the outbound further down.
      outbound::vless::XhttpCarrier carrier{.upload = {.mode = mode, .host = "x.test", .path = "/xp"},
                                            .main = outbound::vless::tcp_tls_connect(adapter.dialer, adapter.addr, {}),
                                            .download = std::nullopt,
                                            .upload_pool = nullptr,
                                            .download_pool = nullptr};
      if (pooled) {
        // The pool dials through carrier.main, the same way the direct case connects. A limit of
        // one use means that no connection is leased twice.
        auto pool = xhttp::ReuseManager::create({.h_max_request_times = "1"}, xhttp::pooled_dial(carrier.main),
                                                std::make_shared<rt::SystemRand>(),
                                                [] { return std::chrono::steady_clock::now(); });
        ASSERT_TRUE(pool);
        // Only the upload pool is set. The download side stays empty, so both directions belong to
        // the one carrier.
        carrier.upload_pool = *pool;
      }
      outbound::vless::VlessOutbound vless(std::move(adapter),
                                           {.id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
                                            .carrier = std::move(carrier),
                                            .rand = std::make_shared<rt::SystemRand>()});
      const std::string answer = t.run([&]() -> Task<std::string> {
        // The destination travels inside VLESS: v2ray reads it from the request and its freedom
        // outbound connects there, to nginx on loopback.
        outbound::Metadata m;
        m.destination_ip = base::IpAddr::v4(127, 0, 0, 1);
        m.destination_port = origin->http_port();
        auto conn = co_await vless.dial_context(m);
        if (!conn) co_return conn.error()->message();
        const std::string get = "GET / HTTP/1.0\r\nHost: o.test\r\n\r\n";
        auto w =
            co_await (*conn)->write(base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(get.data()), get.size()));
        if (!w) co_return w.error().message();
        std::string got;
        base::Bytes buf(16384);
        // The count bounds a stream that keeps sending; normally the close after the HTTP/1.0
        // answer ends the loop much sooner.
        for (int i = 0; i < 1000; ++i) {
          auto n = co_await (*conn)->read(buf);
          if (!n || *n == 0) break;
          got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        co_return got;
      }());
      // The error messages returned above fail this check too and are printed as the answer.
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    }
  }
  const auto refusals = double_log(*front, ".log");
  EXPECT_TRUE(refusals.empty()) << "heads the double refused: " << testing::read_file(front->port_file() + ".log");
}

// TrustTunnel's CONNECT stream: nghttpx takes HTTP/2 in the clear and
// hands the CONNECT to tinyproxy, which wants Basic credentials u:p and
// opens the tunnel to nginx.
TEST(TrustTunnelPeers, ConnectThroughNghttpxToTinyproxy) {
  if (!std::filesystem::exists("/usr/sbin/nghttpx") || !std::filesystem::exists("/usr/bin/tinyproxy"))
    GTEST_SKIP() << "nghttpx or tinyproxy not available";
  auto origin = testing::NginxPeer::start();
  if (!origin) GTEST_SKIP() << "nginx not available";
  testing::TempDir dir;
  const auto proxy_port = testing::free_tcp_port();
  // ConnectPort limits CONNECT to the origin's port, so the tunnel target has to be exactly that
  // one. BasicAuth makes a request without credentials end in 407, which the second case expects.
  testing::write_file(dir.file("tinyproxy.conf"), "Port " + std::to_string(proxy_port) +
                                                      "\nListen 127.0.0.1\nAllow 127.0.0.0/8\nBasicAuth u p\n"
                                                      "ConnectPort " +
                                                      std::to_string(origin->http_port()) + "\nLogLevel Info\n");
  testing::ChildProcess tinyproxy({"/usr/bin/tinyproxy", "-d", "-c", dir.file("tinyproxy.conf")}, dir.file("tp.out"),
                                  dir.file("tp.err"));
  const auto front = testing::free_tcp_port();
  // -s turns on nghttpx's forward-proxy mode, so that it passes a CONNECT on to its backend, and
  // no-tls makes the front speak HTTP/2 in the clear. The empty configuration file keeps settings
  // installed on the machine out of the test.
  testing::ChildProcess nghttpx(
      {"/usr/sbin/nghttpx", "--conf=/dev/null", "-s", "-f127.0.0.1," + std::to_string(front) + ";no-tls",
       "-b127.0.0.1," + std::to_string(proxy_port), "--no-ocsp"},
      dir.file("ng.out"), dir.file("ng.err"));
  // Both have to listen: nghttpx can accept connections while tinyproxy behind it is not up yet,
  // and the CONNECT would then fail.
  if (!testing::wait_for_tcp_port(proxy_port, 10s) || !testing::wait_for_tcp_port(front, 10s))
    GTEST_SKIP() << "the proxies did not come up: " << testing::read_file(dir.file("ng.err"));

  testing::TestRuntime t;
  const std::string target = "127.0.0.1:" + std::to_string(origin->http_port());
  // With credentials the tunnel opens and the origin's page is read. Without them the proxy's 407
  // comes out as the error of the first read.
  const struct {
    bool credentials;
    const char* first_read;  // empty: the origin's answer follows
  } cases[] = {{true, ""}, {false, "trusttunnel: unexpected status code: 407"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.credentials);
    t.run([&]() -> Task<> {
      rt::RuntimeDialer dialer(nullptr, rt::RuntimeDialerOptions{});
      auto tcp = co_await dialer.dial_context("tcp", "127.0.0.1:" + std::to_string(front));
      CO_ASSERT_TRUE(tcp);
      auto conn = co_await Connection::handshake(Role::Client, std::move(*tcp));
      CO_ASSERT_TRUE(conn);
      // The tunnel below holds this pointer along with its stream, so the connection stays up as
      // long as the tunnel does.
      std::shared_ptr<Connection> shared(std::move(*conn));
      // In HTTP/2 an ordinary CONNECT carries no :scheme and no :path, and its :authority is the
      // host and port to connect to.
      std::vector<Field> head = {{":method", "CONNECT"}, {":authority", target}, {"user-agent", "vexa-test"}};
      // The pair "u:p" has to match the BasicAuth line of the tinyproxy configuration.
      if (c.credentials) head.emplace_back("proxy-authorization", "Basic " + base::base64_encode("u:p"));
      auto stream = shared->request(std::move(head), false);
      CO_ASSERT_TRUE(stream);
      RequestStreamConn tunnel(kTrustTunnelStream, std::move(*stream), {shared, nullptr, {}, {}});
      // A refused CONNECT is read before anything is written: nghttpx resets
      // a stream whose tunnel is not up when bytes come for it.
      const std::string request = "GET / HTTP/1.0\r\nHost: tt.test\r\n\r\n";
      if (c.credentials)
        CO_ASSERT_TRUE(co_await stream::write_all(tunnel, base::Bytes(request.begin(), request.end())));
      std::string answer;
      Chunk buf(4096);
      for (;;) {
        auto n = co_await tunnel.read(buf);
        if (!n) {
          // The error text replaces anything read so far, so the refused case compares exactly the
          // message and nothing before it.
          answer = n.error().message();
          break;
        }
        if (*n == 0) break;
        answer.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      // The refusal is reported once with its status. A second read on the same tunnel still
      // fails, but with a different message, so a caller that wants the status has to keep the
      // first error.
      if (*c.first_read != '\0') {
        EXPECT_EQ(answer, c.first_read);
        auto later = co_await tunnel.read(buf);
        EXPECT_TRUE(!later && later.error().message() == "trusttunnel: response body not initialized");
      } else {
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
        EXPECT_NE(answer.find("tt.test"), std::string::npos) << "the origin echoes the Host it got";
      }
      tunnel.close();
    }());
  }
}

}  // namespace
}  // namespace vexa::h2

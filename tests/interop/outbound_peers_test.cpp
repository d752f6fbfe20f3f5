// The HTTP and SOCKS5 outbounds called directly against real proxies on
// loopback (tinyproxy, dante, microsocks) in front of an echo origin: what
// carries bytes, and the texts of every refusal the peers can produce.
// UDP goes through dante to a socat echo. Skipped when a program is not
// installed.
#include <gtest/gtest.h>

#include <cstring>

#include "interop/proxy_peers.hpp"
#include "outbound/http/http.hpp"
#include "outbound/socks5/socks5.hpp"
#include "rt/dialer.hpp"
#include "stream/stream_io.hpp"
#include "support/emulation.hpp"
#include "support/loopback_server.hpp"
#include "support/nginx_peer.hpp"

namespace vexa::outbound {
namespace {

using namespace std::chrono_literals;
using testing::PeerLogin;
using testing::ProxyPeer;
using testing::Server;
using http::HttpOutbound;
using http::HttpSettings;
using socks5::Socks5Outbound;

// Answers byte by byte, so a short message comes back without waiting for a block to fill. An
// empty read means the peer is done and ends the handler.
void echo(int fd) {
  for (;;) {
    const std::string b = testing::read_n(fd, 1);
    if (b.empty()) return;
    testing::write_all(fd, b);
  }
}

// A view, not a copy: the string has to outlive its use. round_trip() keeps its text in a local of
// the coroutine for that reason, as the write may suspend.
base::ConstByteSpan span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// "echo <text>" when the tunnel carried the bytes both ways, else the error.
std::string round_trip(testing::TestRuntime& t, OutboundAdapter& outbound, std::uint16_t origin_port) {
  // Success and failure both come back as one string, so each row of a case table needs a single
  // expected text.
  Metadata md;
  md.destination_ip = base::IpAddr::v4(127, 0, 0, 1);
  md.destination_port = origin_port;
  // The closure is a temporary, but it lives until the end of the full expression. By then run()
  // has returned the string, so the captured references stay valid throughout.
  return t.run([&]() -> io::Task<std::string> {
    auto conn = co_await outbound.dial_context(md);
    if (!conn) co_return conn.error()->message();
    const std::string ping = "ping";
    auto w = co_await stream::write_all(**conn, span_of(ping));
    if (!w) co_return w.error().message();
    std::string got(4, '\0');
    // Waits for all four bytes, the length of "ping". An echo that stops early gives the read
    // error's text instead.
    auto r = co_await stream::read_full(**conn, base::ByteSpan(reinterpret_cast<std::uint8_t*>(got.data()), 4));
    if (!r) co_return r.error().message();
    co_return "echo " + got;
  }());
}

// The part that the outbounds have in common: a dialer of its own for each, and the proxy's
// loopback address as the server. That address is the one a connect error names.
AdapterBase base_at(AdapterType kind, testing::TestRuntime& t, std::uint16_t port) {
  return AdapterBase{.kind = kind,
                     .dialer = std::make_shared<rt::RuntimeDialer>(t.runtime_ptr(), rt::RuntimeDialerOptions{}),
                     .runtime = t.runtime_ptr(),
                     .name = "p",
                     .addr = testing::loopback(port)};
}

// One tinyproxy that demands a login meets different client settings, then is stopped to see the
// error of a proxy that is gone.
TEST(OutboundPeers, TinyproxyWithBasicAuth) {
  auto peer = ProxyPeer::tinyproxy({"u", "p"});
  if (!peer) GTEST_SKIP() << "tinyproxy is not installed or did not start";
  Server origin(echo);
  testing::TestRuntime t;
  struct Case {
    HttpSettings settings;
    std::uint16_t origin_port;
    std::string want;
  };
  // Used for a target that fails behind a proxy whose login succeeded, which must read differently
  // from a refused login.
  const auto closed = testing::free_tcp_port();
  // A missing login and a wrong one give different texts: the first has its own message, the
  // second is reported by the status code, 401.
  const std::vector<Case> cases = {
      {{"u", "p", {}}, origin.port(), "echo ping"},
      {{"u", "p", {{"X-Test", "1"}}}, origin.port(), "echo ping"},
      {{}, origin.port(), "HTTP need auth"},
      {{"u", "wrong", {}}, origin.port(), "can not connect remote err code: 401"},
      // Nothing listens there: tinyproxy's own status text.
      {{"u", "p", {}}, closed, "500 Unable to connect"},
  };
  for (const auto& c : cases) {
    HttpOutbound http(base_at(AdapterType::Http, t, peer->port()), c.settings);
    EXPECT_EQ(round_trip(t, http, c.origin_port), c.want) << c.settings.password << " " << c.origin_port;
  }
  // Shows that the echoed bytes went through the proxy, with the origin named in the CONNECT line.
  EXPECT_NE(peer->output().find("CONNECT 127.0.0.1:" + std::to_string(origin.port()) + " HTTP/1.1"), std::string::npos)
      << peer->output();

  // Serves two checks: the refusal of UDP, which HTTP CONNECT cannot carry, and the dial after the
  // proxy has stopped.
  HttpOutbound http(base_at(AdapterType::Http, t, peer->port()), {"u", "p", {}});
  auto udp = t.run(http.listen_packet_context(Metadata{}));
  ASSERT_FALSE(udp.has_value());
  EXPECT_EQ(udp.error()->message(), "no support");
  // The proxy gone: the address and the system's text.
  peer->stop();
  // Each call dials anew, so an outbound made while the proxy was up now meets the refused
  // connect.
  const std::string down = round_trip(t, http, origin.port());
  EXPECT_TRUE(down.starts_with(testing::loopback(peer->port()) + " connect error: ")) << down;
  // Under an emulator the refused connect's error number comes back as the
  // host numbers it, which the target's C library has no text for.
  if (!testing::so_error_untranslated()) {
    // The first letter is left out, so either spelling, "Connection" or "connection", matches.
    EXPECT_NE(down.find("onnection refused"), std::string::npos) << down;
  }
}

// The rows pair what the server demands with what the client offers: no login at all, a matching
// one, a missing one and a wrong password.
TEST(OutboundPeers, MicrosocksWithAndWithoutLogin) {
  Server origin(echo);
  testing::TestRuntime t;
  struct Case {
    PeerLogin login;
    stream::socks5::Credentials credentials;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, {}, "echo ping"},
      {{"u", "p"}, {"u", "p"}, "echo ping"},
      {{"u", "p"}, {}, "SOCKS need auth"},
      {{"u", "p"}, {"u", "wrong"}, "rejected username/password"},
  };
  for (const auto& c : cases) {
    // The login is fixed when microsocks starts, so each case needs a process of its own.
    auto peer = ProxyPeer::microsocks(c.login);
    if (!peer) GTEST_SKIP() << "microsocks is not installed or did not start";
    Socks5Outbound socks(base_at(AdapterType::Socks5, t, peer->port()), c.credentials);
    EXPECT_EQ(round_trip(t, socks, origin.port()), c.want) << c.credentials.password;
    // Tried without a login, so that the refusal can come from the target alone. Reply code 5 is
    // SOCKS5's "connection refused".
    if (c.login.user.empty()) {
      // A closed port: the refusal code, not a dead stream.
      EXPECT_EQ(round_trip(t, socks, testing::free_tcp_port()), "socks5: server reply 5: connection refused");
    }
  }
}

// Uses two dantes: one open to all, and one that checks logins against a system account made for
// this test.
TEST(OutboundPeers, DanteWithoutAuthAndWithASystemAccount) {
  Server origin(echo);
  testing::TestRuntime t;
  auto open = ProxyPeer::dante();
  if (!open) GTEST_SKIP() << "danted is not installed or did not start";
  Socks5Outbound plain(base_at(AdapterType::Socks5, t, open->port()), {});
  EXPECT_EQ(round_trip(t, plain, origin.port()), "echo ping");
  EXPECT_EQ(round_trip(t, plain, testing::free_tcp_port()), "socks5: server reply 5: connection refused");

  auto account = testing::SystemAccount::create("s3cret-pw");
  // Skips after the open proxy has been checked, so that half still runs without root.
  if (!account) GTEST_SKIP() << "no throwaway system account (needs root and useradd)";
  auto locked = ProxyPeer::dante({account->name(), "s3cret-pw"});
  // An assertion, not a skip: danted has already started once here, so a failure now is not a
  // missing program.
  ASSERT_NE(locked, nullptr);
  const std::vector<std::pair<stream::socks5::Credentials, std::string>> cases = {
      {{account->name(), "s3cret-pw"}, "echo ping"},
      {{account->name(), "wrong"}, "rejected username/password"},
      {{}, "SOCKS need auth"},
  };
  for (const auto& [credentials, want] : cases) {
    Socks5Outbound socks(base_at(AdapterType::Socks5, t, locked->port()), credentials);
    EXPECT_EQ(round_trip(t, socks, origin.port()), want) << credentials.password << "\n" << locked->output();
  }
}

TEST(OutboundPeers, UdpThroughDanteToAnEcho) {
  auto dante = ProxyPeer::dante();
  if (!dante) GTEST_SKIP() << "danted is not installed or did not start";
  auto echo = testing::UdpEcho::start();
  if (!echo) GTEST_SKIP() << "socat is not installed or did not answer";
  testing::TestRuntime t;
  Socks5Outbound socks(base_at(AdapterType::Socks5, t, dante->port()), {});
  // The empty Metadata names no target; write_packet() is given one with the packet.
  auto conn = t.run(socks.listen_packet_context(Metadata{}));
  ASSERT_TRUE(conn.has_value()) << conn.error()->message();
  const auto to = SocksAddr::from_ip(base::IpAddr::v4(127, 0, 0, 1), echo->port);
  auto payload = io::Buffer::with_size(5);
  std::memcpy(payload.free_bytes().data(), "hello", 5);
  // The bytes were copied into the buffer's free room; this counts them as content. Without it the
  // packet would go out without its payload.
  payload.extend(5);
  auto sent = t.run((*conn)->write_packet(std::move(payload), to));
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  // The limit turns a lost datagram into a failed test rather than a hang.
  auto back = t.run((*conn)->wait_read_packet(), 10s);
  ASSERT_TRUE(back.has_value()) << back.error().message() << "\n" << dante->output();
  // The result is a pair: the payload, and the address it came from, which is checked next.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(back->first.data().data()), back->first.len()), "hello");
  EXPECT_EQ(back->second.to_string(), testing::loopback(echo->port)) << "the echo is the source";

  // Dante going away ends the control connection, and the keeper closes the
  // UDP side: a read fails instead of waiting forever.
  dante->stop();
  auto after = t.run((*conn)->wait_read_packet(), 20s);
  EXPECT_FALSE(after.has_value());
}

}  // namespace
}  // namespace vexa::outbound

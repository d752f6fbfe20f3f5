// The ShadowsocksR outbound against the in-test ShadowsocksR server, two
// halves written apart: every obfs plugin with every protocol, every
// cipher under the heaviest stack, TCP byte for byte through an echo on
// loopback, datagrams through a UDP echo, what the server saw of the
// headers, and the client's text for each way the server answers wrongly.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "io/with_timeout.hpp"
#include "outbound/options/build_context_fixture.hpp"
#include "outbound/proxy_peer_support.hpp"
#include "outbound/ssr/construct.hpp"
#include "outbound/ssr/ssr.hpp"
#include "support/bytes.hpp"
#include "support/emulation.hpp"
#include "support/loopback_server.hpp"
#include "support/ssr_server.hpp"
#include "support/test_runtime.hpp"
#include "support/udp_echo.hpp"

namespace vexa::outbound::ssr::server_e2e_test {
namespace {

using vexa::testing::patterned;
using vexa::testing::SsrFault;
using vexa::testing::SsrServer;
using vexa::testing::SsrServerOptions;
using vexa::testing::TestRuntime;

// A row starts an in-test ShadowsocksR server and an echo target, builds the outbound from the
// same options the server got, and pushes patterned data through all three. One options record
// feeds both ends, so cipher, password and plugins agree unless a fault is asked for. The helpers
// report results as text, "ok" or a reason, because they run inside coroutines. Afterwards the
// server's own record of sessions, datagrams and problems is checked, so a transfer that merely
// happens to work is not enough.
constexpr const char* kPassword = "pw s3cret";
// User id 1234 and the user's key; the checks on what the server saw expect that id back.
constexpr const char* kProtocolParam = "1234:x";

// The prefixes cover both auth_aes128 and both auth_chain protocols. For origin and auth_sha1_v4
// the parameter stays empty and the user id checks are skipped.
bool takes_user(const std::string& protocol) {
  return protocol.starts_with("auth_aes128") || protocol.starts_with("auth_chain");
}

SsrServerOptions server_options(const std::string& cipher, const std::string& obfs, const std::string& protocol,
                                SsrFault fault = SsrFault::None) {
  return SsrServerOptions{.cipher = cipher,
                          .password = kPassword,
                          .obfs = obfs,
                          .protocol = protocol,
                          .protocol_param = takes_user(protocol) ? kProtocolParam : "",
                          .fault = fault};
}

// The outbound as a user's entry makes it.
ShadowsocksROutbound client_for(TestRuntime& t, const SsrServerOptions& o, std::uint16_t port) {
  const options::block_test::Context ctx("ssr");
  ShadowSocksROption option{.name = "r",
                            .server = "127.0.0.1",
                            .port = port,
                            .password = o.password,
                            .cipher = o.cipher,
                            .obfs = o.obfs,
                            .protocol = o.protocol,
                            .protocol_param = o.protocol_param,
                            .udp = true};
  auto s = prepare_ssr(std::move(option), ctx.ctx, AdapterType::ShadowsocksR);
  // The function has to return an outbound, so an entry that is refused can only leave by
  // throwing; gtest then reports the test as failed.
  if (!s) throw std::runtime_error(s.error().message());
  s->base = test::base_to(AdapterType::ShadowsocksR, t.runtime_ptr(), port);
  // The base was just replaced by one that knows only the type, the runtime and the port, so the
  // entry's udp setting has to be put in again.
  s->base.udp = true;
  return ShadowsocksROutbound(std::move(*s));
}

Metadata to_loopback(std::uint16_t port) {
  Metadata md;
  md.destination_ip = base::IpAddr::v4(127, 0, 0, 1);
  md.destination_port = port;
  return md;
}

// Sends every byte it reads back.
struct TcpEcho {
  vexa::testing::Server server{[](int fd) {
    char buf[16384];
    for (;;) {
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      // The loop ends on 0, when the peer has closed, and on an error alike.
      if (n <= 0) break;
      vexa::testing::write_all(fd, std::string(buf, static_cast<std::size_t>(n)));
    }
  }};
};

// 24 KiB under an emulator and 320 KiB otherwise, enough in both cases to run through the whole
// cycle of piece sizes in echo_through at least once.
std::size_t transfer_size() { return vexa::testing::cpu_emulated() ? (24u << 10) : (320u << 10); }

// "ok" when `body` went out and came back byte for byte in pieces of
// varied size, else what failed.
std::string echo_through(TestRuntime& t, ShadowsocksROutbound& outbound, std::uint16_t target,
                         const std::string& body) {
  return t.run(
      [&]() -> io::Task<std::string> {
        auto conn = co_await outbound.dial_context(to_loopback(target));
        if (!conn) co_return "dial: " + conn.error()->message();
        std::size_t at = 0;
        std::size_t piece = 1;
        // Works in lockstep: a piece is read back in full before the next one is written, so a
        // fault shows at the offset where it happened and neither side piles up unread data.
        while (at < body.size()) {
          const std::size_t n = std::min(piece, body.size() - at);
          const std::string part = body.substr(at, n);
          if (auto w = co_await stream::write_all(**conn, base::text_bytes(part)); !w)
            co_return "write: " + w.error().message();
          const std::string back = co_await test::read_text(**conn, n);
          // When the read itself fails, its text is looked for in this result. The cut at 80
          // characters must stay above the longest text the fault cases expect, which has 70.
          if (back != part) co_return "at " + std::to_string(at) + ": " + back.substr(0, 80);
          at += n;
          // The sizes run 1, 10, 37, 118, 361, 1090, 3277, 9838; the next would be 29521, over
          // 20000, so the cycle starts again at 1. One cycle carries 14732 bytes, with pieces both
          // far smaller and larger than a typical frame.
          piece = piece * 3 + 7 > 20000 ? 1 : piece * 3 + 7;
        }
        co_return "ok";
      }(),
      std::chrono::seconds(vexa::testing::cpu_emulated() ? 300 : 60));
}

// The echoed answer of one datagram, or what failed; "timeout" when none
// came back within the limit.
std::string datagram_through(TestRuntime& t, ShadowsocksROutbound& outbound, std::uint16_t echo,
                             const std::string& payload) {
  return t.run(
      [&]() -> io::Task<std::string> {
        Metadata any;
        auto session = co_await outbound.listen_packet_context(any);
        if (!session) co_return "listen: " + session.error()->message();
        const auto to = base::SocksAddr::from_ip(base::IpAddr::v4(127, 0, 0, 1), echo);
        // The limit covers the write and the read together. A dropped datagram leaves the read
        // waiting, and this inner limit, well below the one on the whole run, is what turns that
        // into "timeout" instead of a stuck test.
        auto back = co_await io::with_timeout(
            [&]() -> io::Task<std::string> {
              auto packet = io::Buffer::with_size(payload.size());
              std::memcpy(packet.free_bytes().data(), payload.data(), payload.size());
              packet.extend(payload.size());
              if (!co_await (*session)->write_packet(std::move(packet), to)) co_return "write failed";
              auto got = co_await (*session)->wait_read_packet();
              if (!got) co_return "read: " + got.error().message();
              // The source address has to survive the trip too: the answer must be labelled with
              // the echo peer's address, not the proxy server's.
              if (got->second.to_string() != "127.0.0.1:" + std::to_string(echo))
                co_return "from " + got->second.to_string();
              const auto data = got->first.data();
              co_return std::string(data.begin(), data.end());
            }(),
            std::chrono::seconds(vexa::testing::cpu_emulated() ? 20 : 5));
        (void)(*session)->close();
        // An empty result means the limit ran out; the session has been closed by now on either
        // path.
        if (!back) co_return "timeout";
        co_return *back;
      }(),
      std::chrono::seconds(vexa::testing::cpu_emulated() ? 300 : 60));
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& s : texts) out += s + "\n";
  return out;
}

// What the server saw of the client's headers, as the entry configured it.
void expect_headers(const SsrServerOptions& o, const vexa::testing::SsrTcpSession& seen, std::uint16_t server_port,
                    std::uint16_t target) {
  EXPECT_EQ(seen.host, "127.0.0.1");
  // The target's port, taken from the address inside the stream, as opposed to server_port, on
  // which the proxy itself listens.
  EXPECT_EQ(seen.port, target);
  if (takes_user(o.protocol)) {
    EXPECT_EQ(seen.user_id, 1234u);
  }
  if (o.obfs.starts_with("tls1.2")) {
    EXPECT_EQ(seen.tls_server_name, "");  // an IPv4 server names no host
    // The random source is not pinned in these runs, so a drawn length can only be held to its
    // bounds: a multiple of 16 from 128 to 384.
    EXPECT_GE(seen.tls_ticket_len, 128u);
    EXPECT_LE(seen.tls_ticket_len, 384u);
    EXPECT_EQ(seen.tls_ticket_len % 16, 0u);
    EXPECT_GT(seen.tls_records, 0u);
    EXPECT_LE(seen.tls_max_record, 4195u);
  }
  if (o.obfs.starts_with("http")) {
    EXPECT_TRUE(seen.http_request.starts_with(o.obfs == "http_post" ? "POST /" : "GET /")) << seen.http_request;
    // The entry sets no obfs-param, so the Host header names the proxy server and its port, not
    // the target.
    EXPECT_NE(seen.http_request.find("Host: 127.0.0.1:" + std::to_string(server_port) + "\r\n"), std::string::npos)
        << seen.http_request;
    EXPECT_GT(seen.http_path_bytes, 0u);
  }
  if (o.obfs == "random_head") {
    EXPECT_GE(seen.random_head_len, 8u);
    EXPECT_LE(seen.random_head_len, 103u);
  }
}

void run_row(const SsrServerOptions& o, std::uint32_t seed, bool udp) {
  SCOPED_TRACE(o.cipher + " " + o.obfs + " " + o.protocol);
  // Locals are destroyed in reverse order, so the outbound goes first, then the echo target and
  // the server, and the runtime they were driven from last. Keep the declarations in this order.
  TestRuntime t;
  SsrServer server(o);
  TcpEcho target;
  auto outbound = client_for(t, o, server.port());
  const std::string body = patterned(transfer_size(), seed);
  EXPECT_EQ(echo_through(t, outbound, target.server.port(), body), "ok");
  // Read after the transfer, when the server has parsed the headers.
  const auto sessions = server.sessions();
  EXPECT_FALSE(sessions.empty());
  // The EXPECT above does not stop the function, and front on an empty list is undefined, hence
  // the guard.
  if (!sessions.empty()) {
    expect_headers(o, sessions.front(), server.port(), target.server.port());
  }
  if (udp) {
    vexa::testing::UdpEchoPeer echo;
    // A different seed from the TCP body, so bytes that strayed from one path to the other would
    // not match.
    const std::string payload = patterned(700, seed + 1);
    const std::string back = datagram_through(t, outbound, echo.port(), payload);
    // Compared as a bool so that a mismatch prints the first 80 characters and the server's
    // complaints rather than two 700-byte strings.
    EXPECT_TRUE(back == payload) << back.substr(0, 80) << "\n" << joined(server.problems());
    const auto datagrams = server.datagrams();
    EXPECT_FALSE(datagrams.empty());
    if (!datagrams.empty() && takes_user(o.protocol)) {
      EXPECT_EQ(datagrams.front().user_id, 1234u);
    }
  }
  // Checked last so that it covers both the stream and the datagrams.
  EXPECT_TRUE(server.problems().empty()) << joined(server.problems());
}

// Both arrays use the exact names an entry is written with; a name added to either one widens the
// whole grid.
const char* const kObfs[] = {"plain",       "http_simple",        "http_post",
                             "random_head", "tls1.2_ticket_auth", "tls1.2_ticket_fastauth"};
const char* const kProtocols[] = {"origin",           "auth_sha1_v4", "auth_aes128_md5",
                                  "auth_aes128_sha1", "auth_chain_a", "auth_chain_b"};

// One obfs plugin per case, so each stays short under an emulator.
class SsrObfsAgainstServer : public ::testing::TestWithParam<const char*> {};

TEST_P(SsrObfsAgainstServer, WithEveryProtocolOnAes128Ctr) {
  const std::string obfs = GetParam();
  // Six protocols fit into a step of 16, so names of different length get separate seeds: plain
  // takes 80 to 85, http_post 144 to 149. Names of equal length share theirs, which does no harm
  // because each row has its own server.
  std::uint32_t seed = static_cast<std::uint32_t>(obfs.size()) * 16;
  for (const char* protocol : kProtocols)
    run_row(server_options("aes-128-ctr", obfs, protocol), seed++, obfs == "plain");
}

// A TEST_P has no cases until it is instantiated; this makes one for each name in kObfs.
INSTANTIATE_TEST_SUITE_P(EveryObfs, SsrObfsAgainstServer, ::testing::ValuesIn(kObfs));

// Only the cipher varies here, so a failing row points at its key, its IV length or its stream
// state. Every row sends datagrams as well.
TEST(SsrAgainstServer, EveryCipherWithAuthChainAOverTls) {
  std::uint32_t seed = 100;
  for (const char* cipher : {"none", "aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "aes-128-cfb", "aes-192-cfb",
                             "aes-256-cfb", "rc4-md5", "chacha20-ietf", "chacha20", "xchacha20"})
    run_row(server_options(cipher, "tls1.2_ticket_auth", "auth_chain_a"), seed++, true);
}

// Each wrong answer ends the connection with the layer's own text, in
// bounded time; a split http answer head is no fault.
TEST(SsrAgainstServer, WrongAnswersGetTheClientsText) {
  // One row pairs the plugins with a single fault on the server's side and the text the transfer
  // must then end in.
  struct Case {
    const char* obfs;
    const char* protocol;
    SsrFault fault;
    const char* text;  // empty: the transfer passes
  };
  const Case cases[] = {
      {"http_simple", "origin", SsrFault::HttpHeadSplit, ""},
      {"http_post", "auth_chain_a", SsrFault::HttpHeadSplit, ""},
      {"tls1.2_ticket_auth", "origin", SsrFault::TlsShortHello,
       "ssr tls1.2_ticket_auth conn: tls1.2_ticket_auth too short data"},
      {"tls1.2_ticket_auth", "origin", SsrFault::TlsHelloTag,
       "ssr tls1.2_ticket_auth conn: tls1.2_ticket_auth hmac verify failed"},
      {"tls1.2_ticket_auth", "origin", SsrFault::TlsRecordHead,
       "ssr tls1.2_ticket_auth conn: tls1.2_ticket_auth incorrect magic number"},
      {"plain", "auth_sha1_v4", SsrFault::FrameCheck, "auth_sha1_v4 decode data wrong adler32"},
      {"plain", "auth_aes128_md5", SsrFault::FrameCheck, "auth_aes128 decode data wrong checksum"},
      {"plain", "auth_aes128_sha1", SsrFault::FrameCheck, "auth_aes128 decode data wrong checksum"},
      {"plain", "auth_chain_a", SsrFault::FrameCheck, "auth_chain decode data wrong checksum"},
      {"tls1.2_ticket_auth", "auth_chain_b", SsrFault::FrameCheck, "auth_chain decode data wrong checksum"},
  };
  for (const auto& c : cases) {
    const auto o = server_options("aes-128-ctr", c.obfs, c.protocol, c.fault);
    SCOPED_TRACE(std::string(c.obfs) + " " + c.protocol);
    TestRuntime t;
    SsrServer server(o);
    TcpEcho target;
    auto outbound = client_for(t, o, server.port());
    // 4096 bytes go out as the pieces 1, 10, 37, 118, 361 and 1090, then the remaining 2479, so a
    // fault that lets some answers through still has later ones to hit.
    const std::string got = echo_through(t, outbound, target.server.port(), patterned(4096, 7));
    // A first character of 0 is the empty string. The others are searched for, not compared whole,
    // because echo_through puts the stage or the offset in front of the error.
    if (*c.text == 0) EXPECT_EQ(got, "ok");
    else EXPECT_NE(got.find(c.text), std::string::npos) << got;
  }
}

// A datagram failing its check is dropped, and nothing reaches the user.
TEST(SsrAgainstServer, ForgedAnswerDatagramsAreDropped) {
  // The four protocols that takes_user picks out. Each one waits out the full limit, so this test
  // needs at least 20 seconds, or 80 under an emulator.
  for (const char* protocol : {"auth_aes128_md5", "auth_aes128_sha1", "auth_chain_a", "auth_chain_b"}) {
    SCOPED_TRACE(protocol);
    const auto o = server_options("aes-128-ctr", "plain", protocol, SsrFault::DatagramCheck);
    TestRuntime t;
    SsrServer server(o);
    vexa::testing::UdpEchoPeer echo;
    auto outbound = client_for(t, o, server.port());
    // The result has to be the timeout and not a read error: a bad datagram must leave the session
    // waiting for the next one.
    EXPECT_EQ(datagram_through(t, outbound, echo.port(), "ping"), "timeout");
    // Shows that the request did arrive, so the silence comes from the dropped answer and not from
    // a datagram lost on the way out.
    EXPECT_FALSE(server.datagrams().empty());
  }
}

}  // namespace
}  // namespace vexa::outbound::ssr::server_e2e_test

// The ss and ss2022 entries' UDP: native datagrams and UDP-over-TCP
// through the in-test Shadowsocks server to a UDP echo, what the server saw
// of each datagram (packet ids, sessions, padding, markers), replies the
// server spoils on purpose (dropped, the session goes on), datagrams from a
// scripted server socket, and classic UDP through shadowsocks-libev.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "base/base64.hpp"
#include "outbound/proxy_peer_support.hpp"
#include "outbound/ss/ss.hpp"
#include "proto/shadowsocks/udp_packet.hpp"
#include "support/eventually.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/shadowsocks_server.hpp"
#include "support/udp_echo.hpp"

namespace vexa::outbound::ss::udp_test {
namespace {

namespace sscodec = proto::shadowsocks;
using vexa::testing::ShadowsocksServer;
using vexa::testing::SsUdpFault;
using vexa::testing::TestRuntime;
using vexa::testing::UdpEchoPeer;

constexpr std::string_view kPsk16 = "AAECAwQFBgcICQoLDA0ODw==";
constexpr std::string_view kPsk32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Any method but the AES-128 one gets the long key, classic methods included, so callers must pass
// a password of their own for those.
std::string_view psk_for(std::string_view method) { return method == "2022-blake3-aes-128-gcm" ? kPsk16 : kPsk32; }

// Real randomness and the real clock, unlike a seeded source: these tests compare what the server
// decoded, not raw bytes, and 2022 datagrams carry a time that the receiver checks.
SsCodecSource udp_source(std::string_view method, std::string_view password) {
  auto keys = sscodec::method_keys(method, password);
  EXPECT_TRUE(keys.has_value());
  return SsCodecSource{*keys, std::make_shared<rt::SystemRand>(), std::make_shared<base::SystemWallClock>()};
}

base::SocksAddr echo_at(std::uint16_t port) { return base::SocksAddr::from_ip(base::IpAddr::v4(127, 0, 0, 1), port); }

io::Buffer buffer_of(std::string_view text) {
  auto buf = io::Buffer::with_size(text.size());
  std::memcpy(buf.free_bytes().data(), text.data(), text.size());
  // Copying into the free part does not count as content; without this step the buffer would go
  // out empty.
  buf.extend(text.size());
  return buf;
}

// Sends `text` to `dest` and reads one reply within `limit`: "<source>
// <payload>", or the read's error.
std::string exchange(TestRuntime& t, OutboundPacketConn& conn, std::string_view text, const base::SocksAddr& dest,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
  return t.run([&]() -> io::Task<std::string> {
    // An empty text sends nothing, which lets a test wait for a reply that is already under way or
    // show that none comes.
    if (!text.empty()) {
      auto sent = co_await conn.write_packet(buffer_of(text), dest);
      if (!sent) co_return "write: " + sent.error().message();
    }
    (void)conn.set_read_deadline(limit);
    // The deadline is set anew in each call just before this wait, so one that ran out in an
    // earlier exchange does not cut this one short.
    auto got = co_await conn.wait_read_packet();
    if (!got) co_return "read: " + got.error().message();
    const auto data = got->first.data();
    co_return got->second.to_string() + " " + std::string(data.begin(), data.end());
  }());
}

OutboundPacketConnPtr open_session(TestRuntime& t, ShadowsocksOutbound& outbound) {
  auto conn = t.run(outbound.listen_packet_context(Metadata{}));
  EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error()->message());
  // A failed open gives null, so callers assert on the pointer before they use it.
  return conn ? std::move(*conn) : nullptr;
}

TEST(SsUdp, Ss2022DatagramsCarryIdsFromZeroOneSessionAndDnsPadding) {
  UdpEchoPeer echo;
  for (const std::string_view method :
       {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305"}) {
    SCOPED_TRACE(method);
    ShadowsocksServer server({.method = std::string(method), .password = std::string(psk_for(method))});
    TestRuntime t(1);
    // The last argument, false, chooses native datagrams over UDP-over-TCP.
    ShadowsocksOutbound outbound(test::base_to(AdapterType::Shadowsocks, t.runtime_ptr(), server.port()),
                                 udp_source(method, psk_for(method)), false);
    auto conn = open_session(t, outbound);
    ASSERT_TRUE(conn);
    const std::string from = "127.0.0.1:" + std::to_string(echo.port());
    EXPECT_EQ(exchange(t, *conn, "one", echo_at(echo.port())), from + " one");
    EXPECT_EQ(exchange(t, *conn, "two", echo_at(echo.port())), from + " two");
    EXPECT_EQ(exchange(t, *conn, "three", echo_at(echo.port())), from + " three");
    // DNS queries shorter than 900 bytes are padded; no one answers on 53.
    t.run(conn->write_packet(buffer_of(std::string(100, 'q')), echo_at(53)));
    t.run(conn->write_packet(buffer_of(std::string(900, 'q')), echo_at(53)));
    // The two DNS datagrams get no answer to wait for, so the test polls the server's record until
    // all five have arrived.
    ASSERT_TRUE(vexa::testing::eventually([&] { return server.udp_requests().size() == 5; }));
    const auto seen = server.udp_requests();
    for (std::size_t i = 0; i < seen.size(); ++i) {
      // The count starts at 0 and goes up by one per datagram, whatever its destination.
      EXPECT_EQ(seen[i].packet_id, i);
      EXPECT_EQ(seen[i].client_session, seen[0].client_session);
    }
    EXPECT_EQ(seen[0].padding, 0u);
    EXPECT_GE(seen[3].padding, 1u);
    // The padding of a short query is bounded by what it lacks to 900 bytes: 900 - 100 = 800 here.
    // The query of exactly 900 bytes gets none, and neither does "one", which does not go to port
    // 53.
    EXPECT_LE(seen[3].padding, 800u);
    EXPECT_EQ(seen[3].payload, 100u);
    EXPECT_EQ(seen[4].padding, 0u);
    // The message is evaluated only when the check fails, so index 0 is not touched while the list
    // is empty.
    EXPECT_TRUE(server.problems().empty()) << server.problems()[0];
  }
}

// Each spoiled reply is dropped: the read waits on, and the session keeps
// carrying what follows.
TEST(SsUdp, Ss2022RepliesThatFailACheckAreDropped) {
  UdpEchoPeer echo;
  const std::string_view method = "2022-blake3-aes-256-gcm";
  const std::string from = "127.0.0.1:" + std::to_string(echo.port());
  // Taken from the error itself so that the rows compare equal to what exchange returns when its
  // deadline passes.
  const std::string timeout = "read: " + base::BaseError::timeout().message();
  struct Row {
    SsUdpFault fault;
    std::vector<std::string> replies;  // what each of three exchanges reads
  };
  // Ten of the fifteen exchanges are meant to time out, so at 400 ms each these rows spend about
  // four seconds waiting.
  for (const Row& row : {
           Row{SsUdpFault::RepeatReplies, {from + " a", from + " b", from + " c"}},
           Row{SsUdpFault::ReplyTimestampOff, {timeout, timeout, timeout}},
           Row{SsUdpFault::OtherClientSession, {timeout, timeout, timeout}},
           Row{SsUdpFault::TruncatedReplies, {timeout, timeout, timeout}},
           // Two server sessions are taken at once, a third not within the minute.
           Row{SsUdpFault::NewServerSessions, {from + " a", from + " b", timeout}},
       }) {
    SCOPED_TRACE(static_cast<int>(row.fault));
    ShadowsocksServer server({.method = std::string(method), .password = std::string(kPsk32), .udp_fault = row.fault});
    TestRuntime t(1);
    ShadowsocksOutbound outbound(test::base_to(AdapterType::Shadowsocks, t.runtime_ptr(), server.port()),
                                 udp_source(method, kPsk32), false);
    auto conn = open_session(t, outbound);
    ASSERT_TRUE(conn);
    const char* texts[] = {"a", "b", "c"};
    for (std::size_t i = 0; i < 3; ++i) {
      // A repeated reply is left waiting after each exchange: the next read meets it first and drops it.
      EXPECT_EQ(exchange(t, *conn, texts[i], echo_at(echo.port()), std::chrono::milliseconds(400)), row.replies[i]);
    }
  }
}

// A scripted server: garbage, a stranger's datagram, a cut datagram, then
// a good reply; only the good one is read.
TEST(SsUdp, ClassicDatagramsNotFromTheServerOrNotOpeningAreDropped) {
  std::uint16_t server_port = 0, stranger_port = 0;
  const int server = vexa::testing::bound_loopback_udp(&server_port);
  // A second socket on a port of its own, so that the same bytes can reach the client from an
  // address it did not dial.
  const int stranger = vexa::testing::bound_loopback_udp(&stranger_port);
  TestRuntime t(1);
  auto source = udp_source("aes-128-gcm", "pw");
  // Copied before `source` is moved into the outbound; the test needs the keys later to open the
  // request and seal the replies.
  const auto keys = source.keys;
  ShadowsocksOutbound outbound(test::base_to(AdapterType::Shadowsocks, t.runtime_ptr(), server_port), std::move(source),
                               false);
  auto conn = open_session(t, outbound);
  ASSERT_TRUE(conn);
  // This datagram opens the path: the scripted server learns the client's address from it, and the
  // replies below have to go there.
  t.run(conn->write_packet(buffer_of("hi"), echo_at(9)));
  char buf[2048];
  sockaddr_in client{};
  socklen_t client_len = sizeof client;
  const auto n = ::recvfrom(server, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&client), &client_len);
  ASSERT_GT(n, 0);
  base::Bytes request(buf, buf + n);
  auto plain = sscodec::open_udp_packet(*keys, request);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(std::string(plain->begin(), plain->end()), std::string("\x01\x7f\x00\x00\x01\x00\x09hi", 9));

  // 0x1f90 is port 8080. It differs from port 9, where the request went, so the source reported
  // below can only come from inside the datagram.
  const base::Bytes reply_addr = {1, 127, 0, 0, 1, 0x1f, 0x90};
  const auto good = *sscodec::seal_udp_packet(*keys, base::Bytes(16, 3), reply_addr, base::text_bytes("pong"));
  // At 31 bytes it is one short of a salt and a tag, so it cannot be opened even with no payload.
  const base::Bytes cut(good.begin(), good.begin() + 16 + 15);  // salt + 15 bytes
  base::Bytes bad_tag = good;
  bad_tag.back() ^= 1;
  auto send = [&](int fd, const base::Bytes& d) {
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&client), client_len);
  };
  send(server, cut);
  send(server, bad_tag);
  // The stranger sends exactly the bytes of the good reply, so nothing but the sender's address
  // can tell the two apart.
  send(stranger, good);
  send(server, good);
  EXPECT_EQ(exchange(t, *conn, "", echo_at(9)), "127.0.0.1:8080 pong");
  // This second read catches a stranger's datagram that was let through: the first read would have
  // returned it with the same text, and the server's own copy would turn up here instead of a
  // timeout.
  EXPECT_EQ(exchange(t, *conn, "", echo_at(9), std::chrono::milliseconds(200)),
            "read: " + base::BaseError::timeout().message());
  ::close(server);
  ::close(stranger);
}

// UDP-over-TCP through the server's stream, classic and 2022: the marker
// of the version, the session destination as the request, replies framed
// with their source.
TEST(SsUdp, UdpOverTcpVersionsThroughTheServer) {
  UdpEchoPeer echo;
  struct Row {
    std::string_view method;
    std::uint8_t version;
    // The version the server finds on the wire. A configured 0 goes out as 2, while 1 and 2 go out
    // as they are.
    int wire_version;
  };
  for (const Row& row : {Row{"aes-128-gcm", 0, 2}, Row{"aes-256-gcm", 1, 1}, Row{"chacha20-ietf-poly1305", 2, 2},
                         Row{"2022-blake3-aes-128-gcm", 1, 1}, Row{"2022-blake3-aes-256-gcm", 2, 2},
                         Row{"2022-blake3-chacha20-poly1305", 0, 2}}) {
    SCOPED_TRACE(std::string(row.method) + " v" + std::to_string(row.version));
    // 2022 methods need a base64 key of the right length, classic ones take any text.
    const std::string password = sscodec::is_2022_method(row.method) ? std::string(psk_for(row.method)) : "pw";
    ShadowsocksServer server({.method = std::string(row.method), .password = password});
    TestRuntime t(1);
    ShadowsocksOutbound outbound(test::base_to(AdapterType::Shadowsocks, t.runtime_ptr(), server.port()),
                                 udp_source(row.method, password), true, row.version);
    // With UDP-over-TCP the session is opened with a destination, here the echo peer, while the
    // native tests pass empty metadata.
    Metadata md;
    md.destination_ip = base::IpAddr::v4(127, 0, 0, 1);
    md.destination_port = echo.port();
    auto conn = t.run(outbound.listen_packet_context(md));
    ASSERT_TRUE(conn.has_value()) << conn.error()->message();
    const std::string from = "127.0.0.1:" + std::to_string(echo.port());
    EXPECT_EQ(exchange(t, **conn, "first", echo_at(echo.port())), from + " first");
    // Nothing is pending, so the read runs into its 1 ms deadline. The exchange after it shows
    // that a read given up this way leaves the framing of the stream intact. Only the start of the
    // error text is compared.
    EXPECT_EQ(exchange(t, **conn, "", echo_at(echo.port()), std::chrono::milliseconds(1)).substr(0, 5), "read:");
    EXPECT_EQ(exchange(t, **conn, "second", echo_at(echo.port())), from + " second");
    const auto packets = server.uot_packets();
    // Two, not three: the exchange with the empty text sent nothing.
    ASSERT_EQ(packets.size(), 2u);
    for (const auto& p : packets) {
      EXPECT_EQ(p.version, row.wire_version);
      // Each packet names its own destination, as the port below confirms, rather than relying on
      // a connected session.
      EXPECT_FALSE(p.connect);
      EXPECT_EQ(p.port, echo.port());
    }
    EXPECT_TRUE(server.problems().empty()) << server.problems()[0];
  }
}

TEST(SsUdp, ClassicThroughShadowsocksLibev) {
  const auto program = vexa::testing::find_program("ss-server");
  // Without the program on the machine the test counts as skipped, not as failed.
  if (!program) GTEST_SKIP() << "ss-server (shadowsocks-libev) is not installed";
  UdpEchoPeer echo;
  for (const char* method : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
    SCOPED_TRACE(method);
    const std::uint16_t port = vexa::testing::free_dual_loopback_port();
    // The -u switch makes ss-server relay UDP next to TCP; without it no datagram would be
    // answered.
    vexa::testing::ChildProcess peer(
        {*program, "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "pw", "-m", method, "-u"});
    TestRuntime t(1);
    ShadowsocksOutbound outbound(test::base_to(AdapterType::Shadowsocks, t.runtime_ptr(), port),
                                 udp_source(method, "pw"), false);
    auto conn = open_session(t, outbound);
    ASSERT_TRUE(conn);
    const std::string from = "127.0.0.1:" + std::to_string(echo.port());
    // The server may still be starting: the first datagrams can be lost.
    std::string got;
    // Stops at the first good answer and gives up after twenty tries of 200 ms, about four
    // seconds.
    for (int i = 0; i < 20 && got != from + " ping"; ++i)
      got = exchange(t, *conn, "ping", echo_at(echo.port()), std::chrono::milliseconds(200));
    EXPECT_EQ(got, from + " ping");
    // A larger datagram of 1200 bytes has to come back whole and unpadded through the same
    // session.
    EXPECT_EQ(exchange(t, *conn, std::string(1200, 'x'), echo_at(echo.port())), from + " " + std::string(1200, 'x'));
    peer.stop();
  }
}

}  // namespace
}  // namespace vexa::outbound::ss::udp_test

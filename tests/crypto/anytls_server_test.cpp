// The in-test AnyTLS server against sessions made here byte by byte: the
// prologue and settings it records, a stream relayed to an echo, each
// switch's answer, UDP-over-TCP to a datagram echo, and the record tap in
// front of its TLS.
#include "support/anytls_server.hpp"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/wire.hpp"
#include "crypto/digest.hpp"
#include "crypto/hash.hpp"
#include "support/bytes.hpp"
#include "support/eventually.hpp"
#include "support/http_exchange.hpp"
#include "support/loopback_server.hpp"
#include "support/tls_certs.hpp"
#include "support/udp_echo.hpp"

namespace vexa::testing {
namespace {

// Lays out the password's SHA-256, a two-byte padding length, then that many zero bytes: 30 bytes
// of padding make 32 + 2 + 30 = 64. The length is cut to 16 bits, so padding must stay below 65536
// to match it.
std::string prologue(std::string_view password, std::size_t padding) {
  std::string out(32, '\0');
  // The digest is written straight into the string, which therefore has to be 32 bytes long
  // beforehand.
  crypto::hash(crypto::Digest::Sha256, base::text_bytes(password),
               base::ByteSpan(reinterpret_cast<std::uint8_t*>(out.data()), 32));
  return out + port_bytes(static_cast<std::uint16_t>(padding)) + std::string(padding, '\0');
}

// A seven-byte header (command, four-byte id with the high half first, two-byte payload length),
// then the payload. Command 2 on id 1 with "hi" comes to nine bytes. A payload has to fit the
// 16-bit length.
std::string frame(int command, std::uint32_t id, const std::string& payload = "") {
  return byte_string({command}) + port_bytes(static_cast<std::uint16_t>(id >> 16)) +
         port_bytes(static_cast<std::uint16_t>(id)) + port_bytes(static_cast<std::uint16_t>(payload.size())) + payload;
}

// A default Frame doubles as the end of the connection: a command read off the wire is one byte, 0
// to 255, so it can't be mistaken for -1.
struct Frame {
  int command = -1;  // -1: the connection ended
  std::uint32_t id = 0;
  std::string payload;
  bool operator==(const Frame&) const = default;
};

// Reads exactly one frame, taking the id at offset 1 and the payload length at offset 5, so that
// back-to-back frames stay apart. Fewer than seven header bytes give the default Frame.
Frame next_frame(int fd) {
  const auto h = bytes_of(read_n(fd, 7));
  if (h.size() < 7) return {};
  Frame f{h[0], base::wire::load_be32(base::ConstByteSpan(h).subspan(1)), ""};
  f.payload = read_n(fd, base::wire::load_be16(base::ConstByteSpan(h).subspan(5)));
  return f;
}

const std::string kSettings = "v=2\nclient=test\npadding-md5=0";

// Type 1, the four address bytes and the port: seven bytes that open a stream's first Push.
std::string loopback_target(std::uint16_t port) { return byte_string({1, 127, 0, 0, 1}) + port_bytes(port); }

TEST(AnyTlsServer, RelaysAStreamAndRecordsTheSession) {
  auto echo = tcp_echo_server();
  AnyTlsServer server({.password = "pw"});
  const int fd = connect_loopback(server.port());
  // The first Push holds the target and data together. Only "hi" may come back, so the address
  // must not leak through to the echo.
  write_all(fd, prologue("pw", 30) + frame(4, 0, kSettings) + frame(1, 1) +
                    frame(2, 1, loopback_target(echo->port()) + "hi"));
  EXPECT_EQ(next_frame(fd), (Frame{2, 1, "hi"}));
  write_all(fd, frame(3, 1));
  ::close(fd);
  // The server records on its own time, so the test waits until all four frames sent (settings,
  // Syn, Push, Fin) are in.
  EXPECT_TRUE(eventually([&] { return server.sessions().size() == 1 && server.sessions()[0].frames.size() == 4; }));
  const auto s = server.sessions().at(0);
  EXPECT_TRUE(s.prologue_ok);
  EXPECT_EQ(s.prologue_padding, 30u);
  EXPECT_EQ(s.settings, kSettings);
  ASSERT_EQ(server.targets().size(), 1u);
  EXPECT_EQ(server.targets()[0].port, echo->port());
  EXPECT_TRUE(server.problems().empty());
}

TEST(AnyTlsServer, EndsAStreamWithFinWhenItsTargetEnds) {
  // The handler returns right after writing, which is what ends the target's side.
  Server target([](int fd) { write_all(fd, "bye"); });
  AnyTlsServer server({.password = "pw"});
  const int fd = connect_loopback(server.port());
  write_all(fd, prologue("pw", 0) + frame(1, 7) + frame(2, 7, loopback_target(target.port())));
  // Id 7 rather than 1 shows that replies carry the id the client chose.
  EXPECT_EQ(next_frame(fd), (Frame{2, 7, "bye"}));
  EXPECT_EQ(next_frame(fd), (Frame{3, 7, ""}));
  ::close(fd);
}

TEST(AnyTlsServer, SwitchesAnswerAsConfigured) {
  struct Case {
    std::string name;
    AnyTlsServerOptions options;
    std::vector<Frame> answers;  // after Settings and Syn 1
  };
  // Each row sets one switch besides the password. Answers about the whole session come under id
  // 0, those about the stream under id 1. The alert row's trailing empty Frame expects the
  // connection to end.
  const std::vector<Case> cases = {
      {"version", {.password = "pw", .server_version = 2}, {{10, 0, "v=2"}}},
      {"scheme", {.password = "pw", .padding_update = "stop=1"}, {{6, 0, "stop=1"}}},
      {"heart", {.password = "pw", .heart_request = true}, {{8, 0, ""}}},
      {"synack", {.password = "pw", .synack = true}, {{7, 1, ""}}},
      {"refusal", {.password = "pw", .refuse_text = "nope"}, {{7, 1, "nope"}}},
      {"alert", {.password = "pw", .alert = "bye"}, {{5, 0, "bye"}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnyTlsServer server(c.options);
    const int fd = connect_loopback(server.port());
    write_all(fd, prologue("pw", 0) + frame(4, 0, kSettings) + frame(1, 1));
    for (const auto& want : c.answers) EXPECT_EQ(next_frame(fd), want);
    ::close(fd);
  }
}

TEST(AnyTlsServer, RefusesAWrongPassword) {
  AnyTlsServer server({.password = "pw"});
  const int fd = connect_loopback(server.port());
  write_all(fd, prologue("other", 30) + frame(4, 0, kSettings));
  EXPECT_EQ(next_frame(fd), Frame{});
  ::close(fd);
  // Read without waiting, so the problem has to be on record by the time the client sees the
  // close.
  EXPECT_EQ(server.problems(), std::vector<std::string>{"prologue: wrong password"});
}

TEST(AnyTlsServer, ClosesTheCarrierAfterTheFirstReply) {
  auto echo = tcp_echo_server();
  AnyTlsServer server({.password = "pw", .close_after_first_reply = true});
  const int fd = connect_loopback(server.port());
  write_all(fd, prologue("pw", 0) + frame(1, 1) + frame(2, 1, loopback_target(echo->port()) + "x"));
  EXPECT_EQ(next_frame(fd), (Frame{2, 1, "x"}));
  // The end follows the reply directly, with no Fin frame between them.
  EXPECT_EQ(next_frame(fd), Frame{});
  ::close(fd);
}

TEST(AnyTlsServer, CarriesUdpOverTcpToAnEcho) {
  UdpEchoPeer echo;
  AnyTlsServer server({.password = "pw"});
  const int fd = connect_loopback(server.port());
  // Type 3 is a name with its length in front, and 23 is the length of this one; the port is 0.
  const std::string marker = byte_string({3, 23}) + "sp.v2.udp-over-tcp.arpa" + port_bytes(0);
  // Packets number their address types differently from stream targets: IPv4 is 0 here but 1 in
  // loopback_target, which the request before the first packet still uses.
  const std::string compact = byte_string({0, 127, 0, 0, 1}) + port_bytes(echo.port());
  // The request and the first packet in one Push, the second in a Push of
  // its own.
  write_all(
      fd, prologue("pw", 0) + frame(1, 1) +
              frame(2, 1, marker + byte_string({0}) + loopback_target(echo.port()) + compact + port_bytes(3) + "abc") +
              frame(2, 1, compact + port_bytes(0)));
  EXPECT_EQ(next_frame(fd), (Frame{2, 1, compact + port_bytes(3) + "abc"}));
  // An empty datagram has to survive as a frame of its own: seven address bytes and a zero length.
  EXPECT_EQ(next_frame(fd), (Frame{2, 1, compact + port_bytes(0)}));
  ::close(fd);
  const auto targets = server.targets();
  // The marker name counts as a target, followed by the address in the request.
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].host, "sp.v2.udp-over-tcp.arpa");
  EXPECT_EQ(targets[1].port, echo.port());
  const auto packets = server.udp_packets();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].payload, 3u);
  EXPECT_EQ(packets[1].payload, 0u);
}

TEST(AnyTlsServer, TapLogsTheRecordsOfATlsClient) {
  auto certs = TestCerts::make();
  if (!certs) GTEST_SKIP() << "openssl missing";
  auto echo = tcp_echo_server();
  AnyTlsServer server({.password = "pw", .cert = certs->cert(), .key = certs->key()});
  TlsRecordTap tap(server.port());
  const int fd = connect_loopback(tap.port());
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // TLS 1.3 and a fixed suite pin the overhead per record, which the length check at the end
  // relies on.
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256");
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  ASSERT_EQ(SSL_connect(ssl), 1);
  const std::string first = prologue("pw", 30);
  const std::string second = frame(1, 1) + frame(2, 1, loopback_target(echo->port()) + "tls");
  // One SSL_write per message: both are far below the record size limit, so each goes out as one
  // record.
  for (const auto& w : {first, second}) SSL_write(ssl, w.data(), static_cast<int>(w.size()));
  char buf[64];
  std::string got;
  // The reply is a seven-byte header and "tls", ten bytes, and one read may return only part of
  // it.
  while (got.size() < 10) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, frame(2, 1, "tls"));
  // SSL_set_fd leaves the descriptor with the caller, so it still has to be closed separately.
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  // Application-data records: plaintext, its content type and a 16-byte tag.
  std::vector<std::size_t> data_records;
  const auto conns = tap.connections();
  ASSERT_EQ(conns.size(), 1u);
  for (const auto& r : conns[0]) {
    // TLS 1.3 also sends encrypted handshake messages as type 23, so the list can hold more than
    // the two writes.
    if (r.type == 23) data_records.push_back(r.length);
  }
  ASSERT_GE(data_records.size(), 2u);
  // Just the last two are compared: 64 + 17 = 81, and 7 + 17 + 17 = 41 for the Syn and Push
  // together.
  EXPECT_EQ(std::vector<std::size_t>(data_records.end() - 2, data_records.end()),
            (std::vector<std::size_t>{first.size() + 17, second.size() + 17}));
  EXPECT_TRUE(server.problems().empty());
}

}  // namespace
}  // namespace vexa::testing

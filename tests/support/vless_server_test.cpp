// The in-test VLESS server against requests and Vision frames made by hand:
// plain TCP for the header, the response and the two UDP framings; TLS 1.3
// (OpenSSL as the client, which reads one record at a time) for Vision's
// frames, its End and its Direct switch both ways.
#include "support/vless_server.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <csignal>
#include <string>

#include "base/uuid.hpp"
#include "base/wire.hpp"
#include "support/eventually.hpp"
#include "support/http_exchange.hpp"
#include "support/loopback_server.hpp"
#include "support/tls_certs.hpp"
#include "support/tls_test_server.hpp"
#include "support/udp_echo.hpp"

namespace vexa::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The bytes count up from 0x10, so a shifted or swapped id shows at once in a problem text. The
// first test gives the server the same id as UUID text, which ties this array to the order
// parse_uuid produces.
constexpr std::array<std::uint8_t, 16> kId{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                           0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};

// Builds a string from byte values, zeros included; a plain literal turned into a string would
// stop at the first zero. Each int is narrowed to char, so only its low eight bits survive.
std::string str(std::initializer_list<int> bytes) {
  std::string out;
  for (const int b : bytes) out += static_cast<char>(b);
  return out;
}
std::string id_text() { return std::string(kId.begin(), kId.end()); }
// High byte first: 900 (0x0384) becomes 03 84. A value above 0xFFFF silently loses its upper bits,
// so lengths passed here must fit in 16 bits.
std::string be16(std::size_t v) { return str({static_cast<int>(v >> 8), static_cast<int>(v & 0xFF)}); }

// Version, id, addons, command, then port and a 127.0.0.1 or name address.
std::string request(int command, std::uint16_t port, const std::string& addons = {}, bool by_name = false) {
  // With empty addons the offsets are fixed, and several tests cut or patch by them: version at 0,
  // id at 1 to 16, addons length at 17, command at 18, port at 19 and 20, address type at 21, IPv4
  // at 22 to 25. The addons length is one byte, so at most 255 bytes of addons fit.
  std::string out = str({0}) + id_text() + static_cast<char>(addons.size()) + addons + static_cast<char>(command);
  out += be16(port);
  // Type 2 is followed by its own length byte, 9 for "localhost"; type 1 has none, as its address
  // is four bytes long.
  out += by_name ? str({2, 9}) + "localhost" : str({1, 127, 0, 0, 1});
  return out;
}

// 0x10 is the length of the flow name, 16 characters, so the addons take 18 bytes in all. The two
// must change together.
const std::string kVisionAddons = str({0x0A, 0x10}) + "xtls-rprx-vision";

// The header is 5 bytes, or 21 when led by the id, which belongs only on the first frame of a
// direction. The lengths count neither the header nor the id: frame(0, "hi", 0, true) is 23 bytes
// long with a content length of 2.
std::string frame(int command, const std::string& content, std::size_t padding, bool with_id) {
  return (with_id ? id_text() : std::string()) + static_cast<char>(command) + be16(content.size()) + be16(padding) +
         content + std::string(padding, '\0');
}

int dial(std::uint16_t port) { return connect_loopback(port, 20); }

Server echo_server() { return Server(echo_bytes); }

TEST(VlessServerTest, RelaysTcpBehindTheResponseHeader) {
  Server echo = echo_server();
  for (const bool by_name : {false, true}) {
    SCOPED_TRACE(by_name);
    // A new server for each round, so that sessions()[0] is the connection of this round and not
    // of the one before.
    VlessServer server({.user_id = *base::parse_uuid("10111213-1415-1617-1819-1a1b1c1d1e1f"), .tls = false});
    const int fd = dial(server.port());
    // Header and payload go out in one write, so the server has to pass on bytes that may arrive
    // together with the request.
    write_all(fd, request(1, echo.port(), {}, by_name) + "ping");
    EXPECT_EQ(read_n(fd, 6), str({0, 0}) + "ping");
    ::close(fd);
    // The server fills the session on its own threads, so the test polls for the finished flag
    // before taking a copy. The check for an empty list comes first because indexing it would be
    // undefined.
    ASSERT_TRUE(eventually([&] { return !server.sessions().empty() && server.sessions()[0].finished; }));
    const VlessSession s = server.sessions()[0];
    EXPECT_EQ(s.command, 1);
    EXPECT_EQ(s.host, by_name ? "localhost" : "127.0.0.1");
    EXPECT_EQ(s.port, echo.port());
    EXPECT_TRUE(s.flow.empty());
    EXPECT_TRUE(server.problems().empty());
  }
}

TEST(VlessServerTest, RefusesBadRequestsWithoutAnswering) {
  Server echo = echo_server();
  std::string other_id = request(1, echo.port());
  // Index 16 is the last id byte, after the version at 0. Flipping its low bit turns 1f into 1e,
  // the ending of the expected text.
  other_id[16] ^= 1;
  std::string not_loopback = request(1, echo.port());
  not_loopback[not_loopback.size() - 4] = 10;
  // Each entry breaks one thing and leaves what precedes it valid, since the text names the first
  // fault met. The command 4 request is cut after its command byte, at 19 bytes, so the refusal
  // cannot depend on an address. The bad addons hold 3 bytes, but their inner length announces 5
  // where a single one follows.
  const struct {
    std::string bytes;
    std::string problem;
  } cases[] = {
      {other_id, "request: unknown user id 101112131415161718191a1b1c1d1e1e"},
      {str({1}) + request(1, echo.port()).substr(1), "request: version 1"},
      {not_loopback, "request: target 10.0.0.1 refused (not loopback)"},
      {request(4, echo.port()).substr(0, 19), "request: command 4 not served"},
      {request(1, echo.port(), str({0x0A, 0x05, 'a'})), "addons: truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.problem);
    VlessServer server({.user_id = kId, .tls = false});
    const int fd = dial(server.port());
    write_all(fd, c.bytes + "ping");
    // A refused client gets nothing back, not even the two bytes of the response header.
    EXPECT_EQ(read_n(fd, 1), "");
    ::close(fd);
    ASSERT_TRUE(eventually([&] { return !server.problems().empty(); }));
    EXPECT_EQ(server.problems()[0], c.problem);
  }
}

TEST(VlessServerTest, CarriesDatagramsPlainAndWithPacketAddresses) {
  UdpEchoPeer echo;
  // Seven bytes: port, address type, then the IPv4 address. With the payload "hi" that makes the
  // length of 9 used in the packet address case below.
  const std::string port_first = be16(echo.port()) + str({1, 127, 0, 0, 1});
  {
    VlessServer server({.user_id = kId, .tls = false});
    const int fd = dial(server.port());
    write_all(fd, request(2, echo.port()) + be16(2) + "hi");
    EXPECT_EQ(read_n(fd, 6), str({0, 0}) + be16(2) + "hi");
    // A length of zero is a datagram of its own, not an end mark: it is echoed as 00 00 and counts
    // as the second datagram of the session.
    write_all(fd, be16(0));
    EXPECT_EQ(read_n(fd, 2), be16(0));
    ::close(fd);
    ASSERT_TRUE(eventually([&] { return server.sessions()[0].datagrams.size() == 2; }));
    EXPECT_EQ(server.sessions()[0].datagrams[0].payload, 2u);
  }
  {
    VlessServer server({.user_id = kId, .tls = false, .udp = VlessUdpEncoding::PacketAddr});
    const int fd = dial(server.port());
    // The datagram names its own target; the request's port is a dead one.
    write_all(fd, request(2, 9) + be16(9) + port_first + "hi");
    // 13 bytes: 2 of response header, 2 of length, 7 of address and 2 of payload. The address in
    // the reply names the peer that answered.
    EXPECT_EQ(read_n(fd, 13), str({0, 0}) + be16(9) + port_first + "hi");
    write_all(fd, be16(9) + be16(53) + str({1, 198, 51, 100, 7}) + "hi");
    ::close(fd);
    ASSERT_TRUE(eventually([&] { return server.problems().size() == 1; }));
    EXPECT_EQ(server.problems()[0], "udp: target 198.51.100.7 refused (not loopback)");
    const auto seen = server.sessions()[0].datagrams;
    // The refused datagram leaves a problem text but is not recorded as a datagram, so just the
    // first one is listed.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].port, echo.port());
    EXPECT_EQ(seen[0].payload, 2u);
  }
}

TEST(VlessServerTest, CarriesXudpFramesToSeveralTargets) {
  UdpEchoPeer one, two;
  const auto port_first = [](std::uint16_t port) { return be16(port) + str({1, 127, 0, 0, 1}); };
  VlessServer server({.user_id = kId, .tls = false});
  const int fd = dial(server.port());
  // Command 3 has no address. New with a global id (L = 0x14), then Keep.
  const std::string id = str({1, 2, 3, 4, 5, 6, 7, 8});
  // The cut at 19 bytes ends the request right after its command. The frame length 0x14 is 20:
  // five leading bytes, seven of port-first address and eight of global id. The payload is outside
  // that count and has its own length in front.
  write_all(fd, request(3, 0).substr(0, 19) + be16(0x14) + str({0, 0, 1, 1, 2}) + port_first(one.port()) + id +
                    be16(1) + "\xAA");
  // The reply carries no global id, so its length is 0x0C, 5 + 7. The 16 is that header with its
  // own length field and the payload length, 2 + 12 + 2; the other 2 bytes are the response
  // header, sent just once.
  EXPECT_EQ(read_n(fd, 2 + 16 + 1),
            str({0, 0}) + be16(0x0C) + str({0, 0, 2, 1, 2}) + port_first(one.port()) + be16(1) + "\xAA");
  // The same connection now names the second peer, without another New frame. The reply has to
  // name that peer too, which shows that the source is taken per datagram and not from the first
  // frame.
  write_all(fd, be16(0x0C) + str({0, 0, 2, 1, 2}) + port_first(two.port()) + be16(2) + "bb");
  EXPECT_EQ(read_n(fd, 16 + 2), be16(0x0C) + str({0, 0, 2, 1, 2}) + port_first(two.port()) + be16(2) + "bb");
  // A KeepAlive, then End.
  write_all(fd, be16(4) + str({0, 0, 4, 0}) + be16(4) + str({0, 0, 3, 0}));
  // The socket is still open here, so it is the End frame that finishes the session, not the close
  // below.
  ASSERT_TRUE(eventually([&] { return server.sessions()[0].finished; }));
  ::close(fd);
  const VlessSession s = server.sessions()[0];
  EXPECT_EQ(s.command, 3);
  // The eight id bytes are read with the highest first, so 01 to 08 give this number.
  EXPECT_EQ(s.xudp_global_id, 0x0102030405060708u);
  EXPECT_EQ(s.xudp_statuses, (std::vector<std::uint8_t>{1, 2, 4, 3}));
  // KeepAlive and End add to the statuses but bring no payload, so four frames make two datagrams.
  ASSERT_EQ(s.datagrams.size(), 2u);
  EXPECT_EQ(s.datagrams[0].port, one.port());
  EXPECT_EQ(s.datagrams[1].port, two.port());
  EXPECT_TRUE(server.problems().empty());
}

TEST(VlessServerTest, XudpReplyStatusOption) {
  UdpEchoPeer echo;
  VlessServer server({.user_id = kId, .tls = false, .xudp_reply_status = 1});
  const int fd = dial(server.port());
  write_all(fd, request(3, 0).substr(0, 19) + be16(0x0C) + str({0, 0, 1, 1, 2}) + be16(echo.port()) +
                    str({1, 127, 0, 0, 1}) + be16(1) + "x");
  const std::string reply = read_n(fd, 2 + 16 + 1);
  ASSERT_EQ(reply.size(), 19u);
  // Index 6 is the status byte: 2 bytes of response header, 2 of frame length and 2 zero bytes
  // come before it. The option puts 1 there where the test above sees 2.
  EXPECT_EQ(reply[6], 1);
  ::close(fd);
}

// A blocking OpenSSL client, TLS 1.3 only, trusting the test CA.
class TlsClient {
 public:
  // A failed connection or handshake does not throw; it shows only in connected(). The peer check
  // and the host name below make an untrusted or wrongly named certificate fail the handshake.
  TlsClient(const TestCerts& certs, std::uint16_t port) {
    // A write to a connection the server has closed would otherwise end the whole test process.
    // The setting is process-wide and is not restored.
    std::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_load_verify_locations(ctx_, certs.ca().c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    fd_ = dial(port);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set1_host(ssl_, "127.0.0.1");
    connected_ = SSL_connect(ssl_) == 1;
  }
  // SSL_set_fd leaves the descriptor with its caller, so it is closed here. No TLS shutdown is
  // sent: the server just sees the TCP connection end.
  ~TlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  bool connected() const { return connected_; }
  // One call with a short string makes one TLS record, which is how a test puts the request and
  // its first frame into the same record. The result is dropped, so a failed write shows up in a
  // later read.
  void send(const std::string& s) { SSL_write(ssl_, s.data(), static_cast<int>(s.size())); }
  // Blocks until n bytes have come, and returns fewer only when the stream ends or fails. Callers
  // must not ask for more than the server will send. Decrypted bytes not asked for stay inside the
  // SSL object, where the raw reads below cannot see them.
  std::string read(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      const int r = SSL_read(ssl_, out.data() + got, static_cast<int>(n - got));
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }
  // A Vision frame header from the server (the first one led by the id):
  // command, content and padding lengths; the padding is dropped, the
  // content returned.
  std::string read_frame(bool first, int& command, std::size_t& padding) {
    const std::string head = read(first ? 21 : 5);
    // Both early returns leave command and padding as the caller set them. Callers therefore start
    // command at -1, so that a failed read cannot pass for a Continue frame.
    if (head.size() != (first ? 21u : 5u)) return "<short>";
    if (first && head.substr(0, 16) != id_text()) return "<other id>";
    const auto* h = reinterpret_cast<const std::uint8_t*>(head.data()) + (first ? 16 : 0);
    command = h[0];
    const std::size_t content = base::wire::load_be16(base::ConstByteSpan(h + 1, 2));
    padding = base::wire::load_be16(base::ConstByteSpan(h + 3, 2));
    std::string body = read(content);
    // The padding has to be read even though it is dropped, or the next frame header would be
    // taken from the middle of it.
    read(padding);
    return body;
  }
  // Bypasses TLS on the same socket, so it fits only after a Direct frame has been sent; before
  // that the server would take these bytes for a broken record.
  void send_raw(const std::string& s) { write_all(fd_, s); }
  // What the socket has below TLS, as it comes (empty at its end).
  std::string read_raw_some() {
    char buf[16384];
    // A single recv, so a piece may be part of a record or several of them. An error gives the
    // same empty string as the end of the stream.
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  std::string read_raw(std::size_t n) { return read_n(fd_, n); }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool connected_ = false;
};

// 16 03 03, a record of 0x7A bytes holding a ServerHello whose session id
// is 32 bytes, suite `suite`, and the supported_versions extension for
// TLS 1.3: 127 bytes in all.
std::string server_hello(int suite) {
  // The lengths nest and must be kept in step: 0x7A (122) is the record body after its 5-byte
  // header, and 0x76 (118) the handshake body after 4 more. In the extensions, 0x2E (46) covers 6
  // bytes of supported_versions and 40 of key share.
  std::string hello = str({0x16, 0x03, 0x03, 0x00, 0x7A, 0x02, 0x00, 0x00, 0x76, 0x03, 0x03});
  hello += std::string(32, 'r') + str({32}) + std::string(32, 's') + str({suite >> 8, suite & 0xFF, 0});
  hello += str({0x00, 0x2E, 0x00, 0x2B, 0x00, 0x02, 0x03, 0x04});
  hello += str({0x00, 0x33, 0x00, 0x24, 0x00, 0x1D, 0x00, 0x20}) + std::string(32, 'k');
  return hello;
}

TEST(VlessServerTest, VisionFramesSwitchToDirectBothWays) {
  auto certs = TestCerts::make();
  if (!certs) GTEST_SKIP() << "no openssl";
  Server echo = echo_server();
  VlessServer server({.user_id = kId, .cert_file = certs->cert(), .key_file = certs->key()});
  ASSERT_TRUE(server.ok());
  TlsClient client(*certs, server.port());
  ASSERT_TRUE(client.connected());
  const std::string hello = server_hello(0x1301);
  ASSERT_EQ(hello.size(), 127u);
  // The header with the first frame in one write: its content a hand-made
  // ServerHello the filter takes as TLS 1.3 with a suite that may go direct.
  client.send(request(1, echo.port(), kVisionAddons) + frame(0, hello, 10, true));
  EXPECT_EQ(client.read(2), str({0, 0}));
  int command = -1;
  std::size_t padding = 0;
  // The echo comes back framed: not application data yet, so Continue,
  // padded to at least 900 bytes.
  EXPECT_EQ(client.read_frame(true, command, padding), hello);
  EXPECT_EQ(command, 0);
  // With 127 bytes of content this means at least 773 bytes of padding, and the next check allows
  // at most 1272.
  EXPECT_GE(hello.size() + padding, 900u);
  EXPECT_LT(hello.size() + padding, 1400u);
  // Application data makes the server's next frame Direct, the rest raw.
  const std::string app = str({0x17, 0x03, 0x03, 0x00, 0x03}) + "abc";
  client.send(frame(0, app, 0, false));
  EXPECT_EQ(client.read_frame(false, command, padding), app);
  EXPECT_EQ(command, 2);
  // Our own Direct frame, then bytes on the socket below TLS.
  const std::string last = str({0x17, 0x03, 0x03, 0x00, 0x01}) + "z";
  client.send(frame(2, last, 0, false));
  client.send_raw("RAWDATA");
  // The server's direction went raw after its Direct frame above, so even the echo of the content
  // framed by the client comes back outside TLS: 6 bytes, then the 7 of RAWDATA.
  EXPECT_EQ(client.read_raw(last.size() + 7), last + "RAWDATA");

  // The relay counts a piece once it has passed it on: the client may read
  // it first.
  ASSERT_TRUE(eventually([&] {
    const VlessSession now = server.sessions()[0];
    // The counts differ because the switch happens separately in each direction. The last content
    // reached the server inside a frame, so only 7 bytes were raw on the way in, while all 13 were
    // raw on the way out.
    return now.raw_from_client == 7 && now.raw_to_client == last.size() + 7;
  }));
  const VlessSession s = server.sessions()[0];
  EXPECT_EQ(s.flow, "xtls-rprx-vision");
  // 158 bytes: 21 for the id and frame header, 127 of content and 10 of padding, all in the record
  // of the request.
  EXPECT_EQ(s.bytes_with_header, 21 + hello.size() + 10);
  ASSERT_EQ(s.client_frames.size(), 3u);
  EXPECT_TRUE(s.client_frames[0].user_id);
  EXPECT_FALSE(s.client_frames[1].user_id);
  EXPECT_EQ(s.client_frames[0].padding, 10u);
  EXPECT_EQ(std::string(s.first_client_content.begin(), s.first_client_content.end()), hello);
  EXPECT_EQ(s.client_switch, "direct");
  EXPECT_EQ(s.server_switch, "direct");
  EXPECT_EQ(s.raw_to_client, last.size() + 7);
  EXPECT_TRUE(s.filter_direct_ok);
  EXPECT_EQ(s.filter_cipher, 0x1301);
  EXPECT_TRUE(server.problems().empty());
}

// An inner TLS client on memory buffers: what it sends is taken out, what
// it receives is put in, by the test.
class InnerTls {
 public:
  InnerTls() {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    // The SSL object takes ownership of both buffers here, which is why the destructor does not
    // free them. in_ and out_ stay usable only as long as ssl_ lives.
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_connect_state(ssl_);
  }
  ~InnerTls() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  // False also means that more input is needed, so it is called again after each put(). The first
  // call has nothing to read yet and leaves the ClientHello in out_ for take().
  bool handshake() { return SSL_do_handshake(ssl_) == 1; }
  std::string take() {
    std::string out(static_cast<std::size_t>(BIO_ctrl_pending(out_)), '\0');
    BIO_read(out_, out.data(), static_cast<int>(out.size()));
    return out;
  }
  void put(const std::string& bytes) { BIO_write(in_, bytes.data(), static_cast<int>(bytes.size())); }
  void write(const std::string& plain) { SSL_write(ssl_, plain.data(), static_cast<int>(plain.size())); }
  // Returns whatever plaintext is complete so far, possibly none. Part of a record stays buffered
  // until a later put() brings the rest, so callers may feed pieces cut anywhere.
  std::string read() {
    std::string out;
    char buf[4096];
    for (int n; (n = SSL_read(ssl_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
};

// The server's side of the stream as the client reads it: frames until a
// Direct one, then the raw socket; End leaves outer plaintext.
class ServerBytes {
 public:
  explicit ServerBytes(TlsClient& client) : client_(client) {}
  // Returns the next piece from whichever layer the server now uses. The order matters on a Direct
  // frame: its own content still came through TLS, and only the following call reads the socket.
  std::string next() {
    if (direct_) return client_.read_raw_some();
    // After End there are no lengths left to go by, and TlsClient::read blocks until it has all it
    // was asked for; one byte at a time never waits for data that may not come.
    if (!framed_) return client_.read(1);
    int command = -1;
    std::size_t padding = 0;
    std::string content = client_.read_frame(first_, command, padding);
    first_ = false;
    direct_ = command == 2;
    // Command 1 clears both flags, which selects the unframed TLS reads. So does a failed frame
    // read, since command is then still -1.
    framed_ = command == 0;
    return content;
  }
  bool direct() const { return direct_; }

 private:
  TlsClient& client_;
  bool first_ = true;
  bool framed_ = true;
  bool direct_ = false;
};

TEST(VlessServerTest, VisionCarriesARealInnerTls13SessionDirect) {
  auto certs = TestCerts::make();
  if (!certs) GTEST_SKIP() << "no openssl";
  TlsTestServer origin(certs->cert(), certs->key(), {}, [](const std::string&) {
    return TlsReply{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
  });
  VlessServer server({.user_id = kId, .cert_file = certs->cert(), .key_file = certs->key()});
  TlsClient client(*certs, server.port());
  ASSERT_TRUE(client.connected());
  InnerTls inner;
  // The result is ignored: this call can only produce the ClientHello that the first frame
  // carries.
  inner.handshake();
  client.send(request(1, origin.port(), kVisionAddons) + frame(0, inner.take(), 0, true));
  ASSERT_EQ(client.read(2), str({0, 0}));
  ServerBytes down(client);
  // The handshake is tried before each read, so the loop stops without waiting for another piece
  // once the inner session is up. The limit keeps a stalled handshake from looping on.
  for (int i = 0; i < 50 && !inner.handshake(); ++i) inner.put(down.next());
  ASSERT_TRUE(inner.handshake());
  // The client's Finished travels framed, the request itself Direct, the
  // rest of this direction raw.
  client.send(frame(0, inner.take(), 0, false));
  inner.write("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  client.send(frame(2, inner.take(), 0, false));
  std::string response;
  // The search is for the lowercase body; the "OK" of the status line does not match, so the loop
  // runs until the body has arrived.
  for (int i = 0; i < 50 && response.find("ok") == std::string::npos; ++i) {
    inner.put(down.next());
    response += inner.read();
  }
  EXPECT_EQ(response, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_TRUE(down.direct());
  // A second request on the same inner session, raw below the outer TLS.
  inner.write("GET /2 HTTP/1.1\r\nHost: x\r\n\r\n");
  client.send_raw(inner.take());
  // Without this the loop would find the "ok" of the first response and stop at once. The reader
  // `down` is kept, as it remembers that the server's direction is already raw.
  response.clear();
  for (int i = 0; i < 50 && response.find("ok") == std::string::npos; ++i) {
    inner.put(down.next());
    response += inner.read();
  }
  EXPECT_EQ(response, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  ASSERT_EQ(origin.requests().size(), 2u);
  // Counted once passed on, which may be after the other end has read it.
  EXPECT_TRUE(eventually([&] {
    const VlessSession now = server.sessions()[0];
    return now.raw_to_client > 0 && now.raw_from_client > 0;
  }));
  const VlessSession s = server.sessions()[0];
  EXPECT_TRUE(s.filter_tls);
  EXPECT_TRUE(s.filter_direct_ok);
  EXPECT_EQ(s.client_switch, "direct");
  EXPECT_EQ(s.server_switch, "direct");
  EXPECT_GT(s.raw_to_client, 0u);
  EXPECT_GT(s.raw_from_client, 0u);
  EXPECT_TRUE(server.problems().empty());
}

TEST(VlessServerTest, VisionCarriesDatagramsInItsFrames) {
  auto certs = TestCerts::make();
  if (!certs) GTEST_SKIP() << "no openssl";
  UdpEchoPeer echo;
  // Plain datagrams inside the frames, whatever the UDP option says.
  VlessServer server(
      {.user_id = kId, .cert_file = certs->cert(), .key_file = certs->key(), .udp = VlessUdpEncoding::PacketAddr});
  TlsClient client(*certs, server.port());
  // The frame content is a complete length-prefixed datagram, 00 02 and "hi", with no address in
  // it; the frame's own content length is therefore 4.
  client.send(request(2, echo.port(), kVisionAddons) + frame(0, be16(2) + "hi", 0, true));
  EXPECT_EQ(client.read(2), str({0, 0}));
  int command = -1;
  std::size_t padding = 0;
  EXPECT_EQ(client.read_frame(true, command, padding), be16(2) + "hi");
  EXPECT_EQ(command, 0);
  EXPECT_LT(padding, 256u);  // not TLS: 0 to 255
  ASSERT_TRUE(eventually([&] { return server.sessions()[0].datagrams.size() == 1; }));
  EXPECT_EQ(server.sessions()[0].datagrams[0].payload, 2u);
}

TEST(VlessServerTest, VisionEndsFramingWithoutTls13AndChecksTheId) {
  auto certs = TestCerts::make();
  if (!certs) GTEST_SKIP() << "no openssl";
  Server echo = echo_server();
  {
    // Suite 13 05 may not go direct: application data ends the framing.
    VlessServer server({.user_id = kId, .cert_file = certs->cert(), .key_file = certs->key()});
    TlsClient client(*certs, server.port());
    const std::string hello = server_hello(0x1305);
    client.send(request(1, echo.port(), kVisionAddons) + frame(0, hello, 0, true));
    int command = -1;
    std::size_t padding = 0;
    EXPECT_EQ(client.read(2), str({0, 0}));
    EXPECT_EQ(client.read_frame(true, command, padding), hello);
    const std::string app = str({0x17, 0x03, 0x03, 0x00, 0x03}) + "abc";
    client.send(frame(1, app, 0, false));
    EXPECT_EQ(client.read_frame(false, command, padding), app);
    // The server answers application data with End instead of Direct, although the ServerHello
    // differs from that of the Direct test only in its suite.
    EXPECT_EQ(command, 1);
    // End stops the framing but not the outer TLS, so both sides go on through the SSL object and
    // not through the raw calls.
    client.send("plain");
    EXPECT_EQ(client.read(5), "plain");
    ASSERT_TRUE(eventually([&] { return !server.sessions()[0].server_switch.empty(); }));
    const VlessSession s = server.sessions()[0];
    EXPECT_EQ(s.client_switch, "end");
    EXPECT_EQ(s.server_switch, "end");
    EXPECT_FALSE(s.filter_direct_ok);
  }
  {
    VlessServer server({.user_id = kId, .cert_file = certs->cert(), .key_file = certs->key()});
    TlsClient client(*certs, server.port());
    std::string wrong = frame(0, "x", 0, true);
    // Byte 0 of the frame is the first id byte. The request in front of it still carries the right
    // id, so the refusal comes from the check on the frame.
    wrong[0] = 0x55;
    client.send(request(1, echo.port(), kVisionAddons) + wrong);
    EXPECT_EQ(client.read(1), "");
    ASSERT_TRUE(eventually([&] { return !server.problems().empty(); }));
    EXPECT_EQ(server.problems()[0], "vision: first frame carries user id 551112131415161718191a1b1c1d1e1f");
  }
}

TEST(VlessServerTest, FaultOptionsShapeTheReply) {
  auto certs = TestCerts::make();
  if (!certs) GTEST_SKIP() << "no openssl";
  Server echo = echo_server();
  std::array<std::uint8_t, 16> other = kId;
  other[0] = 0xEE;
  VlessServer server({.user_id = kId,
                      .cert_file = certs->cert(),
                      .key_file = certs->key(),
                      .response_version = 1,
                      .response_addons = {0xAA, 0xBB, 0xCC},
                      .reply_user_id = other,
                      .reply_first_command = 7});
  TlsClient client(*certs, server.port());
  client.send(request(1, echo.port(), kVisionAddons) + frame(0, "hi", 0, true));
  // The response header in full: version 1, a length byte of 3, then the three addon bytes as
  // given.
  EXPECT_EQ(client.read(5), str({1, 3, 0xAA, 0xBB, 0xCC}));
  // Read by hand, because read_frame would stop at the foreign id and return only a marker.
  const std::string head = client.read(21);
  ASSERT_EQ(head.size(), 21u);
  // The cast is needed where char is signed: 0xEE would otherwise compare as a negative number.
  EXPECT_EQ(static_cast<std::uint8_t>(head[0]), 0xEE);
  EXPECT_EQ(head[16], 7);
  // The fault options replace only the id and the command; the content length still tells the 2
  // bytes of "hi".
  EXPECT_EQ(head.substr(17, 2), be16(2));
}

}  // namespace
}  // namespace vexa::testing

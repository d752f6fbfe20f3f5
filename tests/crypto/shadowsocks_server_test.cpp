// The in-test Shadowsocks server against a client made here from the
// ciphers alone (2022: a TCP request relayed to an echo and answered, the
// faults seen in the response, a stale request refused, UDP-over-TCP and UDP
// round trips), and its classic methods against shadowsocks-libev's
// ss-tunnel as the client.
#include "support/shadowsocks_server.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <ctime>
#include <string>
#include <thread>

#include "base/base64.hpp"
#include "base/wire.hpp"
#include "crypto/aead.hpp"
#include "crypto/aes_block.hpp"
#include "crypto/blake3.hpp"
#include "crypto/chacha.hpp"
#include "support/eventually.hpp"
#include "support/http_exchange.hpp"
#include "support/loopback_server.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"

namespace vexa::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Nonce = std::array<std::uint8_t, crypto::kAeadNonceLen>;

// The key length carries through the whole test: subkey_cipher derives a subkey as long as the key
// it is given, so 16 bytes go with AES-128-GCM and 32 with AES-256-GCM. The TCP helpers below fix
// AES-128-GCM and so need the 16-byte key.
const Bytes kPsk16(16, 0x11);
const Bytes kPsk32(32, 0x22);

// The 2022 methods take their password as the raw key in padded standard base64, unlike the
// classic methods further down, which are given plain text.
std::string psk_text(const Bytes& psk) {
  return base::base64_encode(psk, base::Base64Alphabet::Standard, base::Base64Padding::Padded);
}

// Derives the session key as BLAKE3 in key-derivation mode over the key followed by the salt. The
// TCP helpers pass the salt sent at the head of the stream, the UDP test the 8-byte session id.
// The subkey is as long as `psk`, so `algorithm` has to take a key of that length.
crypto::AeadContext subkey_cipher(crypto::AeadAlgorithm algorithm, const Bytes& psk, base::ConstByteSpan salt) {
  Bytes material = psk;
  material.insert(material.end(), salt.begin(), salt.end());
  Bytes key(psk.size());
  crypto::blake3_derive_key(base::text_bytes("shadowsocks 2022 session subkey"), material, key);
  return *crypto::AeadContext::create(algorithm, key);
}

// Counts up as a little-endian number: a byte that wraps to zero carries into the next, any other
// result ends the loop. So ff 00 becomes 00 01, and 01 00 becomes 02 00.
void bump_nonce(Nonce& n) {
  for (auto& b : n) {
    if (++b != 0) break;
  }
}

// Appends `plain` and room for the tag, then seals just that tail, so what `out` already holds,
// such as a salt or an encrypted header, stays as it was. The nonce moves on after each success,
// which lets consecutive calls produce consecutive chunks. It returns void because ASSERT_TRUE
// needs that; a failure leaves this helper but not the calling test.
void seal_onto(crypto::AeadContext& ctx, Nonce& n, Bytes& out, const Bytes& plain) {
  const std::size_t at = out.size();
  out.insert(out.end(), plain.begin(), plain.end());
  out.resize(out.size() + crypto::kAeadTagLen);
  ASSERT_TRUE(ctx.seal_in_place(n, base::ByteSpan(out).subspan(at)));
  bump_nonce(n);
}

// Reads one sealed piece of `len` plaintext bytes plus its tag, and advances the nonce only if it
// opens. An empty result means a short read or a failed tag, but also a valid piece of length
// zero, so callers compare the size with the `len` they asked for.
Bytes read_opened(int fd, crypto::AeadContext& ctx, Nonce& n, std::size_t len) {
  std::string s = read_n(fd, len + crypto::kAeadTagLen);
  Bytes b(s.begin(), s.end());
  if (b.size() != len + crypto::kAeadTagLen || !ctx.open_in_place(n, b)) return {};
  bump_nonce(n);
  b.resize(len);
  return b;
}

Bytes loopback_socks(std::uint16_t port) {
  return {1, 127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
}

// Salt, fixed header and variable header for a SOCKS address with 10 zero
// padding bytes before `payload`.
Bytes tcp_request(const Bytes& psk, const Bytes& salt, const Bytes& socks, const std::string& payload,
                  std::int64_t clock_shift = 0) {
  // Each salt gives a new subkey, so the nonce can start from zero: the fixed header takes nonce 0
  // and the variable header nonce 1. The server has to open them in that order.
  crypto::AeadContext ctx = subkey_cipher(crypto::AeadAlgorithm::Aes128Gcm, psk, salt);
  Nonce n{};
  Bytes var = socks;
  // The padding length as two big-endian bytes; the resize below then adds the ten zero bytes it
  // announces.
  var.insert(var.end(), {0, 10});
  var.resize(var.size() + 10);
  var.insert(var.end(), payload.begin(), payload.end());
  // Type, 8-byte timestamp and 2-byte length. Byte 0 stays zero, which marks a request; the
  // answer's type is 1. The variable header is built first because its length goes in here,
  // counted without the tag: for an IPv4 address and "hello" it is 7 + 2 + 10 + 5 = 24.
  Bytes fixed(11);
  base::wire::store_be64(base::ByteSpan(fixed).subspan(1),
                         static_cast<std::uint64_t>(std::time(nullptr) + clock_shift));
  base::wire::store_be16(base::ByteSpan(fixed).subspan(9), static_cast<std::uint16_t>(var.size()));
  Bytes out = salt;
  seal_onto(ctx, n, out, fixed);
  seal_onto(ctx, n, out, var);
  return out;
}

struct TcpAnswer {
  // Stays -1 when the response head does not arrive or open, which keeps that case apart from the
  // type 0 that one of the faults sends.
  int type = -1;
  Bytes echo;
  std::string payload;
};

// The response head and then chunks until `want` payload bytes came.
TcpAnswer read_answer(int fd, const Bytes& psk, std::size_t want) {
  TcpAnswer a;
  // The response comes with its own salt, as long as the key, and therefore its own subkey and a
  // nonce that starts again from zero, independent of the request's.
  const std::string salt_text = read_n(fd, psk.size());
  const Bytes salt(salt_text.begin(), salt_text.end());
  crypto::AeadContext ctx = subkey_cipher(crypto::AeadAlgorithm::Aes128Gcm, psk, salt);
  Nonce n{};
  // Type (1), timestamp (8), the request's salt echoed (as long as the key) and the first chunk's
  // length (2): 27 bytes with a 16-byte key. The echo therefore starts at offset 9.
  const Bytes head = read_opened(fd, ctx, n, 11 + psk.size());
  if (head.empty()) return a;
  a.type = head[0];
  a.echo.assign(head.begin() + 9, head.begin() + 9 + psk.size());
  // The first chunk's length sits in the head, so that chunk follows directly. Later chunks are
  // each preceded by a separately sealed 2-byte length, which uses up a nonce of its own.
  std::size_t len = base::wire::load_be16(base::ConstByteSpan(head).last(2));
  for (;;) {
    const Bytes chunk = read_opened(fd, ctx, n, len);
    // A chunk of length zero passes this check, adds nothing and lets the loop go on to the next
    // length. For any other length a mismatch means the stream ended or did not open, and what was
    // gathered so far is returned.
    if (chunk.size() != len) return a;
    a.payload.append(chunk.begin(), chunk.end());
    // Has to come before the next length is read: the connection stays open after the echo, so
    // another read would wait for data that is not coming.
    if (a.payload.size() >= want) return a;
    const Bytes sealed_len = read_opened(fd, ctx, n, 2);
    if (sealed_len.empty()) return a;
    len = base::wire::load_be16(sealed_len);
  }
}

void echo_back(int fd) {
  char buf[4096];
  for (;;) {
    const auto r = ::recv(fd, buf, sizeof buf, 0);
    // Ends on close, on an error or on a partial send. MSG_NOSIGNAL turns a send to a closed peer
    // into an error, where SIGPIPE would end the whole test process.
    if (r <= 0 || ::send(fd, buf, static_cast<std::size_t>(r), MSG_NOSIGNAL) != r) return;
  }
}

TEST(ShadowsocksServer, TcpRequestRelayedAndAnswered) {
  Server echo(echo_back);
  ShadowsocksServer server({.method = "2022-blake3-aes-128-gcm", .password = psk_text(kPsk16)});
  const Bytes salt(16, 0x5c);
  const int fd = connect_loopback(server.port());
  const Bytes request = tcp_request(kPsk16, salt, loopback_socks(echo.port()), "hello");
  write_all(fd, std::string(request.begin(), request.end()));
  const TcpAnswer a = read_answer(fd, kPsk16, 5);
  ::close(fd);
  EXPECT_EQ(a.type, 1);
  EXPECT_EQ(a.echo, salt);
  EXPECT_EQ(a.payload, "hello");
  // The streamed message is evaluated only when the expectation fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(server.problems().empty()) << server.problems().front();
  ASSERT_EQ(server.tcp_requests().size(), 1u);
  const SsTcpRequest r = server.tcp_requests()[0];
  EXPECT_EQ(r.host, "127.0.0.1");
  EXPECT_EQ(r.port, echo.port());
  EXPECT_EQ(r.padding, 10u);
  // "hello" travelled inside the variable header, so it counts as initial payload and not as a
  // later chunk.
  EXPECT_EQ(r.initial_payload, 5u);
}

// The response faults the client must catch, as the bytes it reads show them.
TEST(ShadowsocksServer, TcpFaultsShowInTheResponse) {
  Server echo(echo_back);
  const Bytes salt(16, 0x5c);
  struct Row {
    SsTcpFault fault;
    int type;
    bool echo_matches;
  };
  // The payload arrives whole in each row, so a fault shows in the type or the echoed salt. The
  // two rows with empty chunks expect the same as a faultless answer: they pass because
  // read_answer steps over zero-length chunks.
  for (const Row row : {Row{SsTcpFault::ResponseTypeZero, 0, true}, Row{SsTcpFault::SaltEchoChanged, 1, false},
                        Row{SsTcpFault::EmptyChunks, 1, true}, Row{SsTcpFault::FirstChunkEmpty, 1, true}}) {
    SCOPED_TRACE(static_cast<int>(row.fault));
    ShadowsocksServer server(
        {.method = "2022-blake3-aes-128-gcm", .password = psk_text(kPsk16), .tcp_fault = row.fault});
    const int fd = connect_loopback(server.port());
    const Bytes request = tcp_request(kPsk16, salt, loopback_socks(echo.port()), "hello");
    write_all(fd, std::string(request.begin(), request.end()));
    const TcpAnswer a = read_answer(fd, kPsk16, 5);
    ::close(fd);
    EXPECT_EQ(a.type, row.type);
    EXPECT_EQ(a.echo == salt, row.echo_matches);
    EXPECT_EQ(a.payload, "hello");
  }
}

TEST(ShadowsocksServer, StaleRequestIsRefused) {
  Server echo(echo_back);
  ShadowsocksServer server({.method = "2022-blake3-aes-128-gcm", .password = psk_text(kPsk16)});
  const int fd = connect_loopback(server.port());
  // The shift puts the timestamp 40 seconds in the past; the rest of the request is well formed,
  // so the age is what gets it refused.
  const Bytes request = tcp_request(kPsk16, Bytes(16, 1), loopback_socks(echo.port()), "hello", -40);
  write_all(fd, std::string(request.begin(), request.end()));
  EXPECT_EQ(read_n(fd, 1), "");  // closed without an answer
  ::close(fd);
  ASSERT_FALSE(server.problems().empty());
  // The client's clock and the server's are read apart: a second may turn
  // between them.
  const std::string problem = server.problems()[0];
  EXPECT_TRUE(problem == "request: timestamp -40 s off" || problem == "request: timestamp -41 s off") << problem;
}

// A UDP echo on 127.0.0.1.
struct UdpEcho {
  // The members are initialized before this body runs, so the socket is already bound. It was
  // bound to port 0, which lets the system choose, and getsockname reads the choice back. The
  // thread starts last, once the port is set.
  UdpEcho() {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    thread = std::thread([this] {
      char buf[2048];
      while (!stop) {
        pollfd p{fd, POLLIN, 0};
        // The 50 ms limit lets the loop look at `stop` again. A plain blocking recvfrom would
        // leave the destructor's join waiting for a datagram that may not come.
        if (::poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const auto r = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (r > 0) ::sendto(fd, buf, static_cast<std::size_t>(r), 0, reinterpret_cast<sockaddr*>(&from), from_len);
      }
    });
  }
  // The order matters: the thread is told to stop and joined before the socket is closed, so it
  // cannot poll or read a descriptor that is closed or reused.
  ~UdpEcho() {
    stop = true;
    thread.join();
    ::close(fd);
  }
  const int fd = bind_reusable(SOCK_DGRAM, "127.0.0.1", 0);
  std::uint16_t port = 0;
  // Atomic because the destructor writes it while the echo thread reads it.
  std::atomic<bool> stop{false};
  std::thread thread;
};

// Both UDP-over-TCP versions through the stream: version 2's request (not
// connect) before the first packet, version 1 without; the echo's reply
// comes back framed with its source.
TEST(ShadowsocksServer, UotStreamsCarryDatagrams) {
  UdpEcho echo;
  struct Row {
    std::string marker;
    int version;
  };
  for (const Row& row : {Row{"sp.v2.udp-over-tcp.arpa", 2}, Row{"sp.udp-over-tcp.arpa", 1}}) {
    SCOPED_TRACE(row.marker);
    ShadowsocksServer server({.method = "2022-blake3-aes-128-gcm", .password = psk_text(kPsk16)});
    // The marker is sent as the request's destination: SOCKS type 3, a length byte, the name, then
    // port 0. The real destination travels in the frames, which go out as the initial payload.
    Bytes marker{3, static_cast<std::uint8_t>(row.marker.size())};
    marker.insert(marker.end(), row.marker.begin(), row.marker.end());
    marker.insert(marker.end(), {0, 0});
    Bytes dest = loopback_socks(echo.port);
    Bytes frames;
    if (row.version == 2) {
      frames.push_back(0);
      frames.insert(frames.end(), dest.begin(), dest.end());
    }
    Bytes packet = dest;
    packet[0] = 0;  // compact IPv4
    // Payload length in two big-endian bytes, then the payload, which makes the packet 7 + 2 + 4 =
    // 13 bytes.
    packet.insert(packet.end(), {0, 4, 'p', 'i', 'n', 'g'});
    frames.insert(frames.end(), packet.begin(), packet.end());
    const Bytes salt(16, 0x3a);
    const int fd = connect_loopback(server.port());
    const Bytes request = tcp_request(kPsk16, salt, marker, std::string(frames.begin(), frames.end()));
    write_all(fd, std::string(request.begin(), request.end()));
    const TcpAnswer a = read_answer(fd, kPsk16, packet.size());
    ::close(fd);
    // The reply can be compared with the packet as sent, because the echo's source address is the
    // address the packet was sent to and the payload comes back unchanged.
    EXPECT_EQ(a.payload, std::string(packet.begin(), packet.end()));
    EXPECT_TRUE(server.problems().empty()) << server.problems().front();
    ASSERT_EQ(server.uot_packets().size(), 1u);
    EXPECT_EQ(server.uot_packets()[0].version, row.version);
    EXPECT_EQ(server.uot_packets()[0].port, echo.port);
    EXPECT_EQ(server.uot_packets()[0].payload, 4u);
  }
}

// One datagram to a UDP echo and its reply, per kind of datagram sealing.
TEST(ShadowsocksServer, UdpRoundTrip) {
  UdpEcho echo;
  const std::uint16_t echo_port = echo.port;

  struct Row {
    const char* method;
    const Bytes& psk;
    unsigned rounds;  // 0: AES with a separate header
  };
  for (const Row& row : {Row{"2022-blake3-aes-256-gcm", kPsk32, 0}, Row{"2022-blake3-chacha8-poly1305", kPsk32, 8},
                         Row{"2022-blake3-aes-128-gcm", kPsk16, 0}}) {
    SCOPED_TRACE(row.method);
    ShadowsocksServer server({.method = row.method, .password = psk_text(row.psk)});
    const std::uint64_t session = 0x0102030405060708ull;
    // The 16-byte header: the session id, then a packet id left at zero.
    Bytes plain(16);
    base::wire::store_be64(base::ByteSpan(plain).first(8), session);
    // Type 0, the timestamp and a zero padding length, 1 + 8 + 2 = 11 bytes, with the destination
    // and "ping" after them.
    Bytes body(11);
    base::wire::store_be64(base::ByteSpan(body).subspan(1), static_cast<std::uint64_t>(std::time(nullptr)));
    body.insert(body.end(), {1, 127, 0, 0, 1, static_cast<std::uint8_t>(echo_port >> 8),
                             static_cast<std::uint8_t>(echo_port), 'p', 'i', 'n', 'g'});
    plain.insert(plain.end(), body.begin(), body.end());
    const auto algorithm = row.psk.size() == 16 ? crypto::AeadAlgorithm::Aes128Gcm : crypto::AeadAlgorithm::Aes256Gcm;
    const crypto::ChaChaKey chacha_key(row.psk.data(), 32);

    Bytes dgram;
    if (row.rounds == 0) {
      // Subkey and nonce both come from the header in the clear: its first 8 bytes serve as the
      // salt and its last 12 as the nonce. They must be taken before the header is encrypted.
      crypto::AeadContext ctx = subkey_cipher(algorithm, row.psk, base::ConstByteSpan(plain).first(8));
      Nonce n;
      std::copy(plain.begin() + 4, plain.begin() + 16, n.begin());
      std::array<std::uint8_t, 16> header;
      std::copy_n(plain.begin(), 16, header.begin());
      // The header is a single AES block encrypted under the key itself, not the subkey, so that
      // the receiver can recover the session id and from it derive the subkey. The datagram is
      // then 16 + 22 + 16 = 54 bytes.
      crypto::AesBlock::create(row.psk)->encrypt(header, header);
      dgram.assign(header.begin(), header.end());
      seal_onto(ctx, n, dgram, body);
    } else {
      std::array<std::uint8_t, 24> nonce{};
      nonce[3] = 9;
      std::array<std::uint8_t, 16> tag;
      // Here header and body are sealed together, in place, under the key itself with no subkey.
      // `plain` holds ciphertext afterwards, and the nonce goes in front unencrypted: 24 + 38 + 16
      // = 78 bytes.
      ASSERT_TRUE(crypto::xchacha_poly1305_seal(row.rounds, chacha_key, nonce, plain, tag));
      dgram.assign(nonce.begin(), nonce.end());
      dgram.insert(dgram.end(), plain.begin(), plain.end());
      dgram.insert(dgram.end(), tag.begin(), tag.end());
    }
    const int fd = bind_reusable(SOCK_DGRAM, "127.0.0.1", 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    // Bounds the wait, so a lost reply fails the test and does not hang it in recv.
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    Bytes reply(2048);
    reply.resize(static_cast<std::size_t>(::recv(fd, reply.data(), reply.size(), 0)));
    ::close(fd);

    Bytes opened;
    if (row.rounds == 0) {
      std::array<std::uint8_t, 16> header;
      std::copy_n(reply.begin(), 16, header.begin());
      // The sending steps in reverse: the header block has to be decrypted first, since the
      // reply's subkey and nonce are taken from the header it carries and not from the one sent.
      crypto::AesBlock::create(row.psk)->decrypt(header, header);
      crypto::AeadContext ctx = subkey_cipher(algorithm, row.psk, base::ConstByteSpan(header).first(8));
      Nonce n;
      std::copy(header.begin() + 4, header.end(), n.begin());
      opened.assign(reply.begin() + 16, reply.end());
      ASSERT_TRUE(ctx.open_in_place(n, opened));
      opened.resize(opened.size() - 16);
    } else {
      std::array<std::uint8_t, 24> nonce;
      std::copy_n(reply.begin(), 24, nonce.begin());
      std::array<std::uint8_t, 16> tag;
      std::copy(reply.end() - 16, reply.end(), tag.begin());
      Bytes data(reply.begin() + 24, reply.end() - 16);
      ASSERT_TRUE(crypto::xchacha_poly1305_open(row.rounds, chacha_key, nonce, data, tag));
      // Skips the 16 header bytes that were sealed with the body, so that after either branch
      // `opened` starts at the type byte.
      opened.assign(data.begin() + 16, data.end());
    }
    // type 1, timestamp, our session, no padding, the echo as source, payload
    ASSERT_GE(opened.size(), 19u + 7u + 4u);
    EXPECT_EQ(opened[0], 1);
    // Type and timestamp take the first 9 bytes, the client's session id the next 8 and the
    // padding length 2 more, which puts the source address at offset 19.
    EXPECT_EQ(base::wire::load_be64(base::ConstByteSpan(opened).subspan(9)), session);
    EXPECT_EQ(Bytes(opened.begin() + 19, opened.end()),
              (Bytes{1, 127, 0, 0, 1, static_cast<std::uint8_t>(echo_port >> 8), static_cast<std::uint8_t>(echo_port),
                     'p', 'i', 'n', 'g'}));
    EXPECT_TRUE(server.problems().empty()) << server.problems().front();
    ASSERT_EQ(server.udp_requests().size(), 1u);
    EXPECT_EQ(server.udp_requests()[0].client_session, session);
    EXPECT_EQ(server.udp_requests()[0].payload, 4u);
  }
}

// ss-tunnel forwards a local port through the server to a fixed
// destination: one for TCP, one (-U) for UDP, per classic method.
TEST(ShadowsocksServer, ClassicMethodsServeSsTunnel) {
  const auto program = find_program("ss-tunnel");
  if (!program) GTEST_SKIP() << "ss-tunnel (shadowsocks-libev) is not installed";
  Server echo(echo_back);
  UdpEcho udp_echo;
  for (const char* method : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
    SCOPED_TRACE(method);
    ShadowsocksServer server({.method = method, .password = "pw"});
    const std::uint16_t tcp_local = free_dual_loopback_port();
    const std::uint16_t udp_local = free_dual_loopback_port();
    auto tunnel = [&](std::uint16_t local, std::uint16_t dest, const char* mode) {
      std::vector<std::string> argv{*program,
                                    "-s",
                                    "127.0.0.1",
                                    "-p",
                                    std::to_string(server.port()),
                                    "-l",
                                    std::to_string(local),
                                    "-b",
                                    "127.0.0.1",
                                    "-k",
                                    "pw",
                                    "-m",
                                    method,
                                    "-L",
                                    "127.0.0.1:" + std::to_string(dest)};
      // An empty mode must add no argument at all, since the program would still receive an empty
      // string as one.
      if (*mode) argv.push_back(mode);
      return std::make_unique<ChildProcess>(argv);
    };
    auto tcp_tunnel = tunnel(tcp_local, echo.port(), "");
    auto udp_tunnel = tunnel(udp_local, udp_echo.port, "-U");

    int fd = -1;
    // The tunnel needs a moment before it listens, so connecting is retried, with a new socket for
    // each attempt. The one that connects stays open in `fd` for the exchange below.
    ASSERT_TRUE(eventually(
        [&] {
          fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in sa{};
          sa.sin_family = AF_INET;
          sa.sin_port = htons(tcp_local);
          sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return true;
          ::close(fd);
          return false;
        },
        std::chrono::seconds(10)));
    write_all(fd, "hello");
    EXPECT_EQ(read_n(fd, 5), "hello");
    ::close(fd);

    const int udp = bind_reusable(SOCK_DGRAM, "127.0.0.1", 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(udp_local);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    // A datagram sent before the tunnel has bound its port is lost without notice, so each attempt
    // sends again and waits up to 100 ms. The server may therefore see several pings, which is why
    // the check below asks for at least one UDP request and not exactly one.
    EXPECT_TRUE(eventually(
        [&] {
          ::sendto(udp, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
          pollfd p{udp, POLLIN, 0};
          if (::poll(&p, 1, 100) != 1) return false;
          char buf[64];
          const auto r = ::recv(udp, buf, sizeof buf, 0);
          got.assign(buf, r > 0 ? static_cast<std::size_t>(r) : 0);
          return true;
        },
        std::chrono::seconds(10)));
    ::close(udp);
    EXPECT_EQ(got, "ping");

    EXPECT_TRUE(server.problems().empty()) << server.problems().front();
    ASSERT_FALSE(server.tcp_requests().empty());
    EXPECT_EQ(server.tcp_requests()[0].port, echo.port());
    ASSERT_FALSE(server.udp_requests().empty());
    EXPECT_EQ(server.udp_requests()[0].port, udp_echo.port);
    tcp_tunnel->stop();
    udp_tunnel->stop();
  }
}

}  // namespace
}  // namespace vexa::testing

// The in-test ShadowsocksR server against bytes made here by hand from the
// wire layouts: its generator and padding rules against the published
// numbers, its ciphers against the NIST and RFC 8439 vectors, then each of
// its layers by a client written out in this file.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/wire.hpp"
#include "crypto/aes_block.hpp"
#include "crypto/checksum.hpp"
#include "crypto/rc4.hpp"
#include "support/eventually.hpp"
#include "support/hex.hpp"
#include "support/loopback_server.hpp"
#include "support/ssr_peer_wire.hpp"
#include "support/ssr_server.hpp"
#include "support/udp_echo.hpp"

namespace vexa::testing {
namespace {

using ssr_peer::Bytes;
namespace wire = base::wire;

// Pins the generator step by step. Each output is the sum of the two state words as the step
// leaves them: from {1, 2} the state becomes {2, 0x800043} and the result is 0x800045, then
// {0x800043, 0x18000C1} and 0x2000104. The old second word moves into the first place.
TEST(SsrPeerWire, XorShiftAndSeeds) {
  ssr_peer::XorShift128Plus g;
  g.s[0] = 1;
  g.s[1] = 2;
  EXPECT_EQ(g.next(), 0x800045u);
  EXPECT_EQ(g.s[0], 2u);
  EXPECT_EQ(g.s[1], 0x800043u);
  EXPECT_EQ(g.next(), 0x2000104u);
  EXPECT_EQ(g.s[0], 0x800043u);
  EXPECT_EQ(g.s[1], 0x18000C1u);

  // An all-zero state is a fixed point of xorshift, so a fresh generator yields zeros until it is
  // seeded.
  ssr_peer::XorShift128Plus zero;
  EXPECT_EQ(zero.next(), 0u);
  EXPECT_EQ(zero.s[0] | zero.s[1], 0u);

  // The bytes 0 to 15 in order show the byte order of the seed: each state word is loaded
  // little-endian, so byte 0 ends up lowest in the first word and byte 8 lowest in the second.
  Bytes seed(16);
  for (std::size_t i = 0; i < 16; ++i) seed[i] = static_cast<std::uint8_t>(i);
  g.init_from_bin(seed);
  EXPECT_EQ(g.s[0], 0x0706050403020100u);
  EXPECT_EQ(g.s[1], 0x0F0E0D0C0B0A0908u);

  // Seeding with a length also runs the generator. The length 300 is 0x012C, and four xorshift128+
  // steps from the state {0x012C, 0} give exactly these two words; a different number of warm-up
  // steps would change every padding length drawn later.
  g.init_from_bin_with_length(Bytes(16, 0), 300);
  EXPECT_EQ(g.s[0], 0x4B00009612C000u);
  EXPECT_EQ(g.s[1], 0x9640436Cu);
}

TEST(SsrPeerWire, ChainPaddingTables) {
  const Bytes zero(16, 0);
  ssr_peer::XorShift128Plus g;
  const ssr_peer::ChainSizes none;
  struct Case {
    std::size_t length;
    std::size_t padding;
  };
  // Variant A, with 4 as the overhead argument. The last lengths pin the edge: 1440 bytes still
  // get 12 bytes of padding, 1441 get none.
  for (const Case c : {Case{100, 628}, {401, 293}, {1000, 36}, {1301, 22}, {1440, 12}, {1441, 0}, {0, 0}}) {
    EXPECT_EQ(ssr_peer::chain_padding(ssr_peer::ChainVariant::A, c.length, zero, g, none, 4), c.padding) << c.length;
    // The split is drawn from wherever the padding call left `g`, so it has to be checked here,
    // before the next case moves the generator on. Both ends of a connection depend on this order
    // of draws.
    if (c.length == 100) {
      EXPECT_EQ(ssr_peer::chain_split(g, 628), 198u);
    }
  }
  // Variant B pads up to a size from its lists, so length, overhead 4 and padding add up to an
  // entry: 0 + 4 + 96 = 100, 401 + 4 + 95 = 500 and 1301 + 4 + 95 = 1400 come from the first list,
  // 100 + 4 + 796 = 900 and 1000 + 4 + 435 = 1439 from the second.
  ssr_peer::ChainSizes b;
  b.first = {100, 500, 1000, 1400};
  b.second = {50, 300, 700, 900, 1100, 1200, 1300, 1439};
  for (const Case c : {Case{0, 96}, {100, 796}, {401, 95}, {1000, 435}, {1301, 95}, {1439, 0}, {1440, 0}})
    EXPECT_EQ(ssr_peer::chain_padding(ssr_peer::ChainVariant::B, c.length, zero, g, b, 4), c.padding) << c.length;

  EXPECT_EQ(ssr_peer::chain_udp_padding(g, zero), 0u);

  // Lists made from a key depend on the password, so only their shape is checked here: how many
  // entries each may have, ascending order, and entries below 1440.
  for (const auto* password : {"a", "password", "ssr test key 3"}) {
    const auto sizes = ssr_peer::ChainSizes::from_key(ssr_peer::password_key(password, 16));
    EXPECT_GE(sizes.first.size(), 4u);
    EXPECT_LE(sizes.first.size(), 11u);
    EXPECT_GE(sizes.second.size(), 8u);
    EXPECT_LE(sizes.second.size(), 23u);
    for (const auto* list : {&sizes.first, &sizes.second}) {
      EXPECT_TRUE(std::is_sorted(list->begin(), list->end()));
      for (const auto v : *list) EXPECT_LT(v, 1440);
    }
  }
}

TEST(SsrPeerWire, PaddingLengthHeader) {
  struct Case {
    std::size_t n;
    Bytes head;
  };
  // The number in the head counts the head itself as well as the padding. 127 bytes still fit the
  // one-byte form as 127 + 1 = 0x80; 128 need the marker 0xFF and a big-endian 16-bit number, 128
  // + 3 = 0x0083.
  for (const auto& c : {Case{0, {0x01}}, {127, {0x80}}, {128, {0xFF, 0x00, 0x83}}}) {
    Bytes out;
    ssr_peer::push_rand_len(out, Bytes(c.n, 0xAA));
    ASSERT_EQ(out.size(), c.head.size() + c.n);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(c.head.size())), c.head) << c.n;
  }
}

TEST(SsrPeerWire, CipherNames) {
  // Lookup ignores case but takes whole names only: the refused list holds "aes-256-cfb8", which
  // merely begins with a known name, and the empty string.
  for (const auto* name : {"rc4-md5", "RC4-MD5", "Aes-256-Cfb", "none", "chacha20", "xchacha20"})
    EXPECT_NE(ssr_peer::find_cipher(name), nullptr) << name;
  for (const auto* name : {"", "aes-128-gcm", "aes-256-cfb8", "chacha20-ietf-poly1305"})
    EXPECT_EQ(ssr_peer::find_cipher(name), nullptr) << name;
  // The three ChaCha20 forms differ in nonce length, and the IV length is what tells a peer how
  // many bytes to take off the front of a stream, so the lengths are pinned by name.
  EXPECT_EQ(ssr_peer::find_cipher("chacha20-ietf")->iv_len, 12u);
  EXPECT_EQ(ssr_peer::find_cipher("xchacha20")->iv_len, 24u);
  EXPECT_EQ(ssr_peer::find_cipher("chacha20")->iv_len, 8u);
  EXPECT_EQ(ssr_peer::find_cipher("none")->iv_len, 0u);
}

// NIST SP 800-38A F.5.1 and F.3.13 (first block), RFC 8439 A.1 test 1
// (the 8-byte nonce form gives the same block for an all-zero nonce).
TEST(SsrPeerWire, CipherVectors) {
  struct Case {
    const char* name;
    const char* key;
    const char* iv;
    const char* plain;
    const char* cipher;
  };
  const Case cases[] = {
      {"aes-128-ctr", "2b7e151628aed2a6abf7158809cf4f3c", "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       "6bc1bee22e409f96e93d7e117393172a", "874d6191b620e3261bef6864990db6ce"},
      {"aes-128-cfb", "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
       "6bc1bee22e409f96e93d7e117393172a", "3b3fd92eb72dad20333449f8e83cfb4a"},
      {"chacha20-ietf", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
       "0000000000000000000000000000000000000000000000000000000000000000",
       "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"},
      {"chacha20", "0000000000000000000000000000000000000000000000000000000000000000", "0000000000000000",
       "0000000000000000000000000000000000000000000000000000000000000000",
       "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"},
  };
  // Encrypts each plaintext in a single call; the last argument of make_cipher is false for
  // encryption and true for decryption.
  for (const auto& c : cases) {
    Bytes data = hex(c.plain);
    ssr_peer::make_cipher(*ssr_peer::find_cipher(c.name), hex(c.key), hex(c.iv), false)->apply(data);
    EXPECT_EQ(data, hex(c.cipher)) << c.name;
  }
}

// Every kind gives the same bytes however a stream is cut, and its
// decrypting side gives the plaintext back.
TEST(SsrPeerWire, CiphersCutAnywhere) {
  const Bytes plain = ssr_peer::random_bytes(1000);
  // "none" is left out because the check below wants the ciphertext to differ from the plaintext.
  for (const auto* name : {"aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "aes-128-cfb", "aes-192-cfb", "aes-256-cfb",
                           "rc4-md5", "chacha20-ietf", "xchacha20", "chacha20"}) {
    const auto& spec = *ssr_peer::find_cipher(name);
    const Bytes key = ssr_peer::random_bytes(spec.key_len);
    const Bytes iv = ssr_peer::random_bytes(spec.iv_len);
    Bytes whole = plain;
    ssr_peer::make_cipher(spec, key, iv, false)->apply(whole);
    EXPECT_NE(whole, plain) << name;
    Bytes cut = plain;
    auto enc = ssr_peer::make_cipher(spec, key, iv, false);
    std::size_t at = 0;
    // The cuts fall after 1, 4, 67, 131, 196, 396 and 413 bytes, off the 16-byte and 64-byte block
    // boundaries, so a cipher that restarted or dropped a partial block between calls would differ
    // from `whole`. The remaining 587 bytes go in one call.
    for (const std::size_t step : {1u, 3u, 63u, 64u, 65u, 200u, 17u}) {
      enc->apply(base::ByteSpan(cut).subspan(at, step));
      at += step;
    }
    enc->apply(base::ByteSpan(cut).subspan(at));
    EXPECT_EQ(cut, whole) << name;
    auto dec = ssr_peer::make_cipher(spec, key, iv, true);
    // Decryption is cut at another place than encryption was, since a receiver does not see the
    // sender's boundaries.
    dec->apply(base::ByteSpan(cut).first(7));
    dec->apply(base::ByteSpan(cut).subspan(7));
    EXPECT_EQ(cut, plain) << name;
  }
}

// ---- a client written out by hand ----

Bytes socks_loopback(std::uint16_t port) {
  Bytes out = {0x01, 127, 0, 0, 1, 0, 0};
  wire::store_be16(base::ByteSpan(out).subspan(5), port);
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes le32(std::uint32_t v) {
  Bytes b(4);
  wire::store_le32(b, v);
  return b;
}

// `n` must not exceed the size of `b`; nothing here checks it.
Bytes first(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

sockaddr_in loopback_to(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// A blocking connection to the server whose reads give up after a while.
class HandConn {
 public:
  explicit HandConn(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Twenty seconds on every receive, so that a server that never answers turns into a failed
    // expectation and not into a test run that hangs.
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const sockaddr_in sa = loopback_to(port);
    ::connect(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  }
  ~HandConn() { ::close(fd_); }
  HandConn(const HandConn&) = delete;
  HandConn& operator=(const HandConn&) = delete;

  void send(const Bytes& b) { write_all(fd_, std::string(b.begin(), b.end())); }
  // Shuts both directions but keeps the descriptor open until the destructor, so another thread
  // still inside a write on it is released without the number being reused under it.
  void shut() { ::shutdown(fd_, SHUT_RDWR); }
  Bytes read(std::size_t n) {
    const std::string s = read_n(fd_, n);
    return Bytes(s.begin(), s.end());
  }
  // One receive of whatever has arrived. End of stream, an error and the timeout all come back as
  // an empty result, so callers treat empty as the end.
  Bytes read_some() {
    std::uint8_t buf[65536];
    const auto r = ::recv(fd_, buf, sizeof buf, 0);
    return r > 0 ? Bytes(buf, buf + r) : Bytes{};
  }

 private:
  int fd_;
};

// The client's stream cipher: its IV ahead of its first bytes, the
// server's read ahead of the first reply.
struct HandCipher {
  // Must stay declared ahead of `key` and `iv`: members are initialised in declaration order, and
  // both lengths are read through `spec`. The cipher name has to be a known one, as the lookup
  // result is dereferenced at once.
  const ssr_peer::CipherSpec& spec;
  Bytes key;
  Bytes iv = ssr_peer::random_bytes(spec.iv_len);
  std::unique_ptr<ssr_peer::StreamCipher> enc;
  std::unique_ptr<ssr_peer::StreamCipher> dec;

  HandCipher(const char* cipher, const char* password)
      : spec(*ssr_peer::find_cipher(cipher)), key(ssr_peer::password_key(password, spec.key_len)) {}

  // The first call makes the encryptor and puts the IV in front; later calls carry on the same
  // keystream. Results must therefore go out in the order they were sealed, and none may be
  // dropped. With "none" the IV is zero bytes long and the prefix is empty.
  Bytes seal(Bytes plain) {
    Bytes out;
    if (!enc) {
      out = iv;
      enc = ssr_peer::make_cipher(spec, key, iv, false);
    }
    enc->apply(plain);
    return cat(out, plain);
  }
  // The reply's bytes, given what came off the wire so far; the IV is
  // taken from their front.
  Bytes open(Bytes wire_bytes) {
    // Only the first successful call strips an IV. After that the caller passes each following
    // byte of the stream once and in order, because the decryptor's state moves with them.
    if (!dec) {
      if (wire_bytes.size() < spec.iv_len) return {};
      dec = ssr_peer::make_cipher(spec, key, first(wire_bytes, spec.iv_len), true);
      wire_bytes.erase(wire_bytes.begin(), wire_bytes.begin() + static_cast<std::ptrdiff_t>(spec.iv_len));
    }
    dec->apply(wire_bytes);
    return wire_bytes;
  }
};

constexpr const char* kAllCiphers[] = {"none",          "aes-128-ctr", "aes-192-ctr", "aes-256-ctr",
                                       "aes-128-cfb",   "aes-192-cfb", "aes-256-cfb", "rc4-md5",
                                       "chacha20-ietf", "xchacha20",   "chacha20"};

TEST(SsrServer, OriginRelaysUnderEveryCipher) {
  const auto echo = tcp_echo_server();
  for (const char* name : kAllCiphers) {
    SsrServer server({.cipher = name, .password = "pw"});
    HandCipher cipher(name, "pw");
    HandConn c(server.port());
    // The address and the first payload bytes share one write, while "ssr" comes in a second one
    // without an IV. The server has to separate the address from the data by its format, not by
    // the write boundaries.
    c.send(cipher.seal(cat(socks_loopback(echo->port()), text("hello "))));
    c.send(cipher.seal(text("ssr")));
    // The reply starts with an IV of the server's own, as long as the cipher's, followed by the
    // nine bytes of "hello ssr".
    EXPECT_EQ(cipher.open(c.read(cipher.spec.iv_len + 9)), text("hello ssr")) << name;
    // The session list is filled by the server while the client runs on, so it is polled; a single
    // look right after the reply could come too early.
    ASSERT_TRUE(eventually([&] { return server.sessions().size() == 1; })) << name;
    const auto seen = server.sessions()[0];
    EXPECT_EQ(seen.host, "127.0.0.1");
    EXPECT_EQ(seen.port, echo->port());
    EXPECT_EQ(seen.client_iv, cipher.iv) << name;
    // The streamed text is evaluated only when the expectation fails, that is, when there is a
    // problem to show, so front() is not reached on an empty list.
    EXPECT_TRUE(server.problems().empty()) << name << ": " << server.problems().front();
  }
}

TEST(SsrServer, SessionEndsWithItsByteCounts) {
  const auto echo = tcp_echo_server();
  SsrServer server({.cipher = "chacha20-ietf", .password = "pw"});
  {
    // The connection lives in this block because its closing is what ends the session that is
    // waited for below.
    HandCipher cipher("chacha20-ietf", "pw");
    HandConn c(server.port());
    c.send(cipher.seal(cat(socks_loopback(echo->port()), text("abc"))));
    c.send(cipher.seal(text("defg")));
    EXPECT_EQ(cipher.open(c.read(12 + 7)), text("abcdefg"));
  }
  ASSERT_TRUE(eventually([&] { return !server.sessions().empty() && server.sessions()[0].ended; }));
  // The counts are of payload alone. The client sent 7 address bytes and 3 + 4 data bytes, of
  // which 7 count; the 12-byte IV ahead of the reply does not count downstream.
  EXPECT_EQ(server.sessions()[0].upstream, 7u);
  EXPECT_EQ(server.sessions()[0].downstream, 7u);
}

TEST(SsrServer, WrongPasswordIsAProblem) {
  const auto echo = tcp_echo_server();
  SsrServer server({.cipher = "aes-128-ctr", .password = "pw"});
  {
    // Deciphered under the wrong key the address is garbage, which can announce more bytes than
    // were sent. Leaving the block closes the connection, so the server is not left waiting for
    // them.
    HandCipher cipher("aes-128-ctr", "not the password");
    HandConn c(server.port());
    c.send(cipher.seal(cat(socks_loopback(echo->port()), text("hello"))));
  }
  EXPECT_TRUE(eventually([&] { return !server.problems().empty(); }));
  // Garbage may by chance parse as an address, so a session is allowed to exist; it just must not
  // name the echo's port.
  EXPECT_TRUE(server.sessions().empty() || server.sessions()[0].port != echo->port());
}

// A datagram to the echo and its answer, under the cipher alone.
Bytes udp_round_trip(std::uint16_t server_port, const Bytes& datagram) {
  std::uint16_t own = 0;
  const int fd = bound_loopback_udp(&own);
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const sockaddr_in to = loopback_to(server_port);
  ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  std::uint8_t buf[65536];
  const auto r = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  // An empty result means that no answer came within the timeout, which fails the callers'
  // comparisons.
  return r > 0 ? Bytes(buf, buf + r) : Bytes{};
}

// Unlike the stream, each datagram stands alone: it gets a fresh IV and a fresh cipher state, and
// only the key and the spec are taken from `c`, whose own `iv` and `enc` stay untouched.
Bytes udp_seal(const HandCipher& c, Bytes packet) {
  const Bytes iv = ssr_peer::random_bytes(c.spec.iv_len);
  ssr_peer::make_cipher(c.spec, c.key, iv, false)->apply(packet);
  return cat(iv, packet);
}

// Mirrors udp_seal with the IV found in the datagram itself. A datagram shorter than the IV gives
// an empty packet.
Bytes udp_open(const HandCipher& c, const Bytes& datagram) {
  if (datagram.size() < c.spec.iv_len) return {};
  Bytes packet(datagram.begin() + static_cast<std::ptrdiff_t>(c.spec.iv_len), datagram.end());
  ssr_peer::make_cipher(c.spec, c.key, first(datagram, c.spec.iv_len), true)->apply(packet);
  return packet;
}

TEST(SsrServer, OriginDatagramsRoundTrip) {
  UdpEchoPeer echo;
  for (const char* name : {"none", "aes-256-cfb", "rc4-md5", "chacha20-ietf", "xchacha20"}) {
    SsrServer server({.cipher = name, .password = "pw"});
    const HandCipher cipher(name, "pw");
    // The reply names the address it came from, which here is the echo the request was sent to, so
    // the opened answer must equal the whole request, address included.
    const Bytes packet = cat(socks_loopback(echo.port()), text("ping"));
    const Bytes answer = udp_round_trip(server.port(), udp_seal(cipher, packet));
    EXPECT_EQ(udp_open(cipher, answer), packet) << name;
    ASSERT_EQ(server.datagrams().size(), 1u) << name;
    EXPECT_EQ(server.datagrams()[0].payload, 4u);
    EXPECT_TRUE(server.problems().empty()) << name;
  }
}

// ---- obfs ----

std::string percent_hex(const Bytes& b) {
  std::string out;
  // Room for the percent sign, two hex digits and the terminating zero: the byte 0x0a becomes
  // "%0a".
  char buf[4];
  for (const auto x : b) {
    std::snprintf(buf, sizeof buf, "%%%02x", x);
    out += buf;
  }
  return out;
}

// Reads until the answer head's empty line; the bytes after it.
Bytes after_answer_head(HandConn& c, std::string& head) {
  Bytes got;
  for (;;) {
    const Bytes more = c.read_some();
    // On an early end `head` is left as it was, and the result is empty. An empty result also
    // occurs when the head ended exactly at the end of a read, so only `head` tells the two apart.
    if (more.empty()) return {};
    got = cat(got, more);
    const std::string t(got.begin(), got.end());
    // Searched for in everything collected so far, because the four bytes of the empty line may be
    // divided between two reads.
    if (const auto end = t.find("\r\n\r\n"); end != std::string::npos) {
      head = t.substr(0, end + 4);
      return Bytes(got.begin() + static_cast<std::ptrdiff_t>(end + 4), got.end());
    }
  }
}

TEST(SsrServer, HttpObfsTakesThePathAsStreamBytes) {
  const auto echo = tcp_echo_server();
  struct Case {
    const char* obfs;
    const char* method;
    const char* problem;  // empty: relayed
  };
  for (const auto& k : {Case{"http_simple", "GET", ""}, Case{"http_post", "POST", ""},
                        Case{"http_post", "GET", "http obfs: request line not POST /"}}) {
    SsrServer server({.cipher = "aes-128-ctr", .password = "pw", .obfs = k.obfs});
    HandCipher cipher("aes-128-ctr", "pw");
    HandConn c(server.port());
    // The stream is 16 bytes of IV, 7 of address and 10 of text. The first 20, the IV and 4
    // address bytes, travel percent-encoded in the path and the other 13 follow the request head
    // raw, so the server has to join both parts before deciphering.
    const Bytes stream = cipher.seal(cat(socks_loopback(echo->port()), text("hello http")));
    const std::string request = std::string(k.method) + " /" + percent_hex(first(stream, 20)) +
                                " HTTP/1.1\r\nHost: h:8080\r\nUser-Agent: x\r\n\r\n";
    c.send(cat(text(request), Bytes(stream.begin() + 20, stream.end())));
    // A refused request has no answer to read, so only the recorded reason is compared and the
    // rest of the case is skipped.
    if (*k.problem != 0) {
      EXPECT_TRUE(eventually([&] { return !server.problems().empty(); }));
      EXPECT_EQ(server.problems().at(0), k.problem);
      continue;
    }
    std::string head;
    // What follows the head already belongs to the enciphered stream. It is gathered until the
    // 16-byte IV and the ten bytes of text are there, as they may arrive in several reads.
    Bytes reply = after_answer_head(c, head);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    while (reply.size() < 16 + 10) reply = cat(reply, c.read_some());
    EXPECT_EQ(cipher.open(reply), text("hello http")) << k.obfs;
    ASSERT_TRUE(eventually([&] { return server.sessions().size() == 1; }));
    EXPECT_EQ(server.sessions()[0].http_path_bytes, 20u);
    EXPECT_EQ(server.sessions()[0].http_request, request);
    EXPECT_TRUE(server.problems().empty());
  }
}

Bytes random_head_packet(std::size_t n) {
  // `n` random bytes followed by their check value: the complement of the CRC-32, little-endian.
  // The packet is n + 4 bytes long.
  const Bytes body = ssr_peer::random_bytes(n);
  return cat(body, le32(0xFFFFFFFFu - crypto::crc32(body)));
}

TEST(SsrServer, RandomHeadIsCheckedAndAnswered) {
  const auto echo = tcp_echo_server();
  SsrServer server({.cipher = "aes-128-ctr", .password = "pw", .obfs = "random_head"});
  {
    HandCipher cipher("aes-128-ctr", "pw");
    HandConn c(server.port());
    c.send(random_head_packet(20));
    // The answer is read before any stream bytes go out. Its body of 4 to 99 bytes plus the 4-byte
    // check value gives the bounds 8 and 103.
    const Bytes answer = c.read_some();
    ASSERT_GE(answer.size(), 8u);
    ASSERT_LE(answer.size(), 103u);
    EXPECT_EQ(wire::load_le32(base::ConstByteSpan(answer).last(4)),
              0xFFFFFFFFu - crypto::crc32(base::ConstByteSpan(answer).first(answer.size() - 4)));
    c.send(cipher.seal(cat(socks_loopback(echo->port()), text("hello head"))));
    EXPECT_EQ(cipher.open(c.read(16 + 10)), text("hello head"));
    ASSERT_TRUE(eventually([&] { return server.sessions().size() == 1; }));
    // The 20 random bytes and their 4-byte check value.
    EXPECT_EQ(server.sessions()[0].random_head_len, 24u);
    EXPECT_TRUE(server.problems().empty());
  }
  HandConn bad(server.port());
  Bytes wrong = random_head_packet(99);
  // Flips one bit of the check value while the random bytes stay as they were. The server had no
  // problems so far, so the first one listed must come from this connection.
  wrong.back() ^= 1;
  bad.send(wrong);
  EXPECT_TRUE(eventually([&] { return !server.problems().empty(); }));
  EXPECT_EQ(server.problems().at(0), "random_head: head packet check value wrong");
}

Bytes be16(std::size_t v) {
  // The value is cut to 16 bits, so callers have to keep their lengths below 65536.
  Bytes b(2);
  wire::store_be16(b, static_cast<std::uint16_t>(v));
  return b;
}

Bytes tag10(const Bytes& key, const Bytes& message) { return first(ssr_peer::hmac_sha1(key, message), 10); }

// The ClientHello of the layout, with a 128-byte ticket and `name`.
Bytes client_hello(const Bytes& auth_key, const Bytes& client_id, const std::string& name) {
  // The 32-byte random of the hello doubles as the client's proof: 4 fixed bytes where a time
  // would stand and 18 random ones, then a 10-byte tag over those 22 under `auth_key`.
  Bytes random = cat(hex("5f000000"), ssr_peer::random_bytes(18));
  Bytes body = cat(cat(hex("0303"), random), tag10(auth_key, random));
  // The session id length, 32, so `client_id` must have exactly that many bytes. The server can
  // read the id from here and needs it to build the same `auth_key`.
  body.push_back(0x20);
  body = cat(body, client_id);
  body = cat(body, hex("001cc02bc02fcca9cca8cc14cc13c00ac014c009c013009c0035002f000a 0100"));
  Bytes ext = hex("ff01000100");
  // The server name extension nests three lengths: the extension body, the name list and the name.
  // For "example.com" with 11 characters they are 16, 14 and 11; an empty name gives 5, 3 and 0.
  ext = cat(cat(cat(cat(cat(ext, hex("0000")), be16(name.size() + 5)), be16(name.size() + 3)), Bytes{0}),
            be16(name.size()));
  // Two extension heads: one without a body, then the session ticket with the length 0x0080 for
  // the 128 random bytes appended next.
  ext = cat(cat(ext, text(name)), hex("00170000 0023 0080"));
  ext = cat(ext, ssr_peer::random_bytes(128));
  ext = cat(ext, hex("000d0016001406010603050105030401040303010303020102030005000501000000000012000075500000"
                     "000b00020100000a0006000400170018"));
  body = cat(cat(body, be16(ext.size())), ext);
  // The record length covers the 4-byte handshake head as well as the body. The handshake length
  // has three bytes, of which the highest is written as zero, so the body must stay below 65536.
  return cat(cat(cat(cat(hex("160301"), be16(body.size() + 4)), hex("0100")), be16(body.size())), body);
}

TEST(SsrServer, TlsTicketHandshakeAndRecords) {
  const auto echo = tcp_echo_server();
  enum class Fault { None, HelloTag, FinishTag };
  struct Case {
    const char* obfs;
    Fault fault;
    const char* problem;
  };
  for (const auto& k : {Case{"tls1.2_ticket_auth", Fault::None, ""}, Case{"tls1.2_ticket_fastauth", Fault::None, ""},
                        Case{"tls1.2_ticket_auth", Fault::HelloTag, "tls1.2: ClientHello tag wrong"},
                        Case{"tls1.2_ticket_auth", Fault::FinishTag, "tls1.2: client finish tag wrong"}}) {
    SsrServer server({.cipher = "aes-128-ctr", .password = "pw", .obfs = k.obfs});
    HandCipher cipher("aes-128-ctr", "pw");
    HandConn c(server.port());
    const Bytes client_id = ssr_peer::random_bytes(32);
    // The key of all the tags in this handshake, on both sides: the cipher's key followed by the
    // client's session id.
    const Bytes auth_key = cat(cipher.key, client_id);
    Bytes hello = client_hello(auth_key, client_id, "example.com");
    // Byte 40 lies inside the tag. The record head, the handshake head and the version take 11
    // bytes, the tagged part of the random runs from 11 to 32, and the tag itself from 33 to 42.
    if (k.fault == Fault::HelloTag) hello[40] ^= 1;
    c.send(hello);
    if (k.fault == Fault::HelloTag) {
      EXPECT_TRUE(eventually([&] { return !server.problems().empty(); }));
      EXPECT_EQ(server.problems().at(0), k.problem);
      continue;
    }
    Bytes server_hello = c.read(5);
    ASSERT_EQ(first(server_hello, 3), hex("160303"));
    // After the 5-byte head comes the rest of the first record, then the 6-byte ChangeCipherSpec
    // record and a finish record of 5 + 32 = 37 bytes.
    server_hello = cat(server_hello, c.read(wire::load_be16(base::ConstByteSpan(server_hello).subspan(3)) + 6 + 37));
    ASSERT_GE(server_hello.size(), 76u);
    // The server's random is built like the client's: 22 bytes from offset 11, then their tag from
    // offset 33.
    EXPECT_EQ(Bytes(server_hello.begin() + 33, server_hello.begin() + 43),
              tag10(auth_key, Bytes(server_hello.begin() + 11, server_hello.begin() + 33)));
    // The last ten bytes of the whole answer are a tag over everything before them, so a change in
    // any of the three records would show here.
    EXPECT_EQ(Bytes(server_hello.end() - 10, server_hello.end()),
              tag10(auth_key, first(server_hello, server_hello.size() - 10)));
    // The client's ChangeCipherSpec of 6 bytes and the head of a finish record announcing 0x20
    // bytes: 22 random ones here and the 10-byte tag over all 33 bytes so far.
    Bytes finish = cat(hex("140303000101 1603030020"), ssr_peer::random_bytes(22));
    finish = cat(finish, tag10(auth_key, finish));
    if (k.fault == Fault::FinishTag) finish.back() ^= 1;
    const Bytes stream = cipher.seal(cat(socks_loopback(echo->port()), text("hello tls")));
    // The first data record follows the finish in the same write, without waiting, so the server
    // must not drop bytes it read beyond the finish.
    c.send(cat(cat(cat(finish, hex("170303")), be16(stream.size())), stream));
    if (k.fault == Fault::FinishTag) {
      EXPECT_TRUE(eventually([&] { return !server.problems().empty(); }));
      EXPECT_EQ(server.problems().at(0), k.problem);
      continue;
    }
    Bytes payload;
    // The IV and the text may come in separate records, so record bodies are joined until all 25
    // bytes are there, and only then deciphered.
    while (payload.size() < 16 + 9) {
      const Bytes head = c.read(5);
      ASSERT_EQ(first(head, 3), hex("170303"));
      payload = cat(payload, c.read(wire::load_be16(base::ConstByteSpan(head).subspan(3))));
    }
    EXPECT_EQ(cipher.open(payload), text("hello tls")) << k.obfs;
    ASSERT_TRUE(eventually([&] { return server.sessions().size() == 1; }));
    const auto seen = server.sessions()[0];
    EXPECT_EQ(seen.tls_server_name, "example.com");
    EXPECT_EQ(seen.tls_ticket_len, 128u);
    // The client sent a single data record, so the largest one seen is the whole stream: 16 bytes
    // of IV, 7 of address and 9 of text.
    EXPECT_EQ(seen.tls_max_record, stream.size());
    EXPECT_TRUE(server.problems().empty()) << server.problems().front();
  }
}

// ---- protocols ----

Bytes le16(std::size_t v) {
  Bytes b(2);
  wire::store_le16(b, static_cast<std::uint16_t>(v));
  return b;
}

// The head ahead of `n` padding bytes; its number includes the head itself. 20 bytes give the
// single byte 21, 200 give 0xFF and then 203 in 16 bits. `be` picks the byte order, big-endian for
// auth_sha1_v4 and little-endian for the auth_aes128 protocols.
Bytes padding_head(std::size_t n, bool be) {
  if (n < 128) return {static_cast<std::uint8_t>(n + 1)};
  return cat({0xFF}, be ? be16(n + 3) : le16(n + 3));
}

// What every hand-made protocol client does: frames the client's writes
// (the first one behind the authentication header) with `pad` padding
// bytes, and takes the payload of the server's complete frames off `in`.
class HandProtocol {
 public:
  virtual ~HandProtocol() = default;
  virtual Bytes encode(const Bytes& data, std::size_t pad) = 0;
  virtual Bytes decode(Bytes& in) = 0;
};

// Distinct bytes, so that a server reading the id in another order or from a shifted offset would
// report something else.
constexpr std::array<std::uint8_t, 4> kClientId = {0xC1, 0xC2, 0xC3, 0xC4};
constexpr std::uint32_t kConnectionId = 0x123456;
constexpr std::uint32_t kTime = 0x5F000001;

class HandSha1V4 final : public HandProtocol {
 public:
  HandSha1V4(Bytes iv, Bytes key) : iv_(std::move(iv)), key_(std::move(key)) {}

  Bytes encode(const Bytes& data, std::size_t pad) override {
    // Head and padding together, so padding.size() below already includes the one or three head
    // bytes.
    const Bytes padding = cat(padding_head(pad, true), ssr_peer::random_bytes(pad));
    if (sent_header_) {
      // The 8 covers the length, its check value and the Adler-32: 2 + 2 + 4. "data" with 3 bytes
      // of padding gives 4 + 4 + 8 = 16.
      Bytes f = be16(data.size() + padding.size() + 8);
      // At this point `f` holds just the two length bytes, and the low half of their CRC-32 lets
      // the receiver verify the length before waiting for that many bytes.
      f = cat(cat(cat(f, le16(crypto::crc32(f) & 0xFFFF)), padding), data);
      return cat(f, le32(crypto::adler32(f)));
    }
    sent_header_ = true;
    // The first frame has 28 fixed bytes: length 2, CRC 4, time, client id and connection id 12,
    // tag 10. With 10 bytes of data and 20 of padding behind a one-byte head it is 10 + 21 + 28 =
    // 59 long.
    const Bytes len = be16(data.size() + padding.size() + 28);
    // The CRC also takes in the protocol's name and the cipher key, neither of which is sent, so
    // the length checks out only for a peer that shares both.
    Bytes f = cat(len, le32(crypto::crc32(cat(cat(len, text("auth_sha1_v4")), key_))));
    f = cat(cat(cat(f, padding), le32(kTime)), Bytes(kClientId.begin(), kClientId.end()));
    f = cat(cat(f, le32(kConnectionId)), data);
    // The tag is keyed with the stream's IV and the cipher key, which binds the header to this
    // connection. That is why `iv_` must be the IV the cipher layer sends.
    return cat(f, tag10(cat(iv_, key_), f));
  }

  Bytes decode(Bytes& in) override {
    Bytes out;
    while (in.size() >= 4) {
      const std::size_t len = wire::load_be16(in);
      EXPECT_EQ(wire::load_le16(base::ConstByteSpan(in).subspan(2)), crypto::crc32(first(in, 2)) & 0xFFFF);
      // An incomplete frame stays in `in` whole, to be looked at again once the caller has
      // appended more bytes.
      if (in.size() < len) break;
      EXPECT_EQ(wire::load_le32(base::ConstByteSpan(in).subspan(len - 4)), crypto::adler32(first(in, len - 4)));
      // The padding number counts its own head, so the payload starts at 4 plus that number: a
      // byte of 4 means 3 bytes of padding and data from offset 8. The marker 0xFF moves the
      // number to the two bytes after it.
      const std::size_t start = (in[4] == 0xFF ? wire::load_be16(base::ConstByteSpan(in).subspan(5)) : in[4]) + 4u;
      out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(start),
                 in.begin() + static_cast<std::ptrdiff_t>(len - 4));
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(len));
    }
    return out;
  }

 private:
  Bytes iv_;
  Bytes key_;
  bool sent_header_ = false;
};

class HandAes128 final : public HandProtocol {
 public:
  HandAes128(bool md5, Bytes iv, Bytes key, std::uint32_t user_id, Bytes user_key)
      : md5_(md5), iv_(std::move(iv)), key_(std::move(key)), user_id_(user_id), user_key_(std::move(user_key)) {}

  Bytes encode(const Bytes& data, std::size_t pad) override {
    if (sent_header_) return packet(data, pad);
    sent_header_ = true;
    const Bytes head_key = cat(iv_, key_);
    const Bytes check = {0x5A};
    Bytes block = cat(cat(le32(kTime), Bytes(kClientId.begin(), kClientId.end())), le32(kConnectionId));
    // The 16-byte block is complete with the packet's total length and the padding length. The 35
    // fixed bytes are 1 + 6 for the check byte and its MAC, 4 for the user id, 16 for the block, 4
    // for its MAC and 4 for the closing MAC.
    block = cat(cat(block, le16(data.size() + pad + 35)), le16(pad));
    auto aes = crypto::AesBlock::create(
        ssr_peer::password_key(ssr_peer::b64(user_key_) + (md5_ ? "auth_aes128_md5" : "auth_aes128_sha1"), 16));
    // Enciphers the single block in place, so from here on `block` is the ciphertext, and the MAC
    // over `id_block` is computed over what is really sent.
    aes->encrypt(std::span<const std::uint8_t, 16>(block.data(), 16), std::span<std::uint8_t, 16>(block.data(), 16));
    const Bytes id_block = cat(le32(user_id_), block);
    // The front part is authenticated with the IV and the cipher key, which the server can check
    // before it knows the user; only the closing MAC needs the user key.
    Bytes p = cat(cat(check, first(mac(head_key, check), 6)), id_block);
    p = cat(cat(cat(p, first(mac(head_key, id_block), 4)), ssr_peer::random_bytes(pad)), data);
    return cat(p, first(mac(user_key_, p), 4));
  }

  Bytes decode(Bytes& in) override {
    Bytes out;
    while (in.size() >= 4) {
      // Each frame's MAC key ends in its number, counted from 1 and raised only when a frame is
      // complete. A lost, repeated or reordered frame would therefore fail the check.
      const Bytes k = cat(user_key_, le32(recv_id_));
      EXPECT_EQ(Bytes(in.begin() + 2, in.begin() + 4), first(mac(k, first(in, 2)), 2));
      const std::size_t len = wire::load_le16(in);
      if (in.size() < len) break;
      EXPECT_EQ(Bytes(in.begin() + static_cast<std::ptrdiff_t>(len - 4), in.begin() + static_cast<std::ptrdiff_t>(len)),
                first(mac(k, first(in, len - 4)), 4));
      // Same rule as in auth_sha1_v4, but the long form is little-endian here.
      const std::size_t start = 4u + (in[4] == 0xFF ? wire::load_le16(base::ConstByteSpan(in).subspan(5)) : in[4]);
      out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(start),
                 in.begin() + static_cast<std::ptrdiff_t>(len - 4));
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(len));
      ++recv_id_;
    }
    return out;
  }

 private:
  Bytes mac(const Bytes& key, const Bytes& message) const {
    return md5_ ? ssr_peer::hmac_md5(key, message) : ssr_peer::hmac_sha1(key, message);
  }

  Bytes packet(const Bytes& data, std::size_t pad) {
    // The counter moves once for each framed packet; the authentication header does not use it, so
    // the first packet after the header has number 1.
    const Bytes k = cat(user_key_, le32(pack_id_++));
    // The fixed part is 2 bytes of length, 2 and 4 of MACs, and a padding head of one byte or
    // three: 9 or 11. Three bytes of data with 200 of padding make 214.
    const Bytes len = le16(data.size() + pad + (pad < 128 ? 9 : 11));
    Bytes p = cat(cat(len, first(mac(k, len), 2)), padding_head(pad, false));
    p = cat(cat(p, ssr_peer::random_bytes(pad)), data);
    return cat(p, first(mac(k, p), 4));
  }

  bool md5_;
  Bytes iv_;
  Bytes key_;
  std::uint32_t user_id_;
  Bytes user_key_;
  bool sent_header_ = false;
  std::uint32_t pack_id_ = 1;
  std::uint32_t recv_id_ = 1;
};

class HandChain final : public HandProtocol {
 public:
  HandChain(ssr_peer::ChainVariant variant, Bytes iv, Bytes key, std::uint32_t user_id, Bytes user_key)
      : variant_(variant), iv_(std::move(iv)), key_(std::move(key)), user_id_(user_id), user_key_(std::move(user_key)) {
    if (variant_ == ssr_peer::ChainVariant::B) sizes_ = ssr_peer::ChainSizes::from_key(key_);
  }

  // The padding is the generator's: `pad` is not used.
  Bytes encode(const Bytes& data, std::size_t) override {
    Bytes out;
    // The header is followed by a packet even when there is no data.
    const bool opening = !enc_;
    if (opening) out = header();
    // Data goes out in pieces of at most 2800 bytes, so 8000 become 2800, 2800 and 2400. The
    // second condition gives an empty first write its one packet; a later empty write yields
    // nothing.
    for (std::size_t at = 0; at < data.size() || (opening && at == 0); at += 2800) {
      const std::size_t n = std::min<std::size_t>(2800, data.size() - at);
      out = cat(out, packet(Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                                  data.begin() + static_cast<std::ptrdiff_t>(at + n))));
    }
    return out;
  }

  Bytes decode(Bytes& in) override {
    Bytes out;
    while (in.size() >= 4) {
      // The length is masked with bytes 14 and 15 of the previous server hash, so it can be read
      // only after all earlier packets were taken in order.
      const std::size_t len = std::size_t(in[0] ^ server_hash_[14]) | std::size_t(in[1] ^ server_hash_[15]) << 8;
      // An incomplete packet runs this again on the next call, so it relies on the same hash and
      // length giving the same padding and leaving the generator in the same place for the split
      // below.
      const std::size_t pad = ssr_peer::chain_padding(variant_, len, server_hash_, server_random_, sizes_, 4);
      if (in.size() < pad + len + 4) break;
      const Bytes m = ssr_peer::hmac_md5(cat(user_key_, le32(recv_id_)), first(in, 2 + pad + len));
      EXPECT_EQ(Bytes(in.begin() + static_cast<std::ptrdiff_t>(2 + pad + len),
                      in.begin() + static_cast<std::ptrdiff_t>(4 + pad + len)),
                first(m, 2));
      // The padding lies on both sides of the data, and the split is drawn only when there are
      // both data and padding. The condition must match the sender's, or the two generators part
      // ways.
      const std::size_t start = 2 + (len > 0 && pad > 0 ? ssr_peer::chain_split(server_random_, pad) : 0);
      Bytes payload(in.begin() + static_cast<std::ptrdiff_t>(start),
                    in.begin() + static_cast<std::ptrdiff_t>(start + len));
      dec_->apply(payload);
      // The first packet's two leading bytes are not data.
      if (recv_id_ == 1) {
        EXPECT_GE(payload.size(), 2u);
        payload.erase(payload.begin(), payload.begin() + 2);
      }
      out = cat(out, payload);
      // Only two bytes of the MAC are on the wire, but all 16 become the hash that masks the next
      // length and seeds its padding.
      server_hash_ = m;
      ++recv_id_;
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(pad + len + 4));
    }
    return out;
  }

 private:
  Bytes header() {
    const Bytes check = ssr_peer::random_bytes(4);
    // One digest with several uses: bytes 0 to 7 are sent as proof, 8 to 11 mask the user id, 14
    // and 15 mask the first packet's length, and the whole seeds that packet's padding.
    client_hash_ = ssr_peer::hmac_md5(cat(iv_, key_), check);
    Bytes h = cat(check, first(client_hash_, 8));
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<std::uint8_t>(le32(user_id_)[i] ^ client_hash_[8 + i]));
    Bytes block = cat(cat(le32(kTime), Bytes(kClientId.begin(), kClientId.end())), le32(kConnectionId));
    // The last four bytes of the block: 4 as the overhead, which the server reports back, and 0,
    // both little-endian.
    block = cat(block, hex("0400 0000"));
    const char* salt = variant_ == ssr_peer::ChainVariant::A ? "auth_chain_a" : "auth_chain_b";
    auto aes = crypto::AesBlock::create(ssr_peer::password_key(ssr_peer::b64(user_key_) + salt, 16));
    aes->encrypt(std::span<const std::uint8_t, 16>(block.data(), 16), std::span<std::uint8_t, 16>(block.data(), 16));
    h = cat(h, block);
    // Covers the masked user id and the enciphered block, 20 bytes from offset 12. Its first 4
    // bytes close the 36-byte header, and the whole digest starts the chain of the server's
    // packets.
    server_hash_ = ssr_peer::hmac_md5(user_key_, Bytes(h.begin() + 12, h.end()));
    h = cat(h, first(server_hash_, 4));
    // Must be derived here, while `client_hash_` is still the digest of the check bytes; the first
    // packet replaces it. Both directions start from the same RC4 key but keep separate states.
    const Bytes rc4 = ssr_peer::password_key(ssr_peer::b64(user_key_) + ssr_peer::b64(client_hash_), 16);
    enc_.emplace(rc4);
    dec_.emplace(rc4);
    return h;
  }

  Bytes packet(Bytes data) {
    enc_->apply(data);
    const std::size_t len = data.size();
    Bytes p = {static_cast<std::uint8_t>((len & 0xFF) ^ client_hash_[14]),
               static_cast<std::uint8_t>((len >> 8) ^ client_hash_[15])};
    // Computed from the hash of the previous packet, before that is replaced below, which is the
    // order in which the receiver works it out.
    const std::size_t pad = ssr_peer::chain_padding(variant_, len, client_hash_, client_random_, sizes_, 4);
    const Bytes padding = ssr_peer::random_bytes(pad);
    // With no data all the padding goes ahead and no split is drawn, so the generator is used
    // exactly as the receiving side uses it.
    const std::size_t before = len > 0 && pad > 0 ? ssr_peer::chain_split(client_random_, pad) : pad;
    p = cat(cat(p, first(padding, before)), data);
    p = cat(p, Bytes(padding.begin() + static_cast<std::ptrdiff_t>(before), padding.end()));
    // The MAC covers the masked length, padding and ciphertext, under the user key and the
    // packet's number. Two bytes are sent and the full digest is kept as the next hash.
    const Bytes m = ssr_peer::hmac_md5(cat(user_key_, le32(pack_id_++)), p);
    client_hash_ = m;
    return cat(p, first(m, 2));
  }

  ssr_peer::ChainVariant variant_;
  Bytes iv_;
  Bytes key_;
  std::uint32_t user_id_;
  Bytes user_key_;
  ssr_peer::ChainSizes sizes_;
  Bytes client_hash_;
  Bytes server_hash_;
  std::optional<crypto::Rc4> enc_;
  std::optional<crypto::Rc4> dec_;
  ssr_peer::XorShift128Plus client_random_;
  ssr_peer::XorShift128Plus server_random_;
  std::uint32_t pack_id_ = 1;
  std::uint32_t recv_id_ = 1;
};

// The client of `protocol` for user 7 with the user key text `key_text`.
std::unique_ptr<HandProtocol> hand_protocol(const std::string& protocol, const HandCipher& cipher,
                                            const std::string& key_text) {
  // The user key takes another form in each protocol: its MD5 or SHA-1 digest for auth_aes128, the
  // plain text for auth_chain, none at all for auth_sha1_v4. `cipher` must be the one that seals
  // the stream, because its IV enters the header's keys.
  const Bytes k = text(key_text);
  if (protocol == "auth_sha1_v4") return std::make_unique<HandSha1V4>(cipher.iv, cipher.key);
  if (protocol == "auth_aes128_md5")
    return std::make_unique<HandAes128>(true, cipher.iv, cipher.key, 7, ssr_peer::md5(k));
  if (protocol == "auth_aes128_sha1")
    return std::make_unique<HandAes128>(false, cipher.iv, cipher.key, 7, ssr_peer::sha1(k));
  const auto variant = protocol == "auth_chain_a" ? ssr_peer::ChainVariant::A : ssr_peer::ChainVariant::B;
  return std::make_unique<HandChain>(variant, cipher.iv, cipher.key, 7, k);
}

constexpr const char* kFramedProtocols[] = {"auth_sha1_v4", "auth_aes128_md5", "auth_aes128_sha1", "auth_chain_a",
                                            "auth_chain_b"};

TEST(SsrServer, FramedProtocolsBothWays) {
  const auto echo = tcp_echo_server();
  for (const std::string protocol : kFramedProtocols) {
    SsrServer server({.cipher = "aes-128-ctr", .password = "pw", .protocol = protocol, .protocol_param = "7:user key"});
    HandCipher cipher("aes-128-ctr", "pw");
    const auto hand = hand_protocol(protocol, cipher, "user key");
    HandConn c(server.port());
    const Bytes big = ssr_peer::random_bytes(9000);
    // The four writes cover the forms of a frame: the header with short padding, a frame whose 200
    // bytes need the three-byte padding head, a large one of 8000 bytes and the remaining 1000.
    // The chain protocols choose their own padding.
    c.send(cipher.seal(hand->encode(cat(socks_loopback(echo->port()), text("hel")), 20)));
    c.send(cipher.seal(hand->encode(text("lo "), 200)));
    c.send(cipher.seal(hand->encode(first(big, 8000), 0)));
    c.send(cipher.seal(hand->encode(Bytes(big.begin() + 8000, big.end()), 0)));
    const Bytes want = cat(text("hello "), big);
    Bytes in;
    Bytes got;
    // The echo's bytes come back cut in any way, so `in` keeps what does not yet make a whole
    // frame, and `got` grows only by complete ones.
    while (got.size() < want.size()) {
      const Bytes more = c.read_some();
      ASSERT_FALSE(more.empty()) << protocol << " after " << got.size() << ": "
                                 << (server.problems().empty() ? "" : server.problems().front());
      in = cat(in, cipher.open(more));
      got = cat(got, hand->decode(in));
    }
    EXPECT_EQ(got, want) << protocol;
    ASSERT_TRUE(eventually([&] { return server.sessions().size() == 1; }));
    const auto seen = server.sessions()[0];
    EXPECT_EQ(seen.client_id, kClientId) << protocol;
    EXPECT_EQ(seen.connection_id, kConnectionId);
    EXPECT_EQ(seen.timestamp, kTime);
    // The chain header carries no data of its own, as the first packet follows it separately. The
    // other headers hold the first write: 7 address bytes and "hel".
    EXPECT_EQ(seen.header_payload, protocol.starts_with("auth_chain") ? 0u : 10u);
    EXPECT_EQ(seen.user_id, protocol == "auth_sha1_v4" ? 0u : 7u);
    EXPECT_EQ(seen.overhead, protocol.starts_with("auth_chain") ? 4u : 0u);
    EXPECT_TRUE(server.problems().empty()) << protocol << ": " << server.problems().front();
  }
}

TEST(SsrServer, FramedProtocolsRefuseAnotherUserKey) {
  const auto echo = tcp_echo_server();
  struct Case {
    const char* protocol;
    const char* problem;
  };
  // auth_sha1_v4 is not in this list, as its checks use the cipher key alone and no user key.
  for (const auto& k : {Case{"auth_aes128_md5", "auth_aes128: header"}, Case{"auth_aes128_sha1", "auth_aes128: header"},
                        Case{"auth_chain_a", "auth_chain: header mac wrong (user key?)"},
                        Case{"auth_chain_b", "auth_chain: header mac wrong (user key?)"}}) {
    SsrServer server({.cipher = "aes-128-ctr", .password = "pw", .protocol = k.protocol, .protocol_param = "7:one"});
    HandCipher cipher("aes-128-ctr", "pw");
    const auto hand = hand_protocol(k.protocol, cipher, "another");
    HandConn c(server.port());
    // auth_aes128's block, opened under another key, may announce a long
    // packet: the junk after the header completes it.
    c.send(cipher.seal(cat(hand->encode(cat(socks_loopback(echo->port()), text("x")), 0), Bytes(65536, 0))));
    EXPECT_TRUE(eventually([&] { return !server.problems().empty(); }));
    // Compared as a prefix, so that the reason may go on with details after these words.
    EXPECT_EQ(server.problems().at(0).rfind(k.problem, 0), 0u) << server.problems().at(0);
  }
}

TEST(SsrServer, AuthSha1V4RefusesAFrameWithAWrongChecksum) {
  const auto echo = tcp_echo_server();
  SsrServer server({.cipher = "aes-128-ctr", .password = "pw", .protocol = "auth_sha1_v4"});
  HandCipher cipher("aes-128-ctr", "pw");
  HandSha1V4 hand(cipher.iv, cipher.key);
  HandConn c(server.port());
  // A valid header goes first in the same write, so the only thing to refuse is the checksum of
  // the second frame.
  Bytes frames = hand.encode(socks_loopback(echo->port()), 0);
  Bytes data = hand.encode(text("data"), 3);
  // The last byte belongs to the Adler-32, so the length check still passes and the frame is read
  // in full before it is refused.
  data.back() ^= 1;
  c.send(cipher.seal(cat(frames, data)));
  EXPECT_TRUE(eventually([&] { return !server.problems().empty(); }));
  EXPECT_EQ(server.problems().at(0), "auth_sha1_v4: frame adler32 wrong");
}

// The datagram forms, client side: what goes into the cipher, and the
// packet (address and payload) out of a reply; empty when it does not
// check.
struct HandDatagrams {
  std::string protocol;
  Bytes key;
  Bytes user_key;

  bool md5() const { return protocol == "auth_aes128_md5"; }
  bool chain() const { return protocol.starts_with("auth_chain"); }
  Bytes mac(const Bytes& k, const Bytes& m) const {
    return md5() ? ssr_peer::hmac_md5(k, m) : ssr_peer::hmac_sha1(k, m);
  }

  Bytes seal(const Bytes& packet) const {
    // This protocol leaves datagrams as they are, in both directions.
    if (protocol == "auth_sha1_v4") return packet;
    if (!chain()) {
      // The user id 7 goes behind the packet and the MAC under the user key behind that, so the
      // server can read the id first and then choose the key.
      const Bytes body = cat(packet, le32(7));
      return cat(body, first(mac(user_key, body), 4));
    }
    // The trailer is 8 bytes: 3 random ones, the user id under a mask and one byte of MAC. The
    // digest of the random bytes gives the RC4 key, the padding length and the mask, so the
    // receiver can recover all three from the trailer.
    const Bytes tag = ssr_peer::random_bytes(3);
    const Bytes d = ssr_peer::hmac_md5(key, tag);
    ssr_peer::XorShift128Plus g;
    Bytes out = packet;
    crypto::Rc4(ssr_peer::password_key(ssr_peer::b64(user_key) + ssr_peer::b64(d), 16)).apply(out);
    out = cat(cat(out, ssr_peer::random_bytes(ssr_peer::chain_udp_padding(g, d))), tag);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(le32(7)[i] ^ d[i]));
    // The MAC is taken over everything before it, and a single byte of it is sent.
    out.push_back(ssr_peer::hmac_md5(user_key, out)[0]);
    return out;
  }

  Bytes open(const Bytes& reply) const {
    const std::size_t n = reply.size();
    if (protocol == "auth_sha1_v4") return reply;
    if (!chain()) {
      // Replies are authenticated with the cipher's key, not the user's, and carry no user id, so
      // cutting off the 4-byte MAC leaves the packet.
      if (n < 4 || Bytes(reply.end() - 4, reply.end()) != first(mac(key, first(reply, n - 4)), 4)) return {};
      return first(reply, n - 4);
    }
    // At least one enciphered byte ahead of the 8-byte trailer. A reply's trailer differs from a
    // request's: 7 bytes feed the digest and no user id is in it.
    if (n < 9 || ssr_peer::hmac_md5(user_key, first(reply, n - 1))[0] != reply.back()) return {};
    const Bytes d = ssr_peer::hmac_md5(key, Bytes(reply.end() - 8, reply.end() - 1));
    ssr_peer::XorShift128Plus g;
    const std::size_t pad = ssr_peer::chain_udp_padding(g, d);
    // Without this the unsigned subtraction below would wrap round when the padding drawn is
    // longer than the datagram.
    if (pad > n - 8) return {};
    Bytes plain = first(reply, n - 8 - pad);
    crypto::Rc4(ssr_peer::password_key(ssr_peer::b64(user_key) + ssr_peer::b64(d), 16)).apply(plain);
    return plain;
  }
};

TEST(SsrServer, FramedProtocolDatagramsRoundTrip) {
  UdpEchoPeer echo;
  for (const std::string protocol : kFramedProtocols) {
    SsrServer server({.cipher = "rc4-md5", .password = "pw", .protocol = protocol, .protocol_param = "7:k"});
    const HandCipher cipher("rc4-md5", "pw");
    const Bytes k = text("k");
    const HandDatagrams forms{protocol, cipher.key,
                              protocol == "auth_aes128_md5"    ? ssr_peer::md5(k)
                              : protocol == "auth_aes128_sha1" ? ssr_peer::sha1(k)
                                                               : k};
    const Bytes packet = cat(socks_loopback(echo.port()), text("ping"));
    // Several datagrams through one server, each sealed afresh from a new socket, so none can lean
    // on state left by an earlier one.
    for (int i = 0; i < 3; ++i) {
      const Bytes answer = udp_round_trip(server.port(), udp_seal(cipher, forms.seal(packet)));
      EXPECT_EQ(forms.open(udp_open(cipher, answer)), packet) << protocol;
    }
    ASSERT_EQ(server.datagrams().size(), 3u) << protocol;
    EXPECT_EQ(server.datagrams()[0].user_id, protocol == "auth_sha1_v4" ? 0u : 7u);
    EXPECT_TRUE(server.problems().empty()) << protocol << ": " << server.problems().front();
  }
}

// ---- the layers together ----

// The client half of an obfs plugin around the stream bytes.
class HandObfs {
 public:
  virtual ~HandObfs() = default;
  // The first stream bytes, after whatever the plugin exchanges first.
  virtual void send_first(HandConn& c, const Bytes& stream) = 0;
  virtual void send(HandConn& c, const Bytes& stream) { c.send(stream); }
  // The next stream bytes from the server; empty at its end.
  virtual Bytes receive(HandConn& c) { return c.read_some(); }
};

class HandPlain final : public HandObfs {
 public:
  void send_first(HandConn& c, const Bytes& stream) override { c.send(stream); }
};

class HandHttp final : public HandObfs {
 public:
  explicit HandHttp(bool post) : post_(post) {}
  void send_first(HandConn& c, const Bytes& stream) override {
    // The 30 bytes reach past the IV into the enciphered address; a shorter stream goes into the
    // path entirely.
    const std::size_t path = std::min<std::size_t>(stream.size(), 30);
    const std::string head =
        std::string(post_ ? "POST /" : "GET /") + percent_hex(first(stream, path)) + " HTTP/1.1\r\nHost: h\r\n\r\n";
    c.send(cat(text(head), Bytes(stream.begin() + static_cast<std::ptrdiff_t>(path), stream.end())));
  }
  Bytes receive(HandConn& c) override {
    if (answered_) return c.read_some();
    answered_ = true;
    std::string head;
    const Bytes rest = after_answer_head(c, head);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    // The head may have ended exactly with a read. An empty result would be taken for the end of
    // the stream, so the next bytes are waited for instead.
    return rest.empty() ? c.read_some() : rest;
  }

 private:
  bool post_;
  bool answered_ = false;
};

class HandRandomHead final : public HandObfs {
 public:
  void send_first(HandConn& c, const Bytes& stream) override {
    // A body of 4 to 99 random bytes, thus 8 to 103 with the check value. The stream is held back
    // until the answer has been read.
    c.send(random_head_packet(4 + ssr_peer::random_below(96)));
    const Bytes answer = c.read_some();
    EXPECT_GE(answer.size(), 8u);
    c.send(stream);
  }
};

class HandTls final : public HandObfs {
 public:
  // `client_id_` is declared first and so exists when the key is put together from it.
  explicit HandTls(const Bytes& key) : client_id_(ssr_peer::random_bytes(32)), auth_key_(cat(key, client_id_)) {}

  void send_first(HandConn& c, const Bytes& stream) override {
    c.send(client_hello(auth_key_, client_id_, ""));
    Bytes hello = c.read(5);
    hello = cat(hello, c.read(wire::load_be16(base::ConstByteSpan(hello).subspan(3)) + 6 + 37));
    EXPECT_EQ(Bytes(hello.end() - 10, hello.end()), tag10(auth_key_, first(hello, hello.size() - 10)));
    Bytes finish = cat(hex("140303000101 1603030020"), ssr_peer::random_bytes(22));
    // The finish and the first data record go out in one write, as a client that does not wait
    // would send them.
    c.send(cat(cat(finish, tag10(auth_key_, finish)), record(stream)));
  }
  void send(HandConn& c, const Bytes& stream) override { c.send(record(stream)); }
  Bytes receive(HandConn& c) override {
    const Bytes head = c.read(5);
    // A short head is the end of the connection, or the timeout, and is reported as the end of the
    // stream.
    if (head.size() < 5) return {};
    EXPECT_EQ(first(head, 3), hex("170303"));
    return c.read(wire::load_be16(base::ConstByteSpan(head).subspan(3)));
  }

 private:
  static Bytes record(const Bytes& payload) {
    Bytes out;
    // Cuts the stream into records of at most 4000 bytes, so 8009 become 4000, 4000 and 9. Record
    // boundaries therefore fall inside protocol frames, and an empty payload writes no record.
    for (std::size_t at = 0; at < payload.size(); at += 4000) {
      const std::size_t n = std::min<std::size_t>(4000, payload.size() - at);
      out = cat(cat(cat(out, hex("170303")), be16(n)), Bytes(payload.begin() + static_cast<std::ptrdiff_t>(at),
                                                             payload.begin() + static_cast<std::ptrdiff_t>(at + n)));
    }
    return out;
  }

  Bytes client_id_;
  Bytes auth_key_;
};

std::unique_ptr<HandObfs> hand_obfs(const std::string& obfs, const Bytes& key) {
  if (obfs == "plain") return std::make_unique<HandPlain>();
  if (obfs.starts_with("http_")) return std::make_unique<HandHttp>(obfs == "http_post");
  if (obfs == "random_head") return std::make_unique<HandRandomHead>();
  return std::make_unique<HandTls>(key);
}

// "hello " and `bulk` random bytes through every layer to the echo and back.
void relay_through_layers(const char* cipher_name, const std::string& obfs, const std::string& protocol,
                          std::size_t bulk = 7000) {
  const auto echo = tcp_echo_server();
  const std::string where = std::string(cipher_name) + " " + obfs + " " + protocol;
  SsrServer server(
      {.cipher = cipher_name, .password = "pw", .obfs = obfs, .protocol = protocol, .protocol_param = "7:user key"});
  HandCipher cipher(cipher_name, "pw");
  const auto framing = protocol == "origin" ? nullptr : hand_protocol(protocol, cipher, "user key");
  auto frame = [&](const Bytes& data, std::size_t pad) { return framing ? framing->encode(data, pad) : data; };
  const auto wrapper = hand_obfs(obfs, cipher.key);
  HandConn c(server.port());
  const Bytes big = ssr_peer::random_bytes(bulk);
  // Sent before the thread starts, because this first write creates the encryptor and the
  // protocol's header state, including what the reading side later needs. From then on the sender
  // and the reader use separate fields of `cipher`, `framing` and `wrapper`, which is why no lock
  // is taken.
  wrapper->send_first(c, cipher.seal(frame(cat(socks_loopback(echo->port()), text("hello ")), 10)));
  // Sent beside the reads: more than the sockets and the server hold on
  // their way back would otherwise wait on this reader.
  std::thread sender([&] {
    for (std::size_t at = 0; at < big.size(); at += 8000) {
      const std::size_t n = std::min<std::size_t>(8000, big.size() - at);
      wrapper->send(c, cipher.seal(frame(Bytes(big.begin() + static_cast<std::ptrdiff_t>(at),
                                               big.begin() + static_cast<std::ptrdiff_t>(at + n)),
                                         0)));
    }
  });
  const Bytes want = cat(text("hello "), big);
  Bytes in;
  Bytes got;
  while (got.size() < want.size()) {
    const Bytes more = wrapper->receive(c);
    if (more.empty()) {
      // Records the failure without returning: leaving here while the thread is still joinable
      // would end the whole test program.
      ADD_FAILURE() << where << " after " << got.size() << ": "
                    << (server.problems().empty() ? "" : server.problems().front());
      // The sender may be blocked in a write that no one drains any more; shutting the socket
      // releases it, so that the join below returns.
      c.shut();
      break;
    }
    in = cat(in, cipher.open(more));
    if (framing) {
      got = cat(got, framing->decode(in));
    } else {
      // Without framing the deciphered bytes are the payload itself, so nothing has to wait in
      // `in`.
      got = cat(got, in);
      in.clear();
    }
  }
  sender.join();
  EXPECT_EQ(got, want) << where;
  EXPECT_TRUE(server.problems().empty()) << where << ": " << server.problems().front();
}

constexpr const char* kAllObfs[] = {"plain",       "http_simple",        "http_post",
                                    "random_head", "tls1.2_ticket_auth", "tls1.2_ticket_fastauth"};

TEST(SsrServer, EveryObfsWithEveryProtocol) {
  for (const char* obfs : kAllObfs) {
    relay_through_layers("aes-128-ctr", obfs, "origin");
    for (const char* protocol : kFramedProtocols) relay_through_layers("aes-128-ctr", obfs, protocol);
  }
}

TEST(SsrServer, EveryCipherUnderAuthChainOverTls) {
  for (const char* cipher : kAllCiphers) relay_through_layers(cipher, "tls1.2_ticket_auth", "auth_chain_a");
}

// Longer than the pieces the way down holds at once, so that its buffers
// come back and are read into again, with no step (origin's none, one, or
// two ahead of the cipher and obfs) losing or reordering a piece.
TEST(SsrServer, LongDownloadsComeWholeThroughEveryStep) {
  // 3 MiB, sent by the loop above in pieces of up to 8000 bytes.
  constexpr std::size_t kLong = 3u << 20;
  relay_through_layers("aes-128-ctr", "plain", "origin", kLong);
  relay_through_layers("rc4-md5", "http_simple", "auth_aes128_sha1", kLong);
  relay_through_layers("chacha20-ietf", "tls1.2_ticket_auth", "auth_chain_a", kLong);
}

// A client gone in the middle of a download: the threads of its way down
// end (the session is published as ended) rather than wait on a socket
// no one reads.
TEST(SsrServer, AClientGoneMidDownloadEndsItsSession) {
  const auto echo = tcp_echo_server();
  for (const char* protocol : {"origin", "auth_chain_a"}) {
    SsrServer server({.cipher = "aes-128-ctr", .password = "pw", .protocol = protocol, .protocol_param = "7:k"});
    HandCipher cipher("aes-128-ctr", "pw");
    const auto framing = std::string(protocol) == "origin" ? nullptr : hand_protocol(protocol, cipher, "k");
    auto frame = [&](const Bytes& data) { return framing ? framing->encode(data, 0) : data; };
    {
      HandConn c(server.port());
      c.send(cipher.seal(frame(cat(socks_loopback(echo->port()), ssr_peer::random_bytes(6000)))));
      // About 1.6 MB are sent and echoed while just one read is made below, so much of the
      // download is still on its way when the block closes the socket.
      for (int i = 0; i < 200; ++i) c.send(cipher.seal(frame(ssr_peer::random_bytes(8000))));
      EXPECT_FALSE(c.read_some().empty()) << protocol;
    }
    EXPECT_TRUE(eventually([&] {
      const auto seen = server.sessions();
      return seen.size() == 1 && seen[0].ended;
    })) << protocol;
  }
}

// ---- faults ----

TEST(SsrServer, FaultsOfTheTlsAnswer) {
  const auto echo = tcp_echo_server();
  for (const auto fault : {SsrFault::TlsShortHello, SsrFault::TlsHelloTag}) {
    SsrServer server({.cipher = "aes-128-ctr", .password = "pw", .obfs = "tls1.2_ticket_auth", .fault = fault});
    const HandCipher cipher("aes-128-ctr", "pw");
    HandConn c(server.port());
    const Bytes client_id = ssr_peer::random_bytes(32);
    const Bytes auth_key = cat(cipher.key, client_id);
    c.send(client_hello(auth_key, client_id, ""));
    const Bytes hello = c.read_some();
    if (fault == SsrFault::TlsShortHello) {
      // One byte less than the 76 that the regular handshake test demands of an answer.
      EXPECT_EQ(hello.size(), 75u);
      continue;
    }
    ASSERT_GE(hello.size(), 76u);
    // The length is right here, and only the tag over the 22 bytes of the server's random fails to
    // match.
    EXPECT_NE(Bytes(hello.begin() + 33, hello.begin() + 43),
              tag10(auth_key, Bytes(hello.begin() + 11, hello.begin() + 33)));
  }
  SsrServer server(
      {.cipher = "aes-128-ctr", .password = "pw", .obfs = "tls1.2_ticket_auth", .fault = SsrFault::TlsRecordHead});
  HandCipher cipher("aes-128-ctr", "pw");
  HandConn c(server.port());
  HandTls tls(cipher.key);
  tls.send_first(c, cipher.seal(cat(socks_loopback(echo->port()), text("x"))));
  // The handshake goes through, and the first data record then shows 0x01 in its version where
  // 0x03 belongs. at() throws on a short read, which fails the test as well.
  EXPECT_EQ(c.read(5).at(2), 0x01);
}

TEST(SsrServer, FaultOfTheHttpAnswerHeadKeepsItsBytes) {
  const auto echo = tcp_echo_server();
  SsrServer server(
      {.cipher = "aes-128-ctr", .password = "pw", .obfs = "http_simple", .fault = SsrFault::HttpHeadSplit});
  HandCipher cipher("aes-128-ctr", "pw");
  HandConn c(server.port());
  HandHttp http(false);
  http.send_first(c, cipher.seal(cat(socks_loopback(echo->port()), text("split"))));
  // The first receive collects the head until its empty line, however it is cut, and the stream
  // bytes behind it must still come whole: 16 of IV and 5 of text.
  Bytes reply;
  while (reply.size() < 16 + 5) reply = cat(reply, http.receive(c));
  EXPECT_EQ(cipher.open(reply), text("split"));
}

TEST(SsrServer, FaultOfTheFirstReplyFrame) {
  const auto echo = tcp_echo_server();
  SsrServer server(
      {.cipher = "aes-128-ctr", .password = "pw", .protocol = "auth_sha1_v4", .fault = SsrFault::FrameCheck});
  HandCipher cipher("aes-128-ctr", "pw");
  HandSha1V4 hand(cipher.iv, cipher.key);
  HandConn c(server.port());
  c.send(cipher.seal(hand.encode(cat(socks_loopback(echo->port()), text("abc")), 0)));
  // Reads the IV and just the two length bytes, since the frame's size is known only after these
  // are deciphered; the remaining len - 2 bytes then continue the same keystream.
  Bytes in = cipher.open(c.read(16 + 2));
  const std::size_t len = wire::load_be16(in);
  in = cat(in, cipher.open(c.read(len - 2)));
  EXPECT_NE(wire::load_le32(base::ConstByteSpan(in).subspan(len - 4)), crypto::adler32(first(in, len - 4)));
}

TEST(SsrServer, FaultOfTheReplyDatagrams) {
  UdpEchoPeer echo;
  for (const std::string protocol : {"auth_aes128_sha1", "auth_chain_a"}) {
    SsrServer server({.cipher = "aes-128-ctr",
                      .password = "pw",
                      .protocol = protocol,
                      .protocol_param = "7:k",
                      .fault = SsrFault::DatagramCheck});
    const HandCipher cipher("aes-128-ctr", "pw");
    const HandDatagrams forms{protocol, cipher.key, protocol == "auth_chain_a" ? text("k") : ssr_peer::sha1(text("k"))};
    const Bytes answer =
        udp_round_trip(server.port(), udp_seal(cipher, forms.seal(cat(socks_loopback(echo.port()), text("ping")))));
    // A reply must arrive, and opening it must fail: without this check a lost datagram would pass
    // for a refused one, as both end up empty.
    ASSERT_FALSE(answer.empty()) << protocol;
    EXPECT_TRUE(forms.open(udp_open(cipher, answer)).empty()) << protocol;
  }
}

}  // namespace
}  // namespace vexa::testing

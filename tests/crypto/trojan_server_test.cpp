// The in-test Trojan server against requests made here byte by byte: a
// CONNECT relayed to an echo (plain, under the Shadowsocks chunk layer,
// inside TLS), the refusals it records, and UDP frames to a datagram echo.
#include "support/trojan_server.hpp"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "base/md5.hpp"
#include "base/wire.hpp"
#include "crypto/aead.hpp"
#include "crypto/blake3.hpp"
#include "crypto/hkdf.hpp"
#include "support/bytes.hpp"
#include "support/eventually.hpp"
#include "support/http_exchange.hpp"
#include "support/loopback_server.hpp"
#include "support/tls_certs.hpp"
#include "support/udp_echo.hpp"

namespace vexa::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// SHA-224 of "abc", the published FIPS 180-4 example, in lower-case hex.
constexpr std::string_view kAbcField = "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7";

// EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value. After
// a failure the caller goes on with a negative descriptor.
int connect_to(std::uint16_t port) {
  const int fd = connect_loopback(port);
  EXPECT_GE(fd, 0);
  return fd;
}

// Address type 1, the four address bytes, then the port.
std::string ipv4_loopback(std::uint16_t port) { return byte_string({1, 127, 0, 0, 1}) + port_bytes(port); }

// Nothing is checked here, so the refusal tests can pass a wrong field or command. With the 56
// digits of kAbcField and an IPv4 target the header is 56 + 2 + 1 + 7 + 2 = 68 bytes.
std::string request(std::string_view field, int command, const std::string& address) {
  return std::string(field) + "\r\n" + static_cast<char>(command) + address + "\r\n";
}

TEST(TrojanServer, RelaysConnectAndRecordsTheHeader) {
  auto echo = tcp_echo_server();
  TrojanServer server({.password = "abc"});
  const int fd = connect_to(server.port());
  // The first payload in the header's own segment, as a client may send it.
  const std::string head = request(kAbcField, 1, ipv4_loopback(echo->port()));
  write_all(fd, head + "hello");
  EXPECT_EQ(read_n(fd, 5), "hello");
  ::close(fd);
  // The echo can only answer once the server has parsed the header, so the record is read without
  // waiting. The ASSERT guards the index on the next line.
  ASSERT_EQ(server.requests().size(), 1u);
  const auto req = server.requests()[0];
  EXPECT_TRUE(req.password_ok);
  EXPECT_EQ(req.command, 1);
  EXPECT_EQ(req.host, "127.0.0.1");
  EXPECT_EQ(req.port, echo->port());
  // The recorded header is the raw bytes up to and including the last CR LF, without the payload
  // that shared its segment.
  EXPECT_EQ(req.header, head);
  EXPECT_TRUE(server.problems().empty());
}

TEST(TrojanServer, RefusesWhatIsOutOfTheFormat) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string problem;
  };
  auto echo = tcp_echo_server();
  const std::string target = ipv4_loopback(echo->port());
  // As long as a real field, so only its content can be the reason for the refusal.
  const std::string upper(kAbcField.size(), 'A');
  // The unknown address type ends right at the type byte: the server must refuse on that byte,
  // without waiting for an address. The last target is from a range reserved for documentation,
  // and its port bytes 0, 80 are high byte first.
  const std::vector<Case> cases = {
      {"wrong password", request(upper, 1, target), "wrong password"},
      {"unknown command", request(kAbcField, 2, target), "unknown command 2"},
      {"unknown address type", std::string(kAbcField) + "\r\n\x01\x05", "unknown address type 5"},
      {"no CR LF after the address", std::string(kAbcField) + "\r\n\x01" + target + "xx", "no CR LF after the address"},
      {"off the machine", request(kAbcField, 1, byte_string({1, 192, 0, 2, 1, 0, 80})),
       "target not on loopback: 192.0.2.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so that problems()[0] belongs to this case.
    TrojanServer server({.password = "abc"});
    const int fd = connect_to(server.port());
    write_all(fd, c.bytes);
    EXPECT_EQ(read_n(fd, 1), "");  // closed, nothing relayed
    ::close(fd);
    // Seeing the connection close does not prove that the problem is recorded yet, hence the wait.
    // A timeout only marks a failure, so the ASSERT after it keeps [0] off an empty list.
    EXPECT_TRUE(eventually([&] { return !server.problems().empty(); }));
    ASSERT_FALSE(server.problems().empty());
    EXPECT_EQ(server.problems()[0], c.problem);
  }
}

TEST(TrojanServer, ReadsANameTarget) {
  auto echo = tcp_echo_server();
  TrojanServer server({.password = "abc"});
  const int fd = connect_to(server.port());
  // Type 3 is followed by a length byte, 9 for "localhost", then the name and the port.
  write_all(fd, request(kAbcField, 1, byte_string({3, 9}) + "localhost" + port_bytes(echo->port())) + "x");
  EXPECT_EQ(read_n(fd, 1), "x");
  ::close(fd);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].atyp, 3);
  EXPECT_EQ(server.requests()[0].host, "localhost");
}

// The client side of the chunk layer with AES-128-GCM, from the format:
// the key MD5 of the password (or, for the 2022 name, the key itself),
// HKDF-SHA1 subkeys salted per direction (BLAKE3 over key and salt), two
// little-endian nonces a chunk.
class ChunkPeer {
 public:
  ChunkPeer(Bytes key, bool blake3) : key_(std::move(key)), blake3_(blake3) {}

  // Gives the salt, the sealed two-byte length and the sealed text, each sealed part with a
  // 16-byte tag: 72 bytes of text become 16 + 18 + 88 = 122. The text must fit a 16-bit length.
  // The salt is fixed, so equal input gives equal bytes.
  Bytes seal(const std::string& plain) {
    Bytes salt(16, 0x5A);
    Bytes out = salt;
    auto ctx = cipher(salt);
    Nonce nonce{};
    std::uint8_t len[2];
    base::wire::store_be16(len, static_cast<std::uint16_t>(plain.size()));
    append(ctx, nonce, out, Bytes(len, len + 2));
    append(ctx, nonce, out, bytes_of(plain));
    return out;
  }

  // The first chunk of the server's direction.
  std::string open_first(int fd) {
    // The server picks its own salt for this direction, so the subkey differs from the one seal
    // used unless the salts are equal.
    const std::string salt = read_n(fd, 16);
    auto ctx = cipher(bytes_of(salt));
    Nonce nonce{};
    Bytes len = bytes_of(read_n(fd, 18));
    // The size is tested first because a closed connection gives a short read. Errors come back as
    // text in brackets, which shows up in the caller's failed comparison.
    if (len.size() != 18 || !ctx.open_in_place(nonce, len)) return "(length does not open)";
    bump(nonce);
    // The length was decrypted in place, so its first two bytes are now plain. For "ping" this
    // reads 4 + 16 = 20 bytes.
    Bytes payload = bytes_of(read_n(fd, base::wire::load_be16(len) + 16u));
    if (!ctx.open_in_place(nonce, payload)) return "(payload does not open)";
    return std::string(payload.begin(), payload.end() - 16);
  }

 private:
  using Nonce = std::array<std::uint8_t, crypto::kAeadNonceLen>;

  crypto::AeadContext cipher(base::ConstByteSpan salt) const {
    // 16 bytes is the AES-128 key length, which the unchecked dereference of create's result
    // relies on.
    Bytes subkey(16);
    if (blake3_) {
      // The order is part of the format: key first, then salt.
      Bytes material = key_;
      material.insert(material.end(), salt.begin(), salt.end());
      crypto::blake3_derive_key(base::text_bytes("shadowsocks 2022 session subkey"), material, subkey);
    } else {
      crypto::hkdf(crypto::Digest::Sha1, salt, key_, base::text_bytes("ss-subkey"), subkey);
    }
    return *crypto::AeadContext::create(crypto::AeadAlgorithm::Aes128Gcm, subkey);
  }
  // Adds one with the lowest byte first and stops at the first byte that does not carry: ff 00
  // becomes 00 01.
  static void bump(Nonce& n) {
    for (auto& b : n) {
      if (++b != 0) break;
    }
  }
  // Seals in place at the end of out: the text is copied in, 16 bytes are added for the tag, and
  // the span from the old end covers both. The nonce moves on afterwards, so the length goes under
  // 0 and the payload under 1.
  static void append(crypto::AeadContext& ctx, Nonce& nonce, Bytes& out, const Bytes& plain) {
    const std::size_t at = out.size();
    out.insert(out.end(), plain.begin(), plain.end());
    out.resize(out.size() + 16);
    ctx.seal_in_place(nonce, base::ByteSpan(out).subspan(at));
    bump(nonce);
  }

  Bytes key_;
  bool blake3_;
};

TEST(TrojanServer, ConnectUnderTheChunkLayer) {
  struct Case {
    std::string method;
    std::string password;
    Bytes key;
    bool blake3;
  };
  // An MD5 digest is 16 bytes, just the key length this method needs.
  const auto md5 = base::md5_digest(base::text_bytes("ss-pass"));
  const std::vector<Case> cases = {
      {"aes-128-gcm", "ss-pass", Bytes(md5.begin(), md5.end()), false},
      {"2022-blake3-aes-128-gcm", "EREREREREREREREREREREQ==", Bytes(16, 0x11), true},
  };
  auto echo = tcp_echo_server();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Two separate passwords: one opens the chunk layer, the other is checked in the Trojan header
    // inside it.
    TrojanServer server({.password = "abc", .ss_method = c.method, .ss_password = c.password});
    ChunkPeer peer(c.key, c.blake3);
    const int fd = connect_to(server.port());
    const Bytes sealed = peer.seal(request(kAbcField, 1, ipv4_loopback(echo->port())) + "ping");
    write_all(fd, text_of(sealed));
    EXPECT_EQ(peer.open_first(fd), "ping");
    ::close(fd);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(server.requests()[0].password_ok);

    // One flipped bit in the sealed length: recorded, nothing relayed.
    Bytes broken = peer.seal(request(kAbcField, 1, ipv4_loopback(echo->port())));
    // Byte 16 is the first one after the salt, so the salt and subkey stay right and only the
    // length's tag check fails.
    broken[16] ^= 1;
    const int fd2 = connect_to(server.port());
    write_all(fd2, text_of(broken));
    EXPECT_EQ(read_n(fd2, 1), "");
    ::close(fd2);
    // One broken connection leaves two entries, so the wait is for both; the comparison then fixes
    // their order too.
    EXPECT_TRUE(eventually([&] { return server.problems().size() == 2; }));
    EXPECT_EQ(server.problems(), (std::vector<std::string>{"request cut in its first 60 bytes",
                                                           "ss chunk: length does not authenticate"}));
  }
}

TEST(TrojanServer, ConnectInsideTls) {
  auto certs = TestCerts::make();
  if (!certs) GTEST_SKIP() << "openssl missing";
  auto echo = tcp_echo_server();
  TrojanServer server({.password = "abc", .cert = certs->cert(), .key = certs->key()});
  const int fd = connect_to(server.port());
  // A new client context does not verify the server's certificate by default, so the test one
  // needs no trust store.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  ASSERT_EQ(SSL_connect(ssl), 1);
  const std::string out = request(kAbcField, 1, ipv4_loopback(echo->port())) + "over tls";
  ASSERT_EQ(SSL_write(ssl, out.data(), static_cast<int>(out.size())), static_cast<int>(out.size()));
  std::string got;
  char buf[64];
  // A reply may arrive in several reads, so this collects the 8 bytes of "over tls". An error or a
  // close ends the loop, and the comparison then shows what came.
  while (got.size() < 8) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, "over tls");
  // SSL_set_fd leaves the descriptor with the caller, so freeing the session does not close it.
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  EXPECT_TRUE(server.problems().empty());
}

TEST(TrojanServer, CarriesUdpFramesToAnEcho) {
  UdpEchoPeer echo;
  TrojanServer server({.password = "abc"});
  const int fd = connect_to(server.port());
  // The length counts the payload alone, not the address or the CR LF.
  auto frame = [&](std::size_t n) {
    return ipv4_loopback(echo.port()) + port_bytes(static_cast<std::uint16_t>(n)) + "\r\n" + patterned(n, 7);
  };
  // The header carries the empty name, as a client that has no target yet.
  write_all(fd, request(kAbcField, 3, byte_string({3, 0, 0, 0})) + frame(1) + frame(8192));
  const std::string source = ipv4_loopback(echo.port());
  // The 4 is the two length bytes and the CR LF, so the first reply is 7 + 4 + 1 = 12 bytes.
  // Replies carry the echo's address as their source.
  EXPECT_EQ(read_n(fd, source.size() + 4 + 1), source + port_bytes(1) + "\r\n" + patterned(1, 7));
  EXPECT_EQ(read_n(fd, source.size() + 4 + 8192), source + port_bytes(8192) + "\r\n" + patterned(8192, 7));
  const auto frames = server.udp_frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].payload, 8192u);
  EXPECT_EQ(frames[1].port, echo.port());

  // Only the frame's head is sent: one byte over the largest size must be refused from the length
  // alone, without waiting for a payload.
  write_all(fd, ipv4_loopback(echo.port()) + port_bytes(8193) + "\r\n");
  EXPECT_EQ(read_n(fd, 1), "");
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return !server.problems().empty(); }));
  // Comparing the whole list also shows that the two earlier frames, 8192 bytes included, recorded
  // no problem.
  EXPECT_EQ(server.problems(), std::vector<std::string>{"udp frame length 8193 over 8192"});
}

}  // namespace
}  // namespace vexa::testing

// The in-test Snell server against a client made here byte by byte: the
// request direction keyed by Argon2id tags the `argon2` program printed,
// chunks sealed by hand; TCP relays of each version, version 2's second
// request after the end marks, the refusals, and version 3's UDP frames to
// a datagram echo.
#include "support/snell_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "base/wire.hpp"
#include "crypto/aead.hpp"
#include "support/bytes.hpp"
#include "support/eventually.hpp"
#include "support/hex.hpp"
#include "support/http_exchange.hpp"
#include "support/loopback_server.hpp"
#include "support/udp_echo.hpp"

namespace vexa::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kPsk = "snell-test-psk";
// Exactly the 16 bytes a direction's salt takes. The tag below belongs to this salt and the key
// above, so changing either means computing a new one.
constexpr std::string_view kSalt = "0123456789abcdef";
// printf snell-test-psk | argon2 0123456789abcdef -id -t 3 -k 8 -p 1 -l 32 -r
constexpr std::string_view kTag = "e7e15c2fed72d37484a0860db5183d359f03ee86f59bd448fe531403b00ae9e3";
// the same with the salt fedcba9876543210
constexpr std::string_view kOtherTag = "c28e603a0a163a324cb4b31380d6d9ad2a1ce153fbfd888a4185ab28b717e299";

// States the cipher choice separately from the server's own table, so a wrong entry there makes
// the chunks fail to open.
crypto::AeadAlgorithm aead_of(int version) {
  return version == 1 ? crypto::AeadAlgorithm::ChaCha20Poly1305 : crypto::AeadAlgorithm::Aes128Gcm;
}

// Counts up as a little-endian number: the carry moves to the next byte only when one wraps, so ff
// 00 becomes 00 01.
void bump(std::array<std::uint8_t, 12>& nonce) {
  for (auto& b : nonce) {
    if (++b != 0) break;
  }
}

// A Snell client spelled out: the fixed salt and its pinned key upstream,
// the server's salt keyed downstream.
class HandClient {
 public:
  // The upstream key comes from the printed tag, not from snell_key(), so the server can read this
  // client only if its own derivation is right. The psk argument affects just the downstream key.
  HandClient(std::uint16_t port, int version, std::string_view psk = kPsk)
      : fd_(connect_loopback(port)), version_(version), psk_(psk) {
    Bytes key = hex(kTag);
    if (version != 1) key.resize(16);
    writer_.emplace(*crypto::AeadContext::create(aead_of(version), key));
    // The salt waits in the output buffer, so the first send() puts it in front of the first chunk
    // in the same write.
    out_.assign(kSalt.begin(), kSalt.end());
  }
  ~HandClient() { close(); }
  HandClient(const HandClient&) = delete;
  HandClient& operator=(const HandClient&) = delete;

  // Marks the descriptor as closed, so a test may close early and the destructor then does
  // nothing.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // One chunk of `plain` (an empty one is the bare sealed length).
  void send(const std::string& plain) {
    // Length and body are sealed separately, each with its own tag and nonce: "hello" takes 2 + 16
    // and 5 + 16, 39 bytes, and 55 with the salt in front of the first chunk. Nothing is split
    // here, so the caller keeps plain within 16383 bytes.
    Bytes len(2);
    base::wire::store_be16(len, static_cast<std::uint16_t>(plain.size()));
    seal(len);
    if (!plain.empty()) seal(Bytes(plain.begin(), plain.end()));
    write_all(fd_, std::string(out_.begin(), out_.end()));
    out_.clear();
  }

  // The next chunk's plaintext; none at the end of the stream or when it
  // does not authenticate.
  std::optional<std::string> chunk() {
    // The server's salt precedes its first chunk and is read once, on the first call; only then
    // can the downstream key be derived.
    if (!reader_) {
      const std::string salt = read_n(fd_, 16);
      if (salt.size() != 16) return std::nullopt;
      reader_.emplace(*crypto::AeadContext::create(aead_of(version_), snell_key(psk_, byte_view(salt), version_)));
    }
    // Two length bytes and their 16-byte tag.
    std::string len = read_n(fd_, 18);
    if (len.size() != 18 || !open(len)) return std::nullopt;
    const std::size_t n = base::wire::load_be16(byte_view(len)) & 0x3FFF;
    // An empty chunk has no body to read. It returns an empty string, which tests tell apart from
    // the nullopt of a finished stream.
    if (n == 0) return std::string();
    std::string body = read_n(fd_, n + 16);
    if (body.size() != n + 16 || !open(body)) return std::nullopt;
    return body;
  }

 private:
  void seal(Bytes plain) {
    // Makes room behind the plaintext for the tag, which sealing in place writes there.
    plain.resize(plain.size() + 16);
    writer_->seal_in_place(write_nonce_, plain);
    // Each sealed piece uses up one nonce, so a chunk with a body advances the counter by two and
    // an empty one by one, in step with the server.
    bump(write_nonce_);
    out_.insert(out_.end(), plain.begin(), plain.end());
  }

  bool open(std::string& sealed) {
    Bytes b(sealed.begin(), sealed.end());
    const bool ok = reader_->open_in_place(read_nonce_, b);
    bump(read_nonce_);
    // Drops the tag whatever the outcome; the callers have checked that at least 16 bytes arrived,
    // and they discard the text when the result is false.
    sealed.assign(b.begin(), b.end() - 16);
    return ok;
  }

  int fd_;
  int version_;
  std::string psk_;
  std::optional<crypto::AeadContext> writer_;
  // Empty until the server's salt has arrived.
  std::optional<crypto::AeadContext> reader_;
  // Both counters start at zero and run independently, as each direction has a key of its own.
  std::array<std::uint8_t, 12> write_nonce_{};
  std::array<std::uint8_t, 12> read_nonce_{};
  Bytes out_;
};

std::string connect_header(int command, const std::string& host, std::uint16_t port) {
  // The 0 is an empty client id. For "localhost" the header is 4 + 9 + 2 = 15 bytes; the host must
  // fit a one-byte length.
  return byte_string({1, command, 0, static_cast<int>(host.size())}) + host + port_bytes(port);
}

TEST(SnellServer, KeysEachDirectionWithArgon2id) {
  const Bytes tag = hex(kTag);
  EXPECT_EQ(snell_key(kPsk, byte_view(kSalt), 1), tag);
  EXPECT_EQ(snell_key(kPsk, byte_view(kSalt), 2), Bytes(tag.begin(), tag.begin() + 16));
  const Bytes other = hex(kOtherTag);
  // A second salt shows that the salt really enters the key, and that version 3 is cut to 16 bytes
  // like version 2.
  EXPECT_EQ(snell_key(kPsk, byte_view("fedcba9876543210"), 3), Bytes(other.begin(), other.begin() + 16));
}

TEST(SnellServer, RelaysEachVersionBehindItsReply) {
  struct Case {
    int version;
    int command;
    bool reply_with_data;
  };
  auto echo = tcp_echo_server();
  // The last case repeats version 2 with the reply byte joined to the first data.
  for (const Case& c : {Case{1, 1, false}, Case{2, 5, false}, Case{3, 1, false}, Case{2, 5, true}}) {
    SCOPED_TRACE(::testing::Message() << "version " << c.version << (c.reply_with_data ? ", reply with data" : ""));
    SnellServer server({.version = c.version, .psk = std::string(kPsk), .reply_with_data = c.reply_with_data});
    HandClient client(server.port(), c.version);
    client.send(connect_header(c.command, "localhost", echo->port()));
    client.send("hello");
    if (c.reply_with_data) {
      // One chunk of six bytes, the 00 and the echoed text, where the other cases get two chunks.
      EXPECT_EQ(client.chunk(), byte_string({0}) + "hello");
    } else {
      EXPECT_EQ(client.chunk(), byte_string({0}));
      EXPECT_EQ(client.chunk(), "hello");
    }
    // More than one chunk holds, so it is sent as 16383 and 3617 bytes.
    const std::string big = patterned(20000, 7);
    client.send(big.substr(0, 16383));
    client.send(big.substr(16383));
    std::string back;
    // The echo's data is gathered by length, since the sizes in which it returns depend on how the
    // sockets delivered it.
    while (back.size() < big.size()) {
      const auto piece = client.chunk();
      ASSERT_TRUE(piece && !piece->empty());
      back += *piece;
    }
    EXPECT_EQ(back, big);
    client.close();
    // The counts are written back to the log only when the relay ends, so the client closes first
    // and the test waits for done.
    ASSERT_TRUE(eventually([&] { return !server.requests().empty() && server.requests()[0].done; }));
    const SnellRequest req = server.requests()[0];
    EXPECT_EQ(req.command, c.command);
    EXPECT_EQ(req.host, "localhost");
    EXPECT_EQ(req.port, echo->port());
    EXPECT_TRUE(req.header_alone);
    EXPECT_EQ(req.bytes_in, 5 + big.size());
    EXPECT_TRUE(server.problems().empty()) << server.problems()[0];
  }
}

TEST(SnellServer, TakesTheNextRequestOnAVersion2ConnectionAfterTheEndMarks) {
  auto echo = tcp_echo_server();
  SnellServer server({.version = 2, .psk = std::string(kPsk)});
  HandClient client(server.port(), 2);
  // Both rounds use one client, so its salts and nonce counters run on from the first request into
  // the second.
  for (const std::string word : {"one", "two"}) {
    SCOPED_TRACE(word);
    client.send(connect_header(5, "127.0.0.1", echo->port()));
    client.send(word);
    EXPECT_EQ(client.chunk(), byte_string({0}));
    EXPECT_EQ(client.chunk(), word);
    client.send("");                // the end of the request's data: the echo closes,
    EXPECT_EQ(client.chunk(), "");  // and the response ends with the server's mark
  }
  // The last mark reaches the client before the server updates its log, hence the wait.
  ASSERT_TRUE(eventually([&] { return server.requests().size() == 2 && server.requests()[1].done; }));
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(server.requests_on(0), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const SnellRequest req = server.requests()[i];
    EXPECT_EQ(req.connection, 0u);
    EXPECT_EQ(req.index, i);
    EXPECT_TRUE(req.client_end_mark);
    // Both words are three bytes long; a count carried over from the first request would show as 6
    // in the second.
    EXPECT_EQ(req.bytes_in, 3u);
    EXPECT_EQ(req.bytes_out, 3u);
  }
  EXPECT_TRUE(server.problems().empty()) << server.problems()[0];
}

TEST(SnellServer, AnswersRefusalsAndCloses) {
  struct Case {
    std::string name;
    SnellServerOptions options;
    std::string header;
    std::string reply;
    std::string problem;  // empty: none
  };
  auto echo = tcp_echo_server();
  const std::string psk(kPsk);
  const std::vector<Case> cases = {
      {"error reply",
       {.version = 2, .psk = psk, .answer = SnellAnswer::Error, .error_code = 7, .error_message = "abc"},
       connect_header(5, "localhost", echo->port()),
       byte_string({2, 7, 3}) + "abc",
       ""},
      {"unsupported reply",
       {.version = 1, .psk = psk, .answer = SnellAnswer::Unsupported},
       connect_header(1, "localhost", echo->port()),
       byte_string({1}),
       ""},
      {"unknown command",
       {.version = 2, .psk = psk},
       byte_string({1, 9, 0}),
       byte_string({1}),
       "request: command 9 on version 2"},
      {"udp on version 2",
       {.version = 2, .psk = psk},
       byte_string({1, 6, 0}),
       byte_string({1}),
       "request: command 6 on version 2"},
      {"error reply to udp",
       {.version = 3, .psk = psk, .answer = SnellAnswer::Error, .error_code = 1, .error_message = "no"},
       byte_string({1, 6, 0}),
       byte_string({2, 1, 2}) + "no",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SnellServer server(c.options);
    HandClient client(server.port(), c.options.version);
    client.send(c.header);
    EXPECT_EQ(client.chunk(), c.reply);
    // Sent after the answer: the server must read and drop it, since closing with unread bytes
    // could reset the connection.
    client.send("more");
    EXPECT_EQ(client.chunk(), std::nullopt);  // the server's end
    // Must come before the wait: the server keeps reading until the client leaves and marks the
    // request done only afterwards.
    client.close();
    ASSERT_TRUE(eventually([&] { return server.requests().size() == 1 && server.requests()[0].done; }));
    if (c.problem.empty()) {
      EXPECT_TRUE(server.problems().empty()) << server.problems()[0];
    } else {
      ASSERT_TRUE(eventually([&] { return !server.problems().empty(); }));
      EXPECT_EQ(server.problems()[0], c.problem);
    }
  }
}

TEST(SnellServer, NotesHeadersOutOfTheFormat) {
  struct Case {
    std::string name;
    int version;
    std::string psk;
    std::vector<std::string> chunks;
    std::string problem;
  };
  const std::string psk(kPsk);
  const std::vector<Case> cases = {
      {"a name off the machine", 2, psk, {text_of(hex("01 05 00 02 78 78 01 bb"))}, "target not on loopback: xx"},
      {"first byte", 2, psk, {text_of(hex("02 05 00 02 78 78 01 bb"))}, "request: first byte 2"},
      {"cut in the host", 2, psk, {text_of(hex("01 05 00 09 6c 6f"))}, "request: header cut at 6 bytes"},
      {"cut in the client id", 3, psk, {text_of(hex("01 01 04 61"))}, "request: header cut at 4 bytes"},
      {"empty chunk first", 2, psk, {""}, "request: an empty chunk where a header belongs"},
      {"another pre-shared key",
       2,
       "other",
       {text_of(hex("01 05 00 02 78 78 01 bb"))},
       "ss chunk: length does not authenticate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SnellServer server({.version = c.version, .psk = c.psk});
    // The client always seals under the fixed test key; in the last case the server holds another,
    // so the first sealed length already fails to open.
    HandClient client(server.port(), c.version);
    for (const auto& chunk : c.chunks) client.send(chunk);
    ASSERT_TRUE(eventually([&] { return !server.problems().empty(); }));
    EXPECT_EQ(server.problems()[0], c.problem);
  }
  // The header bytes, as read: "xx", port 443.
  SnellServer server({.version = 2, .psk = psk});
  HandClient client(server.port(), 2);
  client.send(text_of(hex("01 05 00 02 78 78 01 bb")));
  // The entry appears even though "xx" is no loopback target, because a parsed header is logged
  // before the relay is tried.
  ASSERT_TRUE(eventually([&] { return !server.requests().empty(); }));
  EXPECT_EQ(server.requests()[0].header, text_of(hex("01 05 00 02 78 78 01 bb")));
  EXPECT_EQ(server.requests()[0].command, 5);
  EXPECT_EQ(server.requests()[0].host, "xx");
  EXPECT_EQ(server.requests()[0].port, 443);
}

TEST(SnellServer, NotesWhatAClientOfAnotherVersionSends) {
  auto echo = tcp_echo_server();
  // Command 01 on version 2, and its data in the header's chunk: served,
  // but the command noted and the chunk recorded as shared.
  SnellServer server({.version = 2, .psk = std::string(kPsk)});
  HandClient client(server.port(), 2);
  // Header and data share one chunk of 17 bytes; the parser must stop after the port and pass "hi"
  // on.
  client.send(connect_header(1, "localhost", echo->port()) + "hi");
  EXPECT_EQ(client.chunk(), byte_string({0}));
  EXPECT_EQ(client.chunk(), "hi");
  client.send("");  // no end mark under command 01
  // Under command 01 the end of the response is a half-close, so the stream ends here instead of
  // giving an empty chunk.
  EXPECT_EQ(client.chunk(), std::nullopt);
  ASSERT_TRUE(eventually([&] { return server.problems().size() == 2; }));
  // The order is fixed: the command is noted before the relay begins, the empty chunk during it.
  EXPECT_EQ(server.problems()[0], "request: command 1 on version 2");
  EXPECT_EQ(server.problems()[1], "request: an empty chunk under command 1");
  EXPECT_FALSE(server.requests()[0].header_alone);
  EXPECT_EQ(server.requests()[0].header, connect_header(1, "localhost", echo->port()));
}

TEST(SnellServer, CarriesVersion3FramesToTheEcho) {
  UdpEchoPeer echo;
  std::uint16_t far_port = 0;
  const int far = bound_loopback_udp(&far_port);  // answers with more than a chunk holds
  // Bounds the receive on this socket to ten seconds, so a datagram that never comes fails the
  // test instead of hanging it.
  timeval tv{10, 0};
  ::setsockopt(far, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // A zero name length, kind 4, then the four address bytes.
  const std::string v4 = byte_string({0, 4, 127, 0, 0, 1});
  for (const bool reply_with_data : {false, true}) {
    SCOPED_TRACE(reply_with_data);
    SnellServer server({.version = 3, .psk = std::string(kPsk), .reply_with_data = reply_with_data});
    HandClient client(server.port(), 3);
    client.send(byte_string({1, 6, 0}));
    if (!reply_with_data) {
      EXPECT_EQ(client.chunk(), byte_string({0}));
    }
    const std::string source = byte_string({4, 127, 0, 0, 1}) + port_bytes(echo.port());
    client.send(byte_string({1}) + v4 + port_bytes(echo.port()) + "ping");
    // With reply_with_data the 00 leads this first answer only; the later answers start directly
    // with the address kind.
    EXPECT_EQ(client.chunk(), (reply_with_data ? byte_string({0}) : "") + source + "ping");
    client.send(byte_string({1, 9}) + "localhost" + port_bytes(echo.port()) + "pong");
    // The answer names the numeric address it came from, even though the request gave a host name.
    EXPECT_EQ(client.chunk(), source + "pong");
    // The frame's own fields take 1 + 6 + 2 = 9 bytes, leaving 16374 for the payload. The answer
    // needs only 7 in front, 16381 in all, and still fits one chunk.
    const std::string largest = patterned(16383 - 9, 3);  // the frame fills its chunk
    client.send(byte_string({1}) + v4 + port_bytes(echo.port()) + largest);
    EXPECT_EQ(client.chunk(), source + largest);

    client.send(byte_string({1}) + v4 + port_bytes(far_port) + "q");
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    char q = 0;
    // Receiving the byte also yields the address of the server's socket for this conversation,
    // where the oversized answer has to go.
    ASSERT_EQ(::recvfrom(far, &q, 1, 0, reinterpret_cast<sockaddr*>(&from), &from_len), 1);
    const std::string answer = patterned(20000, 5);
    ::sendto(far, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    const std::string far_source = byte_string({4, 127, 0, 0, 1}) + port_bytes(far_port);
    // The source is repeated in front of each piece: 16376 bytes in the first and the remaining
    // 3624 in the second.
    EXPECT_EQ(client.chunk(), far_source + answer.substr(0, 16376));
    EXPECT_EQ(client.chunk(), far_source + answer.substr(16376));

    // Kind 6 with fifteen zero bytes and a 1, which is ::1, port 53 and no payload.
    client.send(byte_string({1, 0, 6}) + std::string(15, '\0') + byte_string({1}) + port_bytes(53));
    // Its first byte is wrong, so it is noted. That it is read at all shows that the refused frame
    // before it did not end the conversation.
    client.send(byte_string({2}));
    ASSERT_TRUE(eventually([&] { return server.problems().size() == 2; }));
    EXPECT_EQ(server.problems()[0], "udp destination not on IPv4 loopback: ::1");
    EXPECT_EQ(server.problems()[1], "udp frame: command 2");
    const auto frames = server.udp_frames();
    // The ping, the pong, the largest frame, the "q" and the one for ::1; the last chunk sent
    // failed on its first byte and was never logged.
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[0].host_kind, 4);
    EXPECT_EQ(frames[0].host, "127.0.0.1");
    EXPECT_EQ(frames[0].port, echo.port());
    EXPECT_EQ(frames[0].payload, 4u);
    EXPECT_EQ(frames[1].host_kind, 3);
    EXPECT_EQ(frames[1].host, "localhost");
    EXPECT_EQ(frames[2].payload, largest.size());
    EXPECT_EQ(frames[4].host_kind, 6);
    EXPECT_EQ(frames[4].port, 53);
  }
  ::close(far);
}

}  // namespace
}  // namespace vexa::testing

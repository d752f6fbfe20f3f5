// The Trojan stream and packet connection over an in-memory stream: the
// header in front of the first write, a stream broken by a failed header
// write, the frames a datagram becomes, and what a read meets from a
// hostile server (a cut at every field, an oversize length, a frame larger
// than the buffer, a domain source).
#include "outbound/trojan/trojan_conn.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "io/duplex_conn.hpp"
#include "outbound/trojan/trojan.hpp"
#include "proto/shadowsocks/chunk_frames.hpp"
#include "proto/shadowsocks/session_keys.hpp"
#include "proto/shadowsocks/stream_cipher.hpp"
#include "rt/rand.hpp"
#include "stream/stream_io.hpp"
#include "support/hex.hpp"
#include "support/test_runtime.hpp"

namespace vexa::outbound::trojan {
namespace {

using base::Bytes;
using vexa::testing::hex;
using vexa::testing::TestRuntime;

// Runs the Trojan stream and packet connection against the far end of an in-memory pipe, where the
// test plays the server and compares exact bytes. A TrojanConn sends its header along with the
// first write; a TrojanPacketConn sits on such a stream and cuts it into addressed frames. Packet
// tests start from packet_pair(), which has already sent the header and read it off, so the next
// byte on either side begins a frame.
const std::string kField = "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7";  // hex_sha224("abc")

// Every expected header starts with the 56-character password field, so callers give only what
// follows it, in hex; blanks in the hex are ignored.
Bytes field_then(const char* rest) {
  Bytes out(kField.begin(), kField.end());
  const Bytes tail = hex(rest);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// Copies into the buffer's free space first and then extends it, since only extended bytes count
// as data.
io::Buffer buffer_of(const Bytes& bytes) {
  auto buf = io::Buffer::with_size(bytes.size());
  std::copy(bytes.begin(), bytes.end(), buf.free_bytes().begin());
  buf.extend(bytes.size());
  return buf;
}

// Waits until n bytes have come, across as many reads as that takes. A failure is recorded but
// does not stop the caller, which then gets a result not filled in full.
Bytes read_exactly(TestRuntime& t, io::StreamConn& from, std::size_t n) {
  Bytes out(n);
  EXPECT_TRUE(t.run(stream::read_full(from, out)).has_value());
  return out;
}

TEST(TrojanConn, TheHeaderLeadsTheFirstWriteOnly) {
  TestRuntime t(1);
  auto [near, far] = io::DuplexConn::pair();
  TrojanConn conn(std::move(near), kField, 0x01, hex("03 03 612e62 01bb"));
  EXPECT_FALSE(conn.header_sent());
  auto first = t.run(conn.write(hex("616263")));
  ASSERT_TRUE(first.has_value());
  // Counts the caller's 3 bytes only; the 68 header bytes that went with them are not reported.
  EXPECT_EQ(*first, 3u);
  EXPECT_TRUE(conn.header_sent());
  ASSERT_TRUE(t.run(conn.write_buffer(buffer_of(hex("7a")))).has_value());
  // The header is 68 bytes: 56 of password field, 2 of CR LF, 1 command, 7 of address and 2 of CR
  // LF. Then come 3 bytes from the first write and 1 from the second, which went through
  // write_buffer and must not repeat the header.
  EXPECT_EQ(read_exactly(t, *far, 68 + 3 + 1), field_then("0d0a 01 03 03 612e62 01bb 0d0a 616263 7a"));
  // The server sends no header of its own.
  ASSERT_TRUE(t.run(stream::write_all(*far, hex("7879"))).has_value());
  EXPECT_EQ(read_exactly(t, conn, 2), hex("7879"));
}

TEST(TrojanConn, AFailedHeaderWriteBreaksTheStream) {
  TestRuntime t(1);
  auto [near, far] = io::DuplexConn::pair();
  TrojanConn conn(std::move(near), kField, 0x01, hex("03 03 612e62 01bb"));
  // Destroying the far end is what makes the header write fail.
  far.reset();
  // A write of nothing still tries to send the header; packet_pair relies on this to open a
  // session before any datagram.
  auto first = t.run(conn.write({}));
  ASSERT_FALSE(first.has_value());
  const std::string error = first.error().message();
  // The first error is kept and given again to later writes and reads. After a failed header write
  // the server may hold part of a header, so nothing sent later could be understood.
  EXPECT_EQ(t.run(conn.write(hex("61"))).error().message(), error);
  Bytes in(4);
  EXPECT_EQ(t.run(conn.read(in)).error().message(), error);
  EXPECT_FALSE(conn.header_sent());
}

TEST(TrojanDestination, HostNameBeforeIpAndLongNamesRefused) {
  struct Row {
    std::string host;
    std::optional<base::IpAddr> ip;
    std::uint16_t port;
    const char* wire;  // empty: refused
  };
  // The first row has both a name and an address, and the name wins. With neither, the result is
  // an empty name, 03 00, and the port. The last two rows stand either side of the limit set by
  // the one-byte length, and are told apart below by host size, not by their empty wire text.
  const Row rows[] = {
      {"a.b", base::IpAddr::v4(1, 2, 3, 4), 443, "03 03 612e62 01bb"},
      {"", base::IpAddr::v4(10, 0, 0, 1), 53, "01 0a000001 0035"},
      {"", base::IpAddr::parse("2001:db8::1"), 80, "04 20010db8000000000000000000000001 0050"},
      {"", std::nullopt, 80, "03 00 0050"},
      {std::string(255, 'a'), std::nullopt, 1, ""},
      {std::string(256, 'a'), std::nullopt, 1, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host.size());
    Metadata m;
    m.host = row.host;
    m.destination_ip = row.ip;
    m.destination_port = row.port;
    auto got = destination_socks_bytes(m);
    if (row.host.size() == 256) {
      EXPECT_EQ(got.error().message(), "fqdn too long");
    } else if (row.host.size() == 255) {
      ASSERT_TRUE(got.has_value());
      // One type byte, one length byte, 255 of name and 2 of port make 259.
      EXPECT_EQ(got->size(), 259u);
    } else {
      EXPECT_EQ(*got, hex(row.wire));
    }
  }
}

// The ss-opts layer: the salt, then AEAD chunks whose plaintext is the
// Trojan header and the payload, opened here with the method's session
// cipher as a server would.
TEST(TrojanSsOpts, TheHeaderTravelsInsideTheAeadChunks) {
  namespace ss = proto::shadowsocks;
  for (const char* method : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
    SCOPED_TRACE(method);
    TestRuntime t(1);
    auto keys = ss::method_keys(method, "ss pw");
    ASSERT_TRUE(keys.has_value());
    auto [near, far] = io::DuplexConn::pair();
    rt::SystemRand rand;
    auto wrapped = ss_opts_wrap(std::move(near), *keys, rand);
    ASSERT_TRUE(wrapped.has_value());
    TrojanConn conn(std::move(*wrapped), kField, 0x01, hex("03 03 612e62 01bb"));
    ASSERT_TRUE(t.run(conn.write(hex("616263"))).has_value());

    // The salt is as long as the method's key, so its size changes with the method.
    const Bytes salt = read_exactly(t, *far, (*keys)->key_len());
    auto cipher = ss::session_cipher(**keys, salt);
    ASSERT_TRUE(cipher.has_value());
    // The length comes sealed in a chunk of its own, with its own tag. It has to be opened before
    // the payload, because the session cipher moves to a new nonce with each chunk.
    Bytes length = read_exactly(t, *far, ss::kSealedLenSize);
    ASSERT_TRUE(cipher->open(length));
    // The length is big-endian and leaves out the tag. Here it is 68 bytes of header and 3 of
    // payload, 71 in all, sent as 00 47.
    const std::size_t n = (std::size_t{length[0]} << 8) | length[1];
    Bytes chunk = read_exactly(t, *far, n + ss::kTagLen);
    ASSERT_TRUE(cipher->open(chunk));
    // Drops the 16 tag bytes that follow the plaintext, so that the comparison sees the plaintext
    // alone.
    chunk.resize(n);
    EXPECT_EQ(chunk, field_then("0d0a 01 03 03 612e62 01bb 0d0a 616263"));
  }
}

// The stream-cipher form: the IV, then the header and payload under the
// kind's keystream; the server's IV and bytes read back the same way.
TEST(TrojanSsOpts, TheHeaderTravelsUnderTheStreamCipher) {
  namespace ss = proto::shadowsocks;
  for (const auto kind : {ss::StreamCipherKind::Aes128Cfb, ss::StreamCipherKind::ChaCha20Ietf,
                          ss::StreamCipherKind::Rc4Md5, ss::StreamCipherKind::Dummy}) {
    SCOPED_TRACE(std::string(ss::stream_cipher_name(kind)));
    TestRuntime t(1);
    // Any bytes will do as the key, as long as both ends share them and the length suits the kind.
    const Bytes key(ss::stream_cipher_key_len(kind), 0x4B);
    const std::size_t iv_len = ss::stream_cipher_iv_len(kind);
    auto [near, far] = io::DuplexConn::pair();
    rt::SystemRand rand;
    auto wrapped = ss_stream_wrap(std::move(near), kind, key, rand);
    ASSERT_TRUE(wrapped.has_value());
    TrojanConn conn(std::move(*wrapped), kField, 0x01, hex("03 03 612e62 01bb"));
    ASSERT_TRUE(t.run(conn.write(hex("616263"))).has_value());

    const Bytes want = field_then("0d0a 01 03 03 612e62 01bb 0d0a 616263");
    const Bytes iv = read_exactly(t, *far, iv_len);
    // A stream cipher adds no bytes, so after the IV the body is exactly as long as the plain
    // header and payload.
    Bytes body = read_exactly(t, *far, want.size());
    ASSERT_TRUE(ss::decrypt_in_place(kind, key, iv, body));
    EXPECT_EQ(body, want);

    // The server picks an IV of its own, so the two directions run under separate keystreams. The
    // connection must take these bytes off the front of the reply before it decrypts anything.
    const Bytes server_iv(iv_len, 0x77);
    Bytes reply = hex("6f6b");
    ASSERT_TRUE(ss::encrypt_in_place(kind, key, server_iv, reply));
    Bytes server_bytes = server_iv;
    server_bytes.insert(server_bytes.end(), reply.begin(), reply.end());
    ASSERT_TRUE(t.run(stream::write_all(*far, server_bytes)).has_value());
    EXPECT_EQ(read_exactly(t, conn, 2), hex("6f6b"));
  }
}

// Both ends are held together because the peer must outlive the exchange: once it is destroyed,
// writes on the connection fail.
struct PacketPair {
  std::shared_ptr<TrojanPacketConn> conn;
  std::unique_ptr<io::DuplexConn> peer;
};

// Opens the stream with command 03, the one for UDP, and sends the header through an empty write.
// The header is read off the peer here, or it would stand in front of the first frame a test looks
// at.
PacketPair packet_pair(TestRuntime& t) {
  auto [near, far] = io::DuplexConn::pair();
  auto stream = std::make_shared<TrojanConn>(std::move(near), kField, 0x03, hex("01 0a000001 0035"));
  EXPECT_TRUE(t.run(stream->write({})).has_value());
  EXPECT_EQ(read_exactly(t, *far, 68), field_then("0d0a 03 01 0a000001 0035 0d0a"));
  return {std::make_shared<TrojanPacketConn>(std::move(stream)), std::move(far)};
}

TEST(TrojanPacketConn, DatagramsGoOutAsFramesOfAtMost8192Bytes) {
  TestRuntime t(1);
  auto [conn, peer] = packet_pair(t);
  const auto dns = base::SocksAddr::from_ip(base::IpAddr::v4(10, 0, 0, 1), 53);
  ASSERT_TRUE(t.run(conn->write_packet(buffer_of({}), dns)).has_value());
  // An empty datagram is still sent, as a frame with length 0. The 11 bytes are 1 of type, 4 of
  // address, 2 of port, 2 of length and 2 of CR LF.
  EXPECT_EQ(read_exactly(t, *peer, 11), hex("01 0a000001 0035 0000 0d0a"));
  // One byte over the limit makes two frames, of 8192 bytes (20 00) and 1 byte (00 01), each with
  // the full 11-byte address and length in front. The second frame's header therefore starts at 11
  // + 8192.
  ASSERT_TRUE(t.run(conn->write_packet(buffer_of(Bytes(8193, 0x5a)), dns)).has_value());
  const Bytes wire = read_exactly(t, *peer, 2 * 11 + 8193);
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 11), hex("01 0a000001 0035 2000 0d0a"));
  EXPECT_EQ(Bytes(wire.begin() + 11 + 8192, wire.begin() + 22 + 8192), hex("01 0a000001 0035 0001 0d0a"));
  // A name goes as a name; one over 255 bytes cannot be framed.
  ASSERT_TRUE(t.run(conn->write_packet(buffer_of(hex("aa")), base::SocksAddr::from_host_port("a.b", 53))).has_value());
  EXPECT_EQ(read_exactly(t, *peer, 12), hex("03 03 612e62 0035 0001 0d0a aa"));
  // The address is filled in field by field here, with a name whose length of 256 does not fit its
  // one-byte prefix.
  EXPECT_EQ(t.run(conn->write_packet(buffer_of(hex("aa")), base::SocksAddr{std::string(256, 'a'), 53, std::nullopt}))
                .error()
                .message(),
            "trojan udp: parse dest addr error");
}

TEST(TrojanPacketConn, ReadsFramesWithTheirSource) {
  TestRuntime t(1);
  auto [conn, peer] = packet_pair(t);
  // The ports 35 to 38 in hex are 53 to 56, so each result shows which frame it came from. The
  // IPv4-mapped source of the second frame is reported as plain IPv4.
  const Bytes wire =
      hex("01 c0000201 0035 0003 0d0a 616263"                      // 192.0.2.1:53 "abc"
          "04 00000000000000000000ffffc0000201 0036 0001 0000 7a"  // mapped source, CR LF not checked
          "01 c0000201 0037 0004 0d0a 77787978"                    // larger than a 2-byte buffer
          "01 c0000201 0038 0000 0d0a");                           // empty
  ASSERT_TRUE(t.run(stream::write_all(*peer, wire)).has_value());
  auto buf = io::Buffer::with_size(16);
  auto first = t.run(conn->read_packet(buf));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->to_string(), "192.0.2.1:53");
  EXPECT_EQ(Bytes(buf.data().begin(), buf.data().end()), hex("616263"));
  auto second = t.run(conn->wait_read_packet());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->second.to_string(), "192.0.2.1:54");
  EXPECT_EQ(Bytes(second->first.data().begin(), second->first.data().end()), hex("7a"));
  auto small = io::Buffer::with_size(2);
  // The third frame holds 4 bytes and the buffer only 2, so the datagram is lost, but the error
  // does not end the connection.
  EXPECT_TRUE(t.run(conn->read_packet(small)).error().is(base::BaseError::Kind::ShortBuffer));
  // Read past whole: the next frame is on its bounds.
  auto empty = io::Buffer::with_size(2);
  auto fourth = t.run(conn->read_packet(empty));
  ASSERT_TRUE(fourth.has_value());
  EXPECT_EQ(fourth->to_string(), "192.0.2.1:56");
  EXPECT_TRUE(empty.data().empty());
}

TEST(TrojanPacketConn, AFramingErrorEndsEveryLaterRead) {
  struct Row {
    const char* wire;
    const char* error;
    bool whole = false;  // a good frame follows
  };
  // The length 20 01 is 8193, one over the limit for read_packet. A source given as a domain name
  // is refused although it is well formed. The other rows stop inside a field, and each error
  // names the field that was being read.
  for (const Row& row : {
           Row{"01 c0000201 0035 2001 0d0a", "packet invalid", true},
           Row{"03 01 61 0035 0001 0d0a 00", "parse addr error", true},
           Row{"05", "read addr error"},
           Row{"01 c000", "read addr error"},
           Row{"03", "read addr error"},
           Row{"01 c0000201 0035 00", "read length error"},
           Row{"01 c0000201 0035 0003 0d", "read crlf error"},
           Row{"01 c0000201 0035 0003 0d0a 6162", "read packet error"},
       }) {
    SCOPED_TRACE(row.wire);
    TestRuntime t(1);
    auto [conn, peer] = packet_pair(t);
    ASSERT_TRUE(t.run(stream::write_all(*peer, hex(row.wire))).has_value());
    if (row.whole) {
      // A good frame after the bad one shows that the connection does not pick up again: the
      // second read must give the old error and not this datagram.
      ASSERT_TRUE(t.run(stream::write_all(*peer, hex("01 c0000201 0035 0001 0d0a 61"))).has_value());
    }
    // Ends the stream, so that a read of a cut frame meets the end and fails; without it the read
    // would go on waiting for the missing bytes.
    ASSERT_TRUE(t.run(peer->close_write()).has_value());
    for (int i = 0; i < 2; ++i) {
      auto buf = io::Buffer::with_size(8192);
      auto got = t.run(conn->read_packet(buf));
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), row.error);
    }
  }
}

TEST(TrojanPacketConn, WaitReadPacketTakesAnOversizeFrameWhole) {
  TestRuntime t(1);
  auto [conn, peer] = packet_pair(t);
  // The same length, 8193, that read_packet refuses as invalid. Here no buffer size comes from the
  // caller, and the frame is returned whole.
  Bytes wire = hex("01 c0000201 0035 2001 0d0a");
  wire.resize(wire.size() + 8193, 0x42);
  ASSERT_TRUE(t.run(stream::write_all(*peer, wire)).has_value());
  auto got = t.run(conn->wait_read_packet());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first.data().size(), 8193u);
}

// A read waiting for a frame ends with the close; later reads and writes
// fail closed, not on the stream beneath.
TEST(TrojanPacketConn, CloseEndsTheWaitingReadAndFailsLaterOnes) {
  TestRuntime t(1);
  auto [conn, peer] = packet_pair(t);
  auto waiting = boost::asio::co_spawn(t.strand(), conn->wait_read_packet(), boost::asio::use_future);
  // Gives the spawned read time to start and wait on the empty stream, so that the close meets a
  // read under way and not one still to begin.
  t.run(vexa::testing::pause(std::chrono::milliseconds(50)));
  ASSERT_TRUE(conn->close().has_value());
  // The bounded wait turns a read that never ends into a failed test instead of a hang.
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(waiting.get().has_value());
  auto buf = io::Buffer::with_size(64);
  EXPECT_TRUE(t.run(conn->read_packet(buf)).error().is(base::BaseError::Kind::Closed));
  const auto dns = base::SocksAddr::from_ip(base::IpAddr::v4(10, 0, 0, 1), 53);
  EXPECT_TRUE(t.run(conn->write_packet(buffer_of(hex("aa")), dns)).error().is(base::BaseError::Kind::Closed));
}

// A router holds thousands of idle UDP sessions: a packet connection that
// has carried a datagram each way holds little heap beside its stream.
TEST(TrojanPacketConn, AnIdleOneHoldsLittleHeapBesideItsStream) {
  // The cost is averaged over many connections, so that single allocations elsewhere in the
  // process weigh little.
  constexpr int kConns = 200;
  TestRuntime t(1);
  // Bytes in use as glibc's allocator counts them, for the whole process; only the difference
  // between two readings has a meaning here.
  const auto heap = [] { return static_cast<long>(::mallinfo2().uordblks); };
  const auto dns = base::SocksAddr::from_ip(base::IpAddr::v4(10, 0, 0, 1), 53);
  const Bytes reply = hex("01 0a000001 0035 0002 0d0a 6869");
  std::vector<PacketPair> pairs;
  pairs.reserve(kConns);
  std::vector<std::shared_ptr<TrojanConn>> streams;
  streams.reserve(kConns);
  // Streams and their headers are dealt with before the first reading, so that their heap is not
  // charged to the packet connections.
  for (int i = 0; i < kConns; ++i) {
    auto [near, far] = io::DuplexConn::pair();
    streams.push_back(std::make_shared<TrojanConn>(std::move(near), kField, 0x03, hex("01 0a000001 0035")));
    ASSERT_TRUE(t.run(streams.back()->write({})).has_value());
    (void)read_exactly(t, *far, 68);
    // The connection stays null until the measured loop makes it; only the peer is needed so far.
    pairs.push_back({nullptr, std::move(far)});
  }
  const long before = heap();
  for (int i = 0; i < kConns; ++i) {
    auto& [conn, peer] = pairs[static_cast<std::size_t>(i)];
    // The stream is moved, not copied, so the packet connection becomes its holder and no new
    // stream enters the count.
    conn = std::make_shared<TrojanPacketConn>(std::move(streams[static_cast<std::size_t>(i)]));
    ASSERT_TRUE(t.run(conn->write_packet(buffer_of(hex("6869")), dns)).has_value());
    (void)read_exactly(t, *peer, 13);
    ASSERT_TRUE(t.run(stream::write_all(*peer, reply)).has_value());
    // The datagram returned is dropped at the end of the statement, so what remains counted is
    // what the connection itself keeps after a read.
    ASSERT_TRUE(t.run(conn->wait_read_packet()).has_value());
  }
  const long per = (heap() - before) / kConns;
  EXPECT_LT(per, 1024) << "heap bytes per idle packet connection";
}

}  // namespace
}  // namespace vexa::outbound::trojan

// The VMess client and server streams over an in-memory pair: what the
// client puts on the wire (header size, chunk cuts), the round trip of
// every cipher through the server side, and a hostile server's bytes.
#include <gtest/gtest.h>

#include "base/wire.hpp"
#include "io/duplex_conn.hpp"
#include "net/net_test_support.hpp"
#include "outbound/adapter_test_support.hpp"
#include "outbound/vmess/client.hpp"
#include "outbound/vmess/server.hpp"
#include "proto/vmess/cmd_key.hpp"
#include "stream/stream_io.hpp"
#include "support/counting_rand.hpp"
#include "support/manual_clock.hpp"
#include "support/test_runtime.hpp"

namespace vexa::outbound::vmess::conn_test {
namespace {

namespace vm = proto::vmess;
using testing::TestRuntime;

using FixedClock = testing::ManualWallClock;

// Wall time in seconds on the client's clock. The server side is given offsets from it: 100 s
// ahead is accepted below, 121 s behind is refused.
constexpr std::int64_t kNow = 1'700'000'000;
const vm::CommandKey kKey = vm::cmd_key("b831381d-6324-4d53-ad4f-8cda48b30811");

// The target is an IPv4 address on purpose of the size sums below, which count exactly 4 address
// bytes; another address type would need them changed.
ClientRequest tcp_request(vm::Security security) {
  return ClientRequest{.key = kKey,
                       .security = security,
                       .command = vm::Command::Tcp,
                       .target = {{127, 0, 0, 1}, 80, vm::AddressType::Ipv4}};
}

// Since 31 is odd, the values repeat only every 256 bytes (7, 38, 69 and so on), so a slip of
// fewer than 256 bytes shows up as a mismatch.
base::Bytes pattern(std::size_t n) {
  base::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return b;
}

// An error or an early end gives an empty buffer, which callers detect by size or by comparison.
// For n = 0 success and failure would look the same.
io::Task<base::Bytes> read_exactly(io::StreamConn& conn, std::size_t n) {
  base::Bytes out(n);
  auto ok = co_await stream::read_full(conn, out);
  if (!ok) out.clear();
  co_return out;
}

// In memory, and over a socket, where chunks past the server's response
// header go sealed where they lie and gathered (several gathered calls for
// the longest write).
TEST(VmessConn, RoundTripThroughTheServerSideForEveryCipher) {
  TestRuntime t;
  for (vm::Security security : {vm::Security::Aes128Gcm, vm::Security::Chacha20Poly1305, vm::Security::None})
    for (const bool over_socket : {false, true}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(security)) + (over_socket ? " over a socket" : " in memory"));
      // The coroutine reports the step that failed as text, and anything but "ok" fails the case.
      const std::string outcome = t.run([&]() -> io::Task<std::string> {
        io::StreamConnPtr a, b;
        if (over_socket) {
          auto pair = co_await net::test::connect_pair();
          a = std::move(pair.dialled);
          b = std::move(pair.accepted);
        } else {
          std::tie(a, b) = io::DuplexConn::pair();
        }
        testing::CountingRand rand(3);
        FixedClock clock(kNow);
        auto client = co_await open_client(std::move(a), tcp_request(security), rand, clock);
        if (!client) co_return "open: " + client.error().message();
        // The right key stands second, so the check for user 1 below shows that the matching
        // entry's index is reported and not just a default of 0.
        const vm::CommandKey keys[] = {vm::cmd_key("someone else"), kKey};
        vm::AuthIdChecker checker(keys);
        auto accepted = co_await accept_request(std::move(b), checker, keys, kNow + 100);
        if (!accepted) co_return "accept: " + accepted.error().message();
        if (accepted->user != 1 || accepted->request.target.port != 80 ||
            accepted->request.security != static_cast<std::uint8_t>(security))
          co_return "request as opened differs";
        auto& server = *accepted->conn;
        // 16368 is the longest piece an AEAD chunk carries (16384 less a 16-byte tag), and 16369
        // spills one byte into a second chunk. The two longest writes take 5 and 13 chunks with
        // every cipher here.
        for (std::size_t n :
             {std::size_t{1}, std::size_t{16368}, std::size_t{16369}, std::size_t{70000}, std::size_t{200000}}) {
          const base::Bytes up = pattern(n);
          // The write is awaited before the other end starts reading, so the transport has to take
          // all of it, framing included; a much longer write could wait here for a reader that
          // never comes.
          if (!co_await (*client)->write_buffer(base::Buffer::from_bytes(up))) co_return "client write";
          if (co_await read_exactly(server, n) != up) co_return "server read " + std::to_string(n);
          // Three bytes more than the upload, so the two directions differ in length and are not
          // cut at the same places.
          const base::Bytes down = pattern(n + 3);
          if (!co_await server.write_buffer(base::Buffer::from_bytes(down))) co_return "server write";
          if (co_await read_exactly(**client, n + 3) != down) co_return "client read " + std::to_string(n);
        }
        co_return "ok";
      }());
      EXPECT_EQ(outcome, "ok");
    }
}

// The comparison below depends on this: with a codec that cannot seal apart, both transports could
// take the copying path and the test would still pass.
static_assert(stream::SealsApart<vm::ChunkCodec>);

// The bytes a client with the same secrets puts on `transport` (whose far
// end is `far`): its header, then the chunks of each write, read off as
// each write completes.
io::Task<base::Bytes> client_wire(io::StreamConnPtr transport, io::StreamConn& far, vm::Security security,
                                  std::span<const std::size_t> writes) {
  // The fixed seed gives each call the same secrets, which is what makes the bytes of two separate
  // calls comparable.
  testing::CountingRand rand(5);
  FixedClock clock(kNow);
  base::Bytes wire;
  auto client = co_await open_client(std::move(transport), tcp_request(security), rand, clock);
  if (!client) co_return wire;
  // A second generator with the same seed repeats the client's draw and so reveals the length of
  // its random padding. This holds as long as open_client() draws its secrets from the start of
  // the generator.
  testing::CountingRand again(5);
  // 45 fixed bytes, 4 of address and the padding, plus 58 that sealing adds: with 5 bytes of
  // padding the header is 112 bytes long.
  const std::size_t header = 45 + 4 + draw_secrets(again).padding.size() + 58;
  const std::size_t piece = security == vm::Security::None ? vm::kMaxPlainPiece : vm::kMaxAeadPiece;
  // Each chunk adds a 2-byte length and, for the AEAD ciphers, a 16-byte tag.
  const std::size_t around = 2 + (security == vm::Security::None ? 0 : 16);
  std::size_t expected = header;
  for (std::size_t n : writes) {
    if (!co_await (*client)->write_buffer(base::Buffer::from_bytes(pattern(n)))) co_return base::Bytes{};
    // The division rounds up to the number of chunks. For 16369 bytes under AEAD, (16369 + 16367)
    // / 16368 is 2, so the write adds 16369 + 2 * 18 = 16405 bytes.
    expected += n + (n + piece - 1) / piece * around;
    // In the first round wire is still empty, so this read takes the header along with the first
    // write. Reading after each write also keeps the transport from having to hold more than one
    // of them.
    const base::Bytes got = co_await read_exactly(far, expected - wire.size());
    wire.insert(wire.end(), got.begin(), got.end());
  }
  co_return wire;
}

// Over a socket the chunks go sealed where they lie, gathered; in memory
// each is copied into a frame of its own: the same bytes either way.
TEST(VmessConn, ChunksSealedApartOverASocketAreTheCopiedOnesBytes) {
  TestRuntime t;
  // Chosen around the chunk limits: 16384 fills one plain chunk but needs two AEAD ones, and
  // 147317 is nine full AEAD pieces and 5 bytes over.
  const std::size_t writes[] = {1, 16368, 16369, 16384, 147317, 200000};
  for (vm::Security security : {vm::Security::Aes128Gcm, vm::Security::Chacha20Poly1305, vm::Security::None}) {
    SCOPED_TRACE(static_cast<int>(security));
    const auto [copied, gathered] = t.run([&]() -> io::Task<std::pair<base::Bytes, base::Bytes>> {
      auto [a, b] = io::DuplexConn::pair();
      base::Bytes copied = co_await client_wire(std::move(a), *b, security, writes);
      auto pair = co_await net::test::connect_pair();
      base::Bytes gathered = co_await client_wire(std::move(pair.dialled), *pair.accepted, security, writes);
      co_return std::pair{std::move(copied), std::move(gathered)};
    }());
    // The payloads alone add up to 396439 bytes, so this floor stops two empty or cut-short
    // results from passing as equal.
    EXPECT_GT(copied.size(), 380000u);
    EXPECT_TRUE(copied == gathered) << copied.size() << " bytes in memory, " << gathered.size() << " over a socket";
  }
}

// What the server end of the pair receives after the header: the length
// fields of the chunks of each write.
TEST(VmessConn, WritesAreCutIntoChunksOfTheCipher) {
  TestRuntime t;
  // The expected lengths include the tag. Under AEAD, 20000 bytes split into 16368 and 3632, which
  // go out as 16384 and 3648; without a cipher the pieces appear at their own size.
  const struct {
    vm::Security security;
    std::size_t write;
    std::vector<std::uint16_t> lengths;
  } cases[] = {
      {vm::Security::Aes128Gcm, 16368, {16384}},
      {vm::Security::Aes128Gcm, 16369, {16384, 17}},
      {vm::Security::Chacha20Poly1305, 20000, {16384, 3648}},
      {vm::Security::None, 16384, {16384}},
      {vm::Security::None, 16385, {16384, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.write);
    const auto lengths = t.run([&]() -> io::Task<std::vector<std::uint16_t>> {
      auto [a, b] = io::DuplexConn::pair();
      testing::CountingRand rand(0);
      FixedClock clock(kNow);
      const auto request = tcp_request(c.security);
      auto client = co_await open_client(std::move(a), request, rand, clock);
      std::vector<std::uint16_t> out;
      if (!client) co_return out;
      // The sealed header: L + 58, L = 45 + 4 address bytes + P.
      testing::CountingRand again(0);
      const auto secrets = draw_secrets(again);
      const std::size_t header = 45 + 4 + secrets.padding.size() + 58;
      // The header has to be consumed to the byte, or the loop below would take the wrong two
      // bytes for a length.
      if ((co_await read_exactly(*b, header)).size() != header) co_return out;
      (void)co_await (*client)->write_buffer(base::Buffer::from_bytes(base::Bytes(c.write, 1)));
      std::size_t plain = 0;
      const std::size_t tag = c.security == vm::Security::None ? 0 : 16;
      while (plain < c.write) {
        const auto field = co_await read_exactly(*b, 2);
        if (field.size() != 2) break;
        // The field is read as a bare big-endian number, so the test also pins that chunk lengths
        // travel neither masked nor encrypted.
        const auto len = base::wire::load_be16(field);
        out.push_back(len);
        (void)co_await read_exactly(*b, len);
        // Only payload counts towards the write, so the tag is taken off; the loop ends once the
        // lengths account for all of c.write.
        plain += len - tag;
      }
      co_return out;
    }());
    EXPECT_EQ(lengths, c.lengths);
  }
}

// The response header a server with the client's keys would send, then
// `after`: what the client's first reads make of it.
TEST(VmessConn, HostileServerBytesFailTheReadWithTheirText) {
  TestRuntime t;
  // Despite the name nothing is sealed: it writes the bare two-byte length.
  const auto seal_len = [](std::uint16_t len) {
    base::Bytes b(2);
    base::wire::store_be16(b, len);
    return b;
  };
  // Cases that leave the connection open must fail on the bytes already sent, since no more will
  // follow. The 17409 case sends just the length field, so the length alone has to be refused.
  const struct {
    const char* what;
    bool header_ok;
    base::Bytes after;
    bool close_after;
    std::string want;
  } cases[] = {
      {"17409 announced", true, seal_len(17409), false, "vmess conn: buffer is larger than standard: 17409 > 17408"},
      {"15 announced", true,
       [&] {
         // All 15 announced bytes are present (17 with the length field), so the read fails
         // because they cannot hold a 16-byte tag, not for want of data.
         auto b = seal_len(15);
         b.resize(17);
         return b;
       }(),
       false, "vmess conn: aead open failed"},
      {"a tag that fails", true,
       [&] {
         // Room for 4 payload bytes and a tag, all filled with 9, so the length is acceptable and
         // the tag check is what fails.
         auto b = seal_len(20);
         b.resize(22, 9);
         return b;
       }(),
       false, "vmess conn: aead open failed"},
      {"cut inside a chunk", true,
       [&] {
         // Announces 40 bytes but supplies 10; the close that follows turns the wait for the rest
         // into EOF.
         auto b = seal_len(40);
         b.resize(12);
         return b;
       }(),
       true, "EOF"},
      {"cut inside the header", false, base::Bytes(10, 1), true, "EOF"},
      {"garbage for a header", false, base::Bytes(38, 1), false, "length block GCM open failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = t.run([&]() -> io::Task<std::string> {
      auto [a, b] = io::DuplexConn::pair();
      test::FixedRand zeros(0);
      FixedClock clock(kNow);
      auto client = co_await open_client(std::move(a), tcp_request(vm::Security::Aes128Gcm), zeros, clock);
      if (!client) co_return "open";
      base::Bytes wire;
      // The client draws its secrets from a fixed generator, so the test can seal a response
      // header for it without asking for them. That header must open for the read to get as far as
      // c.after.
      if (c.header_ok) {
        const vm::Key16 zero{};
        const auto h = vm::seal_response_header(vm::response_secret(zero), vm::response_secret(zero), 0, 1);
        wire.assign(h.begin(), h.end());
      }
      wire.insert(wire.end(), c.after.begin(), c.after.end());
      (void)co_await stream::write_all(*b, wire);
      // Closed after the write, so the client meets the partial data first and then the end of the
      // stream.
      if (c.close_after) (void)b->close();
      std::array<std::uint8_t, 64> buf{};
      auto n = co_await (*client)->read(buf);
      if (n) co_return "read " + std::to_string(*n);
      // The stream stays broken with the first error.
      auto again = co_await (*client)->read(buf);
      if (again || again.error().message() != n.error().message()) co_return "second read differs";
      co_return n.error().message();
    }());
    EXPECT_EQ(got, c.want);
  }
}

TEST(VmessConn, EmptyReadTouchesNothingAndRequestsAreRefusedByTheServer) {
  TestRuntime t;
  const std::string got = t.run([&]() -> io::Task<std::string> {
    auto [a, b] = io::DuplexConn::pair();
    testing::CountingRand rand(0);
    FixedClock clock(kNow);
    auto client = co_await open_client(std::move(a), tcp_request(vm::Security::Aes128Gcm), rand, clock);
    if (!client) co_return "open";
    // The server has sent nothing yet, so a read that waited for the response header would hang
    // here instead of returning 0.
    auto n = co_await (*client)->read({});
    if (!n || *n != 0) co_return "empty read";
    // A server 121 s behind refuses the request.
    const vm::CommandKey keys[] = {kKey};
    vm::AuthIdChecker checker(keys);
    auto accepted = co_await accept_request(std::move(b), checker, keys, kNow - 121);
    if (accepted) co_return "accepted out of the window";
    co_return accepted.error().message();
  }());
  EXPECT_EQ(got, "vmess: invalid user");
}

}  // namespace
}  // namespace vexa::outbound::vmess::conn_test

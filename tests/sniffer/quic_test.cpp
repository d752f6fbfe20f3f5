// The QUIC Initial reader over the RFC 9001 example, captured gtlsclient
// packets and crafted CRYPTO layouts; then the sniffing session's wait.
#include <gtest/gtest.h>

#include <chrono>

#include "sniff_data.hpp"
#include "sniffer/quic.hpp"
#include "support/test_runtime.hpp"

namespace vexa::sniffer::test {
namespace {

using Step = QuicClientHelloReader::Step;

// Initial keys are derived from the destination connection ID, so packets meant for the same
// reader are sealed with this one.
const Bytes kDcid = hex("0011223344556677");

Bytes hello_for(std::string_view name) { return client_hello(sni_extension(name)); }

TEST(QuicInitial, Rfc9001ClientInitial) {
  // The protected packet as the RFC prints it: the protected header and
  // the first ciphertext bytes (the header-protection sample).
  const Bytes packet = rfc9001_client_initial();
  // An ASSERT, as the next check reads the first 38 bytes: 18 bytes of header up to the packet
  // number, 4 of packet number and 16 of sample.
  ASSERT_EQ(packet.size(), 1200u);
  EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 38),
            hex("c000000001088394c8f03e5157080000449e7b9aec34d1b1c98dd7689fb8ec11d242b123dc9b"));

  QuicClientHelloReader reader;
  EXPECT_EQ(reader.feed(packet), Step::Found);
  EXPECT_EQ(reader.host(), "example.com");
}

TEST(QuicInitial, CapturedGtlsclient) {
  QuicClientHelloReader v1;
  EXPECT_EQ(v1.feed(data_file("gtlsclient_initial_v1.bin")), Step::Found);
  // This gtlsclient names "localhost" for an address host, --sni or not.
  EXPECT_EQ(v1.host(), "localhost");
  // Version 2 Initials are not read.
  QuicClientHelloReader v2;
  EXPECT_EQ(v2.feed(data_file("gtlsclient_initial_v2.bin")), Step::End);
}

TEST(QuicInitial, Draft29AndMixedCase) {
  QuicClientHelloReader reader;
  // The version selects the key derivation as well as the header field, so finding the name shows
  // that the reader picks the draft-29 keys. The name comes back in lower case.
  const Bytes packet = seal_initial(kDcid, crypto_frame(0, hello_for("Mixed.Example")), 0, kQuicDraft29);
  EXPECT_EQ(reader.feed(packet), Step::Found);
  EXPECT_EQ(reader.host(), "mixed.example");
}

TEST(QuicInitial, OneShotOutcomes) {
  const Bytes hello = hello_for("a.example");
  const Bytes whole = crypto_frame(0, hello);
  Bytes flipped_tag = seal_initial(kDcid, whole);
  // One flipped bit in the last byte of the authentication tag makes decryption fail.
  flipped_tag.back() ^= 1;
  Bytes other_version = seal_initial(kDcid, whole);
  // The version fills bytes 1 to 4, so this turns version 1 into version 2.
  other_version[4] = 2;
  Bytes handshake_type = seal_initial(kDcid, whole);
  // The packet type sits in bits 0x30 of a long header's first byte and is 0 for Initial; setting
  // 0x20 makes it 2, a Handshake packet. Header protection leaves these bits alone.
  handshake_type[0] |= 0x20;
  const Bytes sealed = seal_initial(kDcid, whole);
  struct Case {
    std::string name;
    Bytes packet;
    Step expected;
  };
  // Continue means that a later packet may still bring the name, End that the reader gives up. A
  // Handshake packet is passed over, while a broken Initial ends the reading. The stream limit is
  // 16384 bytes: 16374 + 11 goes one past it, and 16374 + 10 just fits but leaves a hole at the
  // front. In the ACK row, 8fffffff is a four-byte varint for 268435455 ranges, far more than the
  // packet holds.
  const Case cases[] = {
      {"whole hello", sealed, Step::Found},
      {"padding, ping and ack first", seal_initial(kDcid, concat({hex("0000 01 02 05 00 01 00 03 01"), whole})),
       Step::Found},
      {"ack with ecn counts", seal_initial(kDcid, concat({hex("03 05 00 00 00 01 02 03"), whole})), Step::Found},
      {"connection close", seal_initial(kDcid, concat({whole, hex("1c 00 00 02 6869")})), Step::Found},
      {"flipped tag byte", flipped_tag, Step::End},
      {"other version", other_version, Step::End},
      {"handshake packet", handshake_type, Step::Continue},
      {"short header", hex("40 0011223344556677 0000000000000000000000000000"), Step::End},
      {"empty", {}, Step::End},
      {"cut to the header", Bytes(sealed.begin(), sealed.begin() + 30), Step::End},
      {"cut payload", Bytes(sealed.begin(), sealed.end() - 1), Step::End},
      {"zero dcid", hex("c3 00000001 00 00 00 4040"), Step::End},
      {"stream frame", seal_initial(kDcid, concat({hex("08 00 01 61"), whole})), Step::End},
      {"ack range count past the end", seal_initial(kDcid, hex("02 05 00 8fffffff 00")), Step::End},
      {"crypto past the limit", seal_initial(kDcid, crypto_frame(16384 - 10, Bytes(11, 0))), Step::End},
      {"crypto up to the limit", seal_initial(kDcid, crypto_frame(16384 - 10, Bytes(10, 0))), Step::Continue},
      {"crypto longer than the packet", seal_initial(kDcid, hex("06 00 20 0102")), Step::End},
      {"half a hello", seal_initial(kDcid, crypto_frame(0, Bytes(hello.begin(), hello.begin() + 40))), Step::Continue},
      {"not a client hello", seal_initial(kDcid, crypto_frame(0, hex("01 000001 00"))), Step::End},
  };
  for (const auto& c : cases) {
    // A new reader per row, because it keeps the stream collected from earlier packets.
    QuicClientHelloReader reader;
    EXPECT_EQ(reader.feed(c.packet), c.expected) << c.name;
  }
}

TEST(QuicInitial, ReassemblesAcrossPackets) {
  const Bytes hello = hello_for("split.example");
  const std::size_t half = hello.size() / 2;
  const Bytes first(hello.begin(), hello.begin() + static_cast<std::ptrdiff_t>(half));
  const Bytes second(hello.begin() + static_cast<std::ptrdiff_t>(half), hello.end());

  // Reverse order: the name appears with the packet that completes it.
  QuicClientHelloReader reversed;
  // The second half arrives first, at its own offset, and must be kept until the front is there.
  EXPECT_EQ(reversed.feed(seal_initial(kDcid, crypto_frame(half, second), 1)), Step::Continue);
  EXPECT_EQ(reversed.feed(seal_initial(kDcid, crypto_frame(0, first), 0)), Step::Found);
  EXPECT_EQ(reversed.host(), "split.example");

  // A one-byte hole is not merged over; filling it completes the stream.
  QuicClientHelloReader holed;
  const Bytes before(hello.begin(), hello.begin() + 10);
  const Bytes after(hello.begin() + 11, hello.end());
  // Bytes 0 to 9 and 11 onwards are present, and byte 10 is missing. Both packets here carry
  // packet number 0, so the one that fills the hole must not be dropped as a repeat.
  EXPECT_EQ(holed.feed(seal_initial(kDcid, concat({crypto_frame(0, before), crypto_frame(11, after)}))),
            Step::Continue);
  EXPECT_EQ(holed.feed(seal_initial(kDcid, crypto_frame(10, Bytes{hello[10]}))), Step::Found);
  EXPECT_EQ(holed.host(), "split.example");
}

class QuicSession : public ::testing::Test {
 protected:
  // A session whose found host is recorded into the metadata's sniff_host.
  std::shared_ptr<QuicSniffingSender> session() {
    return std::make_shared<QuicSniffingSender>(
        [](constant::Metadata& m, std::string_view host) { m.sniff_host = std::string(host); }, t_.runtime_ptr());
  }
  // How long sniff_metadata took, and the host it wrote.
  std::pair<std::chrono::milliseconds, std::string> wait(QuicSniffingSender& s) {
    // Blocks the calling thread until sniff_metadata is done, so a test that wants to disturb the
    // wait has to do it from another thread.
    return t_.run([&]() -> io::Task<std::pair<std::chrono::milliseconds, std::string>> {
      constant::Metadata m;
      const auto start = std::chrono::steady_clock::now();
      co_await s.sniff_metadata(m);
      co_return std::pair{
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start),
          m.sniff_host};
    }());
  }
  testing::TestRuntime t_;
};

TEST_F(QuicSession, NameEndsTheWaitAtOnceAndBytesStayUnchanged) {
  auto s = session();
  const Bytes packet = rfc9001_client_initial();
  const Bytes copy = packet;
  s->inspect(packet);
  EXPECT_EQ(packet, copy);
  const auto [took, host] = wait(*s);
  EXPECT_EQ(host, "example.com");
  // Far below the three-second limit, so the name ended the wait and not the timeout. The same
  // bound serves the test of unreadable packets.
  EXPECT_LT(took, std::chrono::milliseconds(1500));
}

TEST_F(QuicSession, NotQuicOrBadTagEndsAtOnceWithoutHost) {
  for (Bytes packet : {hex("00 01 02 03"), rfc9001_client_initial()}) {
    // Flips a bit in the last byte of both packets. For the RFC packet that breaks the tag; the
    // other one has no long header to begin with.
    packet.back() ^= 1;
    const Bytes copy = packet;
    auto s = session();
    s->inspect(packet);
    EXPECT_EQ(packet, copy);
    const auto [took, host] = wait(*s);
    EXPECT_EQ(host, "");
    EXPECT_LT(took, std::chrono::milliseconds(1500));
  }
}

TEST_F(QuicSession, HalfAHelloWaitsThreeSeconds) {
  // The limit runs from the session's start: sealing and inspecting the
  // packet count too (they take a good part of a second under emulation).
  const auto started = std::chrono::steady_clock::now();
  // Created after `started` is taken, so the time since `started` cannot be shorter than the
  // session's own. The 2900 ms bound below leaves 100 ms of slack under the three seconds.
  auto s = session();
  const Bytes hello = hello_for("half.example");
  s->inspect(seal_initial(kDcid, crypto_frame(0, Bytes(hello.begin(), hello.begin() + 40))));
  const auto [took, host] = wait(*s);
  EXPECT_EQ(host, "");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::milliseconds(8000));
  // Once done, later packets are only forwarded.
  s->inspect(seal_initial(kDcid, crypto_frame(0, hello)));
  // The packet just inspected holds the complete hello, so an empty host shows that the finished
  // session did not read it.
  EXPECT_EQ(wait(*s).second, "");
}

TEST_F(QuicSession, CloseEndsTheWait) {
  auto s = session();
  // Closes from a second thread, because wait() blocks this one. The thread uses `s` by reference
  // and is joined before the test ends. A wait below 2500 ms cannot be the three-second limit
  // running out.
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    s->close();
  });
  const auto [took, host] = wait(*s);
  closer.join();
  EXPECT_EQ(host, "");
  EXPECT_LT(took, std::chrono::milliseconds(2500));
}

}  // namespace
}  // namespace vexa::sniffer::test

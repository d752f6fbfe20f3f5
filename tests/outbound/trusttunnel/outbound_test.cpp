// The TrustTunnel outbound without a TrustTunnel server: its datagram
// connection over a loopback stream that a scripted peer writes frames to,
// and the texts of a dial whose carrier cannot be opened.
#include "outbound/trusttunnel/outbound.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "build_context_fixture.hpp"
#include "outbound/entry_fixture.hpp"
#include "outbound/trusttunnel/packet_conn.hpp"
#include "rt/dialer.hpp"
#include "support/bytes.hpp"
#include "support/loopback_server.hpp"
#include "support/refusing_port.hpp"
#include "support/test_runtime.hpp"

namespace vexa::outbound::trusttunnel {
namespace {

using vexa::testing::byte_string;
using vexa::testing::read_n;
using vexa::testing::Server;
using vexa::testing::TestRuntime;
using vexa::testing::write_all;

// The count constructor keeps the NUL bytes; a string built from a "\0" literal would stop at the
// first one.
std::string zeros(std::size_t n) { return std::string(n, '\0'); }

// A server frame: length, source address and port, an ignored destination,
// then the payload; the length as given, or the one the payload asks.
std::string server_frame(const std::string& source16, int port, const std::string& payload, long length = -1) {
  // The length leaves out its own four bytes and counts two 16-byte addresses with two 2-byte
  // ports, 36 in all, plus the payload: "hello" gives 41. A `length` of zero or more is written
  // unchanged, so a test can send a frame whose length disagrees with its content.
  const auto l = static_cast<std::uint32_t>(length < 0 ? 36 + payload.size() : static_cast<unsigned long>(length));
  return byte_string({int(l >> 24), int((l >> 16) & 0xff), int((l >> 8) & 0xff), int(l & 0xff)}) + source16 +
         byte_string({port >> 8, port & 0xff}) + zeros(18) + payload;
}

// IPv4 travels as twelve zero bytes followed by the four address bytes. The IPv6 loopback also
// starts with zeros, yet must be read back as ::1 and not as an IPv4 address.
const std::string kV4Source = zeros(12) + byte_string({10, 0, 0, 1});
const std::string kLoopback6 = zeros(15) + byte_string({1});

std::string text(const io::Buffer& b) { return std::string(b.data().begin(), b.data().end()); }

// A datagram connection on a stream to `server`.
std::shared_ptr<TrustTunnelPacketConn> packets_to(TestRuntime& t, const Server& server) {
  // The dialer is local to this function, so the stream has to outlive it. A failed dial yields a
  // null pointer, which callers must check before use.
  rt::RuntimeDialer dialer(nullptr, rt::RuntimeDialerOptions{});
  auto stream = t.run(dialer.dial_context("tcp", "127.0.0.1:" + std::to_string(server.port())));
  EXPECT_TRUE(stream.has_value());
  if (!stream) return nullptr;
  return std::make_shared<TrustTunnelPacketConn>(io::SharedStreamConn(std::move(*stream)));
}

// Bytes copied into the free space count as data only after extend, so both steps are needed.
io::Buffer bytes_of(const std::string& s) {
  auto b = io::Buffer::with_size(s.size());
  std::copy(s.begin(), s.end(), b.free_bytes().begin());
  b.extend(s.size());
  return b;
}

TEST(TrustTunnelPacketConn, EachDatagramIsOneFrameAndNamesAreRefused) {
  TestRuntime t;
  // Declared before the server because its handler refers to the promise, and locals are destroyed
  // in reverse order.
  std::promise<std::string> seen;
  // The frames are 4 + 48 and 4 + 43 bytes long. Reading exactly that many means bytes sent for
  // the refused name would shift the second frame and spoil the comparison.
  Server server([&](int fd) { seen.set_value(read_n(fd, 52 + 47)); });
  auto conn = packets_to(t, server);
  ASSERT_TRUE(conn);
  auto v4 = base::SocksAddr::from_ip(base::IpAddr::v4(10, 0, 0, 1), 53);
  ASSERT_TRUE(t.run(conn->write_packet(bytes_of("hello"), v4)).has_value());
  // This write sits between two valid ones to show that a refusal leaves the connection usable.
  auto named = t.run(conn->write_packet(bytes_of("lost"), base::SocksAddr::from_host_port("example.com", 53)));
  ASSERT_FALSE(named.has_value());
  EXPECT_EQ(named.error().message(), "only support IP");
  auto v6 = base::SocksAddr::from_ip(*base::IpAddr::parse("::1"), 53);
  // An empty payload is still a datagram and must produce a frame of its own.
  ASSERT_TRUE(t.run(conn->write_packet(io::Buffer(), v6)).has_value());

  const std::string name = byte_string({6}) + "pelzan";
  // Frames to the server carry a name after the two addresses: one length byte, then six
  // characters. So the first length is 36 + 7 + 5 = 48 and the second 36 + 7 = 43. The source
  // address and port are zeros; in the first frame the run of 30 covers those 18 bytes and the 12
  // that pad the IPv4 destination.
  const std::string want = byte_string({0, 0, 0, 48}) + zeros(30) + byte_string({10, 0, 0, 1, 0, 53}) + name + "hello" +
                           byte_string({0, 0, 0, 43}) + zeros(18) + kLoopback6 + byte_string({0, 53}) + name;
  auto got = seen.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(got.get(), want) << "nothing went out for the name";
  (void)conn->close();
}

TEST(TrustTunnelPacketConn, ReadsFramesOneByOneAndStopsAtABadLength) {
  TestRuntime t;
  std::atomic<bool> done{false};
  Server server([&](int fd) {
    // All six frames go out in one write, so the reader has to find the boundaries from the
    // lengths alone. The last frame claims 35, one less than its fixed fields take.
    write_all(fd, server_frame(kV4Source, 53, "hello") + server_frame(kLoopback6, 8080, "") +
                      server_frame(zeros(16), 1, "0123456789") + server_frame(kV4Source, 2, "x") +
                      server_frame(kV4Source, 3, "ok") + server_frame(kV4Source, 4, "", 35));
    while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  auto conn = packets_to(t, server);
  ASSERT_TRUE(conn);

  auto first = t.run(conn->wait_read_packet());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(text(first->first), "hello");
  EXPECT_EQ(first->second.to_string(), "10.0.0.1:53");

  auto empty = t.run(conn->wait_read_packet());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->first.data().empty());
  EXPECT_EQ(empty->second.to_string(), "[::1]:8080");

  // Four bytes of room for a ten-byte payload: the other six are dropped with the frame, so the
  // next read starts at a length field again.
  auto small = io::Buffer::with_size(4);
  auto cut = t.run(conn->read_packet(small));
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(text(small), "0123") << "a payload past the free space is cut";
  EXPECT_EQ(cut->to_string(), "0.0.0.0:1");

  // No room at all is an error rather than a cut to nothing, which would look like an empty
  // datagram.
  auto full = io::Buffer::with_size(0);
  auto refused = t.run(conn->read_packet(full));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is(base::BaseError::Kind::ShortBuffer));

  auto next = io::Buffer::with_size(64);
  auto ok = t.run(conn->read_packet(next));
  ASSERT_TRUE(ok.has_value()) << "the refused frame was taken whole";
  EXPECT_EQ(text(next), "ok");
  // Port 3 shows that the frame from port 2 was consumed along with the refusal.
  EXPECT_EQ(ok->port, 3);

  auto bad = t.run(conn->wait_read_packet());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid udp length: 35");
  done = true;
  (void)conn->close();
}

TEST(TrustTunnelPacketConn, AStreamEndingInsideAFrameIsEof) {
  // The first text stops after 20 of a frame's 40 bytes, inside the fixed fields. The second is 43
  // bytes long and announces 136, so it ends 97 bytes short of its payload. Both have to end as
  // Eof, not as a short datagram.
  const std::string cuts[] = {server_frame(kV4Source, 53, "").substr(0, 20),
                              server_frame(kV4Source, 53, "abc", 36 + 100)};
  for (const auto& sent : cuts) {
    SCOPED_TRACE(sent.size());
    TestRuntime t;
    Server server([&](int fd) { write_all(fd, sent); });
    auto conn = packets_to(t, server);
    ASSERT_TRUE(conn);
    auto got = t.run(conn->wait_read_packet());
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().is(base::BaseError::Kind::Eof)) << got.error().message();
  }
}

// The outbound of an entry for `port`, on the test's runtime.
struct Entry {
  // The runtime and the dialer must be in the context before build_trusttunnel is called with it.
  // A refused entry leaves `outbound` null, which the test asserts before using it.
  Entry(TestRuntime& t, std::uint16_t port, const std::string& keys = "") : c("trusttunnel") {
    c.deps.runtime = t.runtime_ptr();
    c.ctx.dialer = std::make_shared<rt::RuntimeDialer>(nullptr, rt::RuntimeDialerOptions{});
    auto built = build_trusttunnel(
        entry_test::entry_record<TrustTunnelOption>("{name: t, server: 127.0.0.1, port: " + std::to_string(port) +
                                                    ", username: u, password: p, udp: true" + keys + "}"),
        c.ctx);
    EXPECT_TRUE(built.has_value()) << built.error().message();
    if (built) outbound = *built;
  }
  // Declared before the outbound, so it is initialised first and destroyed last.
  options::block_test::Context c;
  OutboundAdapterPtr outbound;
};

TEST(TrustTunnelOutbound, ACarrierThatCannotOpenFailsTheDialWithTheServerFirst) {
  TestRuntime t;
  vexa::testing::RefusingPort refusing;
  // A server that takes the connection and ends it before any TLS.
  Server hangs_up([](int) {});
  // One port refuses the connection, the other accepts it and then closes. Both must give the same
  // opening text although the carrier fails at different stages.
  for (const std::uint16_t port : {refusing.port(), hangs_up.port()}) {
    const std::string server = "127.0.0.1:" + std::to_string(port);
    SCOPED_TRACE(server);
    Entry e(t, port);
    ASSERT_TRUE(e.outbound);
    EXPECT_EQ(e.outbound->adapter_type(), AdapterType::TrustTunnel);
    EXPECT_TRUE(e.outbound->support_udp());
    EXPECT_TRUE(e.outbound->support_uot());
    EXPECT_EQ(e.outbound->addr(), server);

    Metadata m;
    // This is only the requested destination; the dial fails at the server before it matters.
    ASSERT_TRUE(m.set_remote_address("127.0.0.1:8080").has_value());
    auto tcp = t.run(e.outbound->dial_context(m));
    ASSERT_FALSE(tcp.has_value());
    // The server appears twice because the failure to open the carrier already names it and the
    // dial adds its own prefix. Only the start is compared, as the cause that follows differs
    // between the two ports.
    EXPECT_TRUE(tcp.error()->message().starts_with(server + " connect error: " + server + " connect error: "))
        << tcp.error()->message();
    auto udp = t.run(e.outbound->listen_packet_context(m));
    ASSERT_FALSE(udp.has_value());
    // Opening a packet connection changes the outer prefix; the inner one is still the carrier's
    // connect error.
    EXPECT_TRUE(udp.error()->message().starts_with(server + " listen packet error: " + server + " connect error: "))
        << udp.error()->message();
  }
}

}  // namespace
}  // namespace vexa::outbound::trusttunnel

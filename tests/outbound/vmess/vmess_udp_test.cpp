// The VMess outbound's UDP sessions against an in-test VMess server on
// 127.0.0.1 (the server side of this library): the request each session
// sends, plain chunks and XUDP frames as the server receives them, and what
// the client makes of the server's datagrams.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "net/listener.hpp"
#include "net/net_test_support.hpp"
#include "outbound/adapter_test_support.hpp"
#include "outbound/packet_readiness.hpp"
#include "outbound/proxy_peer_support.hpp"
#include "outbound/vmess/server.hpp"
#include "outbound/vmess/vmess.hpp"
#include "proto/vmess/cmd_key.hpp"
#include "stream/stream_io.hpp"
#include "support/counting_rand.hpp"
#include "support/hex.hpp"
#include "support/manual_clock.hpp"
#include "support/test_runtime.hpp"

namespace vexa::outbound::vmess::udp_test {
namespace {

namespace vm = proto::vmess;
using testing::hex;
using testing::TestRuntime;

// Client and server use this same key: outbound_to puts it in the road and accept_one hands it to
// the checker. If the two differed, no request here would be accepted.
const vm::CommandKey kKey = vm::cmd_key("udp user");
// Fills encode_packet's id argument for the frames the tests send as the server. The id a client
// sends is checked in the XUDP framing test.
constexpr proto::xudp::GlobalId kNoId{};

// Accepts one VMess stream on a loopback port and hands it to `serve`.
struct OneShotServer {
  net::SharedStreamListener listener;
  std::uint16_t port = 0;
};

// Binds port 0, so the system picks a free port and tests running side by side cannot collide. The
// port is read back from the listener because outbound_to needs the real number.
io::Task<OneShotServer> listen() {
  net::DefaultTcpListenFactory factory(co_await io::asio::this_coro::executor);
  OneShotServer s;
  s.listener = net::test::must(factory.listen_tcp(net::test::addr("127.0.0.1:0")));
  s.port = s.listener->local_addr()->port;
  co_return s;
}

// The tests call this after the client's dial has returned. That order works because the kernel
// completes the TCP handshake for a listening socket, and what the client has sent waits there
// until it is read here. A failed accept is passed on as this task's own error.
io::Task<base::Result<AcceptedRequest>> accept_one(OneShotServer& s) {
  auto conn = co_await s.listener->accept();
  if (!conn) co_return base::fail(std::move(conn.error()));
  // The checker and accept_request both take this array. It lives in the coroutine frame, so it
  // stays valid across the co_await below.
  const vm::CommandKey keys[] = {kKey};
  vm::AuthIdChecker checker(keys);
  // Default-constructed just like the clock in outbound_to. VMess puts a timestamp in the auth id
  // and the server compares it with its own time, so the two sides must agree.
  testing::ManualWallClock clock;
  co_return co_await accept_request(std::move(conn->first), checker, keys,
                                    static_cast<std::uint64_t>(clock.unix_time_now()));
}

// Each outbound gets its own CountingRand and clock, so nothing one session draws changes what a
// later one sends. The port is where the in-test server listens, not the destination of the
// datagrams, which comes from the metadata.
std::shared_ptr<VmessOutbound> outbound_to(TestRuntime& t, std::uint16_t port, vm::Security security, bool xudp) {
  VmessRoad road{.key = kKey,
                 .security = security,
                 .xudp = xudp,
                 .rand = std::make_shared<testing::CountingRand>(1),
                 .clock = std::make_shared<testing::ManualWallClock>()};
  return std::make_shared<VmessOutbound>(test::base_to(AdapterType::Vmess, t.runtime_ptr(), port), std::move(road));
}

// With source_port left at 0 an XUDP session sends no global id, which makes its first frame 17
// bytes. With a source port set the frame carries an id and grows to 25.
Metadata udp_to(std::uint16_t port, std::uint16_t source_port = 0) {
  Metadata md;
  md.network = constant::NetworkKind::Udp;
  md.host = "named.test";  // a plain session still names the IP
  md.destination_ip = base::IpAddr::v4(127, 0, 0, 1);
  md.destination_port = port;
  // These four bytes, C0 00 02 01, are the first part of what the global id hashes; the source
  // port follows them. Changing the address changes the id the XUDP framing test expects.
  md.source_ip = base::IpAddr::v4(192, 0, 2, 1);
  md.source_port = source_port;
  return md;
}

// These addresses are only names carried in calls and frames. Nothing listens on ports 53 or 54,
// since the traffic runs through the server's own port.
base::SocksAddr at(std::uint16_t port) { return base::SocksAddr::from_ip(base::IpAddr::v4(127, 0, 0, 1), port); }

TEST(VmessUdp, PlainSessionCarriesOneDatagramPerChunkToItsOneDestination) {
  TestRuntime t;
  const std::string got = t.run([&]() -> io::Task<std::string> {
    auto server = co_await listen();
    auto outbound = outbound_to(t, server.port, vm::Security::Aes128Gcm, false);
    auto dialled = co_await outbound->listen_packet_context(udp_to(53));
    if (!dialled) co_return "listen: " + dialled.error()->message();
    auto& conn = **dialled;
    auto accepted = co_await accept_one(server);
    if (!accepted) co_return "accept: " + accepted.error().message();
    const auto& req = accepted->request;
    // The metadata also holds the name named.test, so an Ipv4 target shows that the IP was
    // preferred. Any text returned early differs from the expected string and so shows up as the
    // test's failure.
    if (req.command != vm::Command::Udp || req.target.type != vm::AddressType::Ipv4 ||
        req.target.address != base::Bytes{127, 0, 0, 1} || req.target.port != 53)
      co_return "the request names the IP";
    auto& s = *accepted->conn;
    std::string out;
    // To another port: dropped, reported sent. Then one full chunk, then
    // one byte over it.
    for (auto [port, n] : {std::pair{54, 5}, std::pair{53, 16368}, std::pair{53, 16369}}) {
      // 16368 bytes is the largest datagram a plain session takes. The byte count 16369 is refused
      // with an error, and the session stays usable for the reads further down.
      auto sent = co_await conn.write_packet(base::Buffer::from_bytes(base::Bytes(n, 1)), at(port));
      out += sent ? "sent " + std::to_string(n) + "; " : sent.error().message() + "; ";
    }
    base::Bytes one(16368);
    if (!co_await stream::read_full(s, one)) co_return "server read";
    // The server's datagrams: one larger than the reader's room is dropped
    // whole, the next arrives intact.
    for (std::size_t n : {std::size_t{200}, std::size_t{16368}})
      (void)co_await s.write_buffer(base::Buffer::from_bytes(base::Bytes(n, 2)));
    // Room for 100 bytes against a first datagram of 200 gives "short buffer". The rest of that
    // datagram must not leak into the next read, which is why the second one is checked for its
    // full 16368 bytes.
    base::Buffer small = base::Buffer::with_size(100);
    auto first = co_await conn.read_packet(small);
    out += first ? "read " + std::to_string(small.len()) + "; " : first.error().message() + "; ";
    // This call takes no buffer from the caller, so the 100-byte limit does not apply and the
    // full-size datagram comes through.
    auto second = co_await conn.wait_read_packet();
    out += second ? std::to_string(second->first.len()) + " from " + second->second.to_string() : "read failed";
    co_return out;
  }());
  EXPECT_EQ(got,
            "sent 5; sent 16368; vmess udp: datagram too large: 16369 > 16368; short buffer; 16368 from 127.0.0.1:53");
}

TEST(VmessUdp, XudpSessionFramesEveryDatagramWithItsPeer) {
  TestRuntime t;
  // Two rounds with a fresh server and outbound each: source port 0 gives no global id, 1234 gives
  // one. The answers expected are the same in both.
  for (std::uint16_t source_port : {std::uint16_t{0}, std::uint16_t{1234}}) {
    SCOPED_TRACE(source_port);
    const std::string got = t.run([&]() -> io::Task<std::string> {
      auto server = co_await listen();
      auto outbound = outbound_to(t, server.port, vm::Security::Chacha20Poly1305, true);
      auto dialled = co_await outbound->listen_packet_context(udp_to(53, source_port));
      if (!dialled) co_return "listen: " + dialled.error()->message();
      auto& conn = **dialled;
      auto accepted = co_await accept_one(server);
      if (!accepted) co_return "accept: " + accepted.error().message();
      // XUDP travels under the Mux command rather than Udp, as the destination is named frame by
      // frame.
      if (accepted->request.command != vm::Command::Mux) co_return "not a Mux request";
      auto& s = *accepted->conn;
      // Both datagrams must arrive here, although the session was opened for port 53: the second
      // frame names port 54, where a plain session would have dropped it.
      for (const std::uint16_t port : std::vector<std::uint16_t>{53, 54}) {
        auto sent = co_await conn.write_packet(base::Buffer::from_bytes(base::Bytes(1, 0xAA)), at(port));
        if (!sent) co_return "write: " + sent.error().message();
      }
      // New with the global id (when there is one), then Keep.
      const std::size_t first_len = source_port == 0 ? 17 : 25;
      // A frame without an id is 2 length bytes, 12 of header, 2 of payload length and 1 of
      // payload, so 17. The 8-byte id makes the first one 25; the second stays at 17 in both
      // rounds.
      base::Bytes frames(first_len + 17);
      if (!co_await stream::read_full(s, frames)) co_return "server read";
      const auto id = hex("7fed9a3d4668abc6");  // FNV-1a 64 of C0 00 02 01 04 D2 (python)
      base::Bytes want = source_port == 0 ? hex("000c 0000 0101 02 0035 01 7f000001 0001 aa")
                                          : hex("0014 0000 0101 02 0035 01 7f000001");
      // The id sits inside the header, between the address and the payload length. That is why the
      // header length rises from 0x0c (12) to 0x14 (20) while the payload part stays as it was.
      if (source_port != 0) {
        want.insert(want.end(), id.begin(), id.end());
        const auto rest = hex("0001 aa");
        want.insert(want.end(), rest.begin(), rest.end());
      }
      // Keep has status 02 where New has 01, and port 0x0036, which is 54. It carries no id even
      // in the round that has one.
      const auto keep = hex("000c 0000 0201 02 0036 01 7f000001 0001 aa");
      want.insert(want.end(), keep.begin(), keep.end());
      if (frames != want) co_return "frames differ: " + base::hex_lower(frames);
      // The server's answers from either peer, and a keep-alive between.
      for (const std::uint16_t port : std::vector<std::uint16_t>{54, 53}) {
        auto from = at(port).to_bytes();
        auto frame = proto::xudp::encode_packet(*from, base::Bytes(port, 3), false, kNoId);
        (void)co_await s.write_buffer(base::Buffer::from_bytes(std::move(*frame)));
        (void)co_await s.write_buffer(base::Buffer::from_bytes(hex("0004 0000 0400")));
      }
      std::string out;
      // Four frames were sent but two reads suffice: the keep-alive after the first answer is
      // skipped inside a read and does not surface as an empty datagram.
      for (int i = 0; i < 2; ++i) {
        auto r = co_await conn.wait_read_packet();
        if (!r) co_return out + r.error().message();
        out += std::to_string(r->first.len()) + " from " + r->second.to_string() + "; ";
      }
      co_return out;
    }());
    EXPECT_EQ(got, "54 from 127.0.0.1:54; 53 from 127.0.0.1:53; ");
  }
}

// What the server sends in place of answers: each ends the session's read
// with its text.
TEST(VmessUdp, XudpServerFramesThatEndTheRead) {
  TestRuntime t;
  const struct {
    const char* what;
    // Hex of the raw frame: 2 bytes of header length, 2 of session id, then status and option. So
    // 0004 0000 0202 is a Keep with option 02, and 000c 0000 0201 02 promises 12 header bytes but
    // brings 5.
    std::string frame;
    std::string want;
  } cases[] = {
      {"a New frame", "000c 0000 0101 02 0035 01 7f000001 0001 aa", "vmess xudp decode: UnexpectedNew"},
      {"an unknown status", "0004 0000 0901", "vmess xudp decode: BadFrameStatus(9)"},
      {"End", "0004 0000 0300", "EOF"},
      {"the error option", "0004 0000 0202", "use of closed network connection"},
      {"cut inside a frame", "000c 0000 0201 02", "EOF"},
  };
  // Each case opens its own session, because the frame under test ends the one it arrives on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = t.run(
        [&]() -> io::Task<std::string> {
          auto server = co_await listen();
          auto outbound = outbound_to(t, server.port, vm::Security::Aes128Gcm, true);
          auto dialled = co_await outbound->listen_packet_context(udp_to(53));
          if (!dialled) co_return "listen: " + dialled.error()->message();
          auto accepted = co_await accept_one(server);
          if (!accepted) co_return "accept: " + accepted.error().message();
          (void)co_await accepted->conn->write_buffer(base::Buffer::from_bytes(hex(c.frame)));
          // The frame cut short depends on this: without the end of the stream the read would go
          // on waiting for the missing bytes. The frames with an error of their own must report
          // that, not the EOF behind them.
          accepted->conn.reset();  // the stream ends here
          auto r = co_await (*dialled)->wait_read_packet();
          co_return r ? "a datagram" : r.error().message();
        }(),
        std::chrono::seconds(5));
    EXPECT_EQ(got, c.want);
  }
}

// The server's side of the readiness account: both datagrams of the
// session, then the answer from port 53. Plain chunks carry them bare,
// XUDP frames (New, then Keep) with their peer.
io::Task<std::string> answer_after_two(io::StreamConn& s, bool xudp) {
  // Each datagram is 3 bytes long. Bare, two make 6 bytes; framed, each has 16 bytes in front (2 +
  // 12 + 2), so 19 apiece and 38 together.
  base::Bytes in(xudp ? 2 * 19 : 2 * 3);
  if (!co_await stream::read_full(s, in)) co_return "server read; ";
  const base::Bytes ans{'a', 'n', 's'};
  base::Bytes out = ans;
  if (xudp) out = *proto::xudp::encode_packet(*at(53).to_bytes(), ans, false, kNoId);
  // Success gives an empty string, so the caller can put this result before the account and still
  // compare with the account alone.
  co_return (co_await s.write_buffer(base::Buffer::from_bytes(std::move(out)))) ? "" : "server write; ";
}

TEST(VmessUdp, ReadinessWaitsForTheServersAnswer) {
  TestRuntime t;
  // Both framings must give the same account, hence the single expected string.
  for (const bool xudp : {false, true}) {
    SCOPED_TRACE(xudp ? "xudp" : "plain");
    const std::string got = t.run([&]() -> io::Task<std::string> {
      using namespace boost::asio::experimental::awaitable_operators;
      auto server = co_await listen();
      auto outbound = outbound_to(t, server.port, vm::Security::Aes128Gcm, xudp);
      auto dialled = co_await outbound->listen_packet_context(udp_to(53));
      if (!dialled) co_return "listen: " + dialled.error()->message();
      auto accepted = co_await accept_one(server);
      if (!accepted) co_return "accept: " + accepted.error().message();
      // The two halves must run together: the server side blocks until it has read both datagrams,
      // and the account cannot see an answer before the server has sent it. Awaiting them one
      // after the other would stall.
      auto [served, account] =
          co_await (answer_after_two(*accepted->conn, xudp) && test::readiness_account(**dialled, at(53)));
      co_return served + account;
    }());
    EXPECT_EQ(got, "waits; ready; none taken; ans@127.0.0.1:53; woken");
  }
}

// XUDP frames that came in one read stay buffered: the second is ready
// although the stream has nothing more. Between reads the session holds no
// pooled buffer: the one each read leases is back once its frame is out.
TEST(VmessUdp, XudpFramesAlreadyReadAreReadyAndIdleHoldsNoBuffer) {
  const std::size_t lease_class = base::buf::class_index(8192);
  // Puts one buffer of this class into the pool beforehand. A lease then lowers the depth, whereas
  // one met by a new allocation from an empty pool would leave it unchanged and go unnoticed.
  base::buf::release(base::buf::acquire(8192));
  TestRuntime t;
  const std::string got = t.run([&]() -> io::Task<std::string> {
    auto server = co_await listen();
    auto outbound = outbound_to(t, server.port, vm::Security::Aes128Gcm, true);
    auto dialled = co_await outbound->listen_packet_context(udp_to(53));
    if (!dialled) co_return "listen: " + dialled.error()->message();
    auto& conn = **dialled;
    if (!co_await conn.write_packet(base::Buffer::from_bytes(base::Bytes(1, 0xAA)), at(53))) co_return "write";
    auto accepted = co_await accept_one(server);
    if (!accepted) co_return "accept: " + accepted.error().message();
    auto& s = *accepted->conn;
    base::Bytes first(17);
    if (!co_await stream::read_full(s, first)) co_return "server read";
    // Taken before the session's first read, as the depth to compare with once a read is left
    // waiting.
    const std::size_t idle = base::buf::class_depth(lease_class);
    std::string out;
    // Both frames are joined and sent with one write, so that a single read by the client can take
    // in the two of them.
    base::Bytes two;
    for (std::uint16_t port : {std::uint16_t{53}, std::uint16_t{54}}) {
      auto frame = proto::xudp::encode_packet(*at(port).to_bytes(), base::Bytes(2, 7), false, kNoId);
      two.insert(two.end(), frame->begin(), frame->end());
    }
    (void)co_await s.write_buffer(base::Buffer::from_bytes(std::move(two)));
    for (int i = 0; i < 2; ++i) {
      // On the second round the frame is already in the session's memory, so readiness cannot come
      // from the socket alone; it has to look at the buffered bytes first.
      out += co_await test::readiness_within(conn, std::chrono::seconds(20), "never ready") + "; ";
      auto r = co_await conn.wait_read_packet();
      if (!r) co_return out + r.error().message();
      out += r->second.to_string() + "; ";
    }
    out += co_await test::readiness_within(conn, std::chrono::milliseconds(200)) + "; ";
    // A read left waiting on the quiet stream, looked at meanwhile.
    using namespace boost::asio::experimental::awaitable_operators;
    // The pause gives the read beside it time to start and settle into waiting before the depth is
    // taken.
    const auto look = [&]() -> io::Task<std::size_t> {
      boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(200));
      co_await pause.async_wait(boost::asio::use_awaitable);
      co_return base::buf::class_depth(lease_class);
    };
    // The first to finish cancels the other. Index 0 would mean that the read returned although
    // nothing was sent, index 1 that the look finished while the read was still waiting.
    auto looked = co_await (conn.wait_read_packet() || look());
    if (looked.index() == 0) co_return out + "a datagram";
    // Adds nothing when the depths agree. If the waiting read kept one buffer, the depth would be
    // one lower and "held 1" would break the comparison.
    if (std::get<1>(looked) != idle) out += "held " + std::to_string(idle - std::get<1>(looked));
    co_return out;
  }());
  EXPECT_EQ(got, "ready; 127.0.0.1:53; ready; 127.0.0.1:54; waits; ");
}

// A name the request cannot carry fails the dial before anything is sent.
TEST(VmessUdp, OverlongNamesAreRefusedBeforeTheDial) {
  TestRuntime t;
  const std::string got = t.run([&]() -> io::Task<std::string> {
    // No server is started for this test, so the expected text has to come from the check of the
    // name and not from a connection.
    auto outbound = outbound_to(t, 9, vm::Security::Aes128Gcm, false);
    Metadata md;
    // VMess gives a domain name's length in one byte, so 255 is the longest it can carry and 300
    // does not fit.
    md.host = std::string(300, 'a');
    md.destination_port = 80;
    auto dialled = co_await outbound->dial_context(md);
    co_return dialled ? "dialled" : dialled.error()->message();
  }());
  EXPECT_EQ(got, "unsupported address");
}

TEST(VmessUdp, NoDestinationIpDialsNothing) {
  TestRuntime t;
  const std::string got = t.run([&]() -> io::Task<std::string> {
    // The server is really listening, so a connection attempt would succeed. The error expected
    // below therefore cannot be that of a failed connect.
    auto server = co_await listen();
    auto outbound = outbound_to(t, server.port, vm::Security::None, false);
    Metadata md = udp_to(53);
    // The host named.test stays in the metadata, which shows that a name alone is not enough for a
    // UDP session and is not resolved at this point.
    md.destination_ip.reset();
    auto dialled = co_await outbound->listen_packet_context(md);
    co_return dialled ? "dialled" : dialled.error()->message();
  }());
  EXPECT_EQ(
      got, "vmess udp: metadata dst_ip unresolved (can't capture r_addr; resolver injection deferred [L-RESOLVE-MUT])");
}

}  // namespace
}  // namespace vexa::outbound::vmess::udp_test

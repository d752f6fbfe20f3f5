// KCP streams over real UDP sockets on 127.0.0.1: against a server built
// from the same session code, directly and through a seeded lossy relay.
#include "kcp/stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/wire.hpp"
#include "kcp/kcp_peers.hpp"
#include "proto/kcp/segment.hpp"
#include "support/test_runtime.hpp"

namespace vexa::kcp {
namespace {

namespace asio = boost::asio;
using testing::KcpTestServer;
using testing::LossyUdpRelay;
using testing::TestRuntime;

base::Bytes pattern(std::size_t n, std::uint8_t salt) {
  base::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 13 + i / 509 + salt);
  return out;
}

io::Task<base::Bytes> read_exactly(io::StreamConn& s, std::size_t n) {
  base::Bytes out(n);
  std::size_t got = 0;
  while (got < n) {
    auto r = co_await s.read(base::ByteSpan(out).subspan(got));
    if (!r || *r == 0) break;
    got += *r;
  }
  out.resize(got);
  co_return out;
}

// Named: a braced temporary argument inside a coroutine is destroyed twice
// by g++ 12.
const SocketOptions kNoSocketOptions;

base::SocketAddr loopback(std::uint16_t port) { return {base::IpAddr::v4(127, 0, 0, 1), port}; }

KcpOptions fast_options() {
  KcpOptions o;
  o.mtu = 1350;
  o.interval = 10;
  o.nodelay = true;
  o.resend = 2;
  o.nc = true;
  o.snd_wnd = 256;
  o.rcv_wnd = 256;
  return o;
}

std::string text_of(const base::Result<std::size_t>& r) { return r ? "ok" : r.error().message(); }

// The client writes `up` and reads `down`; the server reads `up` and
// writes `down`. What each side read, and the client's retransmissions.
struct Exchange {
  std::string connect_error;
  std::size_t written = 0;
  base::Bytes server_got, client_got;
  std::uint64_t client_retransmissions = 0;
};

Exchange exchange(TestRuntime& rt, KcpOptions options, const base::Bytes& up, const base::Bytes& down,
                  std::optional<LossyUdpRelay::Faults> upstream = std::nullopt, LossyUdpRelay::Faults downstream = {},
                  std::optional<KcpOptions> server_options = std::nullopt) {
  KcpTestServer server(rt.strand());
  std::unique_ptr<LossyUdpRelay> relay;
  if (upstream) relay = std::make_unique<LossyUdpRelay>(server.port(), *upstream, downstream, 7);
  const std::uint16_t port = relay ? relay->port() : server.port();
  Exchange out;
  auto served = asio::co_spawn(
      rt.strand(),
      [&]() -> io::Task<> {
        auto s = co_await server.accept(server_options.value_or(options));
        out.server_got = co_await read_exactly(*s, up.size());
        // One more byte after `down` tells the client that everything came.
        auto reply = down;
        reply.push_back(0xEE);
        (void)co_await s->write(reply);
        // Stays until the client has read everything.
        (void)co_await read_exactly(*s, 1);
      },
      asio::use_future);
  rt.run(
      [&]() -> io::Task<> {
        auto c = KcpStream::connect(co_await asio::this_coro::executor, loopback(port), options, kNoSocketOptions);
        if (!c) {
          out.connect_error = c.error().message();
          co_return;
        }
        auto& s = **c;
        auto w = co_await s.write(up);
        out.written = w.value_or(0);
        out.client_got = co_await read_exactly(s, down.size() + 1);
        if (!out.client_got.empty()) out.client_got.pop_back();
        (void)co_await s.write(base::Bytes(1, 1));
        auto lock = s.session()->lock();
        out.client_retransmissions = s.session()->control().retransmissions();
      }(),
      std::chrono::seconds(120));
  served.wait_for(std::chrono::seconds(30));
  return out;
}

void expect_exchanged(const Exchange& got, const base::Bytes& up, const base::Bytes& down, const char* name) {
  EXPECT_EQ(got.connect_error, "") << name;
  EXPECT_EQ(got.written, up.size()) << name;
  EXPECT_EQ(got.server_got.size(), up.size()) << name;
  EXPECT_TRUE(got.server_got == up) << name;
  EXPECT_EQ(got.client_got.size(), down.size()) << name;
  EXPECT_TRUE(got.client_got == down) << name;
}

TEST(KcpStream, TransfersBothWaysAcrossSettings) {
  TestRuntime rt;
  struct Case {
    const char* name;
    std::optional<std::string> key;
    std::uint32_t data, parity;
  } cases[] = {
      {"plain", std::nullopt, 0, 0},   {"keyed", "k", 0, 0},    {"keyed with fec", "k", 10, 3},
      {"fec 1/1", std::nullopt, 1, 1}, {"empty key", "", 0, 0},
  };
  const auto up = pattern(1 << 20, 1), down = pattern(700000, 2);
  for (const auto& c : cases) {
    auto o = fast_options();
    o.key = c.key;
    o.fec_data = c.data;
    o.fec_parity = c.parity;
    expect_exchanged(exchange(rt, o, up, down), up, down, c.name);
  }
}

// The mtu is not agreed: a peer's datagrams may be larger than any this
// side makes, and the receiver's batch slots are sized for its own.
TEST(KcpStream, PeersWithDifferentMtusGetThrough) {
  TestRuntime rt;
  struct Case {
    const char* name;
    std::uint32_t client_mtu, server_mtu;
    std::uint32_t data, parity;
  } cases[] = {
      {"larger server", 1350, 9000, 0, 0},
      {"larger client", 9000, 1350, 0, 0},
      {"larger server with fec", 576, 8000, 4, 2},
  };
  const auto up = pattern(600000, 3), down = pattern(600000, 4);
  for (const auto& c : cases) {
    auto client = fast_options();
    client.key = "k";
    client.mtu = c.client_mtu;
    client.fec_data = c.data;
    client.fec_parity = c.parity;
    auto server = client;
    server.mtu = c.server_mtu;
    expect_exchanged(exchange(rt, client, up, down, std::nullopt, {}, server), up, down, c.name);
  }
}

TEST(KcpStream, LossyRelayDeliversIntact) {
  TestRuntime rt;
  auto o = fast_options();
  o.key = "k";
  o.fec_data = 10;
  o.fec_parity = 3;
  const LossyUdpRelay::Faults faults{.drop_percent = 5, .dup_percent = 5, .reorder_percent = 10};
  const auto up = pattern(4 << 20, 3), down = pattern(2 << 20, 4);
  expect_exchanged(exchange(rt, o, up, down, faults, faults), up, down, "5% loss");
}

TEST(KcpStream, ParityCoversUpToThreeDropsPerGroup) {
  TestRuntime rt;
  auto o = fast_options();
  o.fec_data = 10;
  o.fec_parity = 3;
  o.resend = 0;
  o.nodelay = false;
  o.interval = 100;  // a timeout far above any loopback round trip
  const LossyUdpRelay::Faults faults{.drop_percent = 40, .group = 13, .group_drops = 3, .group_until = 1000};
  const auto up = pattern(2 << 20, 5);
  const auto got = exchange(rt, o, up, {}, faults);
  expect_exchanged(got, up, {}, "3 drops per group");
  // Parity rebuilds every drop (three of each thirteen datagrams, hundreds
  // in all); a loaded machine may still hold an ACK past the timeout now and
  // then, which costs a retransmission or two, not one per drop.
  EXPECT_LE(got.client_retransmissions, 16u);
}

// Acknowledgements that came while this end was busy are all taken in
// before its timers are looked at: a sender that read one batch and then
// updated resent, as timed out, what the rest of the waiting batch
// released; a write in between resent all of it (its flush looked at the
// timers with every acknowledgement still in the socket).
TEST(KcpStream, WaitingAcknowledgementsAreAllTakenBeforeTimeouts) {
  constexpr std::uint32_t kSegments = 40;  // more than one receive batch of datagrams
  for (const bool write_first : {false, true}) {
    SCOPED_TRACE(write_first ? "a write comes before the pump" : "the pump comes first");
    TestRuntime rt;
    const int peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(peer, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(peer, reinterpret_cast<sockaddr*>(&sa), &len);
    const timeval wait{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    auto options = fast_options();
    options.resend = 0;
    std::uint32_t received = 0;
    std::uint64_t resent = 99;
    rt.run([&]() -> io::Task<> {
      auto c = KcpStream::connect(co_await asio::this_coro::executor, loopback(ntohs(sa.sin_port)), options,
                                  kNoSocketOptions);
      if (!c) co_return;
      auto& s = **c;
      const std::uint32_t mss = s.session()->control().mss();
      (void)co_await s.write(base::Bytes(std::size_t{kSegments} * mss, 1));
      // Nothing below yields: the pump, on this executor, runs only after.
      base::Bytes buf(2048);
      sockaddr_in from{};
      std::uint32_t conv = 0;
      for (; received < kSegments; ++received) {
        socklen_t from_len = sizeof from;
        const auto n = ::recvfrom(peer, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < static_cast<ssize_t>(proto::kcp::kHeaderLen)) break;
        conv = base::wire::load_be32(buf);
      }
      for (std::uint32_t sn = 0; sn < received; ++sn) {
        base::Bytes ack;
        proto::kcp::encode_segment({conv, proto::kcp::kAck, 0, 256, 0, sn, 0, 0}, {}, ack);
        // Each releases its own segment only: una stays 0.
        ::sendto(peer, ack.data(), ack.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
      }
      // Past any timeout while they wait in the socket, then the pump's turn.
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      if (write_first) (void)co_await s.write(base::Bytes(1, 2));
      co_await testing::pause(std::chrono::milliseconds(300));
      auto lock = s.session()->lock();
      resent = s.session()->control().retransmissions();
    }());
    ::close(peer);
    EXPECT_EQ(received, kSegments);
    EXPECT_EQ(resent, 0u);
  }
}

TEST(KcpStream, ReadsSplitChunksAndCloseStopsOnlyWrites) {
  TestRuntime rt;
  KcpTestServer server(rt.strand());
  auto options = fast_options();
  struct {
    std::size_t empty_write = 99;
    base::Bytes first;
    std::vector<std::size_t> counts;
    std::string after_close;
    base::Bytes late;
    bool deadline_ok = false, no_close_write = false;
    std::optional<base::SocketAddr> remote;
  } got;
  rt.run([&]() -> io::Task<> {
    auto c = KcpStream::connect(co_await asio::this_coro::executor, server.address(), options, kNoSocketOptions);
    if (!c) co_return;
    auto& s = **c;
    got.empty_write = (co_await s.write({})).value_or(99);
    (void)co_await s.write(base::Bytes(1, 9));
    auto peer = co_await server.accept(options);
    got.first = co_await read_exactly(*peer, 1);
    (void)co_await peer->write(pattern(100, 0));
    base::Bytes buf(30);
    for (int i = 0; i < 4; ++i) got.counts.push_back((co_await s.read(buf)).value_or(0));
    (void)s.close();
    got.after_close = text_of(co_await s.write(base::Bytes(1, 1)));
    (void)co_await peer->write(pattern(10, 1));
    got.late = co_await read_exactly(s, 10);
    got.deadline_ok = s.set_deadline(std::chrono::seconds(0)).has_value();
    got.no_close_write = s.as_close_write() == nullptr;
    got.remote = s.remote_addr();
  }());
  EXPECT_EQ(got.empty_write, 0u);
  EXPECT_EQ(got.first, base::Bytes{9});
  EXPECT_EQ(got.counts, (std::vector<std::size_t>{30, 30, 30, 10}));
  EXPECT_EQ(got.after_close, "invalid kcp data");
  EXPECT_EQ(got.late, pattern(10, 1)) << "reads go on after close";
  EXPECT_TRUE(got.deadline_ok);
  EXPECT_TRUE(got.no_close_write);
  EXPECT_EQ(got.remote, server.address());
}

TEST(KcpStream, SmallMtuSplitsLargeWrites) {
  TestRuntime rt;
  KcpTestServer server(rt.strand());
  const KcpOptions options;  // every key absent: mtu 64, windows 16
  const auto data = pattern(32 * 1024, 6);
  std::uint32_t mss = 0;
  std::size_t written = 0;
  base::Bytes received;
  auto served = asio::co_spawn(
      rt.strand(),
      [&]() -> io::Task<> {
        auto peer = co_await server.accept(options);
        received = co_await read_exactly(*peer, data.size());
      },
      asio::use_future);
  rt.run([&]() -> io::Task<> {
    auto c = KcpStream::connect(co_await asio::this_coro::executor, server.address(), options, kNoSocketOptions);
    if (!c) co_return;
    mss = c->get()->session()->control().mss();
    written = (co_await c->get()->write(data)).value_or(0);
    co_await testing::pause(std::chrono::milliseconds(10));
    while (served.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
      co_await testing::pause(std::chrono::milliseconds(20));
  }());
  EXPECT_EQ(mss, 40u);
  EXPECT_EQ(written, data.size());
  EXPECT_TRUE(received == data);
}

// A reader that stops: what its end takes in (waiting for the reader or in
// the control block) stays within one receive window and one 64 KiB chunk. Once it reads again the window
// reopens and every byte arrives in order.
TEST(KcpStream, StalledReaderHoldsOneWindowAndResumes) {
  TestRuntime rt;
  KcpTestServer server(rt.strand());
  auto options = fast_options();
  options.snd_wnd = 64;
  options.rcv_wnd = 64;
  const auto data = pattern(2 << 20, 7);
  struct {
    std::uint64_t held_segments = 0;
    std::uint32_t mss = 0, remote_window = 99;
    std::size_t written = 0;
    base::Bytes received;
  } got;
  rt.run(
      [&]() -> io::Task<> {
        auto c = KcpStream::connect(co_await asio::this_coro::executor, server.address(), options, kNoSocketOptions);
        if (!c) co_return;
        auto& s = **c;
        auto writer = asio::co_spawn(
            co_await asio::this_coro::executor,
            [&]() -> io::Task<> { got.written = (co_await s.write(data)).value_or(0); }, asio::use_future);
        auto peer = co_await server.accept(options);
        // Waits (generously, for slow emulators) until the sender hears a
        // closed window, then a while longer for anything still in flight.
        for (int i = 0; i < 600 && got.remote_window != 0; ++i) {
          co_await testing::pause(std::chrono::milliseconds(50));
          auto lock = s.session()->lock();
          got.remote_window = s.session()->control().remote_window();
        }
        co_await testing::pause(std::chrono::milliseconds(500));
        {
          // The reader took nothing: every segment passed on for it since
          // the first is still held, as is every one held back.
          auto lock = peer->session()->lock();
          const auto& control = peer->session()->control();
          got.held_segments = std::uint64_t{control.rcv_nxt()} + control.receive_buffer_size();
          got.mss = control.mss();
        }
        got.received = co_await read_exactly(*peer, data.size());
        while (writer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
          co_await testing::pause(std::chrono::milliseconds(20));
      }(),
      std::chrono::seconds(120));
  EXPECT_EQ(got.remote_window, 0u) << "the stalled reader's window closes";
  const std::uint64_t bound = std::uint64_t{options.rcv_wnd} * got.mss + 64 * 1024;
  EXPECT_LE(got.held_segments * got.mss, bound);
  EXPECT_EQ(got.written, data.size());
  EXPECT_EQ(got.received.size(), data.size());
  EXPECT_TRUE(got.received == data);
}

TEST(KcpStream, IdleSessionEndsAndAWindowProbeKeepsALiveOneOpen) {
  TestRuntime rt;
  KcpTestServer server(rt.strand());
  auto options = fast_options();
  auto short_idle = session_config(options);
  short_idle.idle_timeout = std::chrono::milliseconds(1500);
  short_idle.idle_probe = std::chrono::milliseconds(200);
  struct {
    base::Bytes first, after_silence, after_end;
    std::string write_after_silence, write_after_end;
  } got;
  rt.run([&]() -> io::Task<> {
    auto c = KcpStream::connect(co_await asio::this_coro::executor, server.address(), options, kNoSocketOptions);
    if (!c) co_return;
    (void)co_await c->get()->write(base::Bytes(1, 1));
    auto peer = co_await server.accept(options, short_idle);
    got.first = co_await read_exactly(*peer, 1);
    // The client stays silent, but answers the server's window probes.
    co_await testing::pause(std::chrono::milliseconds(3000));
    got.write_after_silence = text_of(co_await peer->write(base::Bytes(1, 2)));
    got.after_silence = co_await read_exactly(**c, 1);
    c->reset();  // the client's pump stops: nothing answers any more
    got.after_end = co_await read_exactly(*peer, 1);
    got.write_after_end = text_of(co_await peer->write(base::Bytes(1, 3)));
  }());
  EXPECT_EQ(got.first, base::Bytes{1});
  EXPECT_EQ(got.write_after_silence, "ok");
  EXPECT_EQ(got.after_silence, base::Bytes{2});
  EXPECT_EQ(got.after_end, base::Bytes{}) << "end of stream";
  EXPECT_EQ(got.write_after_end, "invalid kcp data");
}

class EmptyResolver : public rt::NameResolver {
 public:
  rt::LookupResult resolve(const std::string&) override { return std::vector<base::SocketAddr>{}; }
};

TEST(KcpStream, ConnectSettingsAndErrors) {
  struct Case {
    KcpOptions in;
    std::uint32_t mtu, interval, snd_wnd;
    bool fec;
  } cases[] = {
      {{.mtu = 10, .interval = 5, .snd_wnd = 8}, 64, 10, 16, false},
      {{.mtu = 1350, .interval = 20, .snd_wnd = 1024, .fec_data = 10, .fec_parity = 3}, 1350, 20, 1024, true},
      {{.fec_data = 10, .fec_parity = 0}, 64, 10, 16, false},
      {{.fec_data = 200, .fec_parity = 56}, 64, 10, 16, true},
      {{.fec_data = 200, .fec_parity = 57}, 64, 10, 16, false},
      {{.fec_data = 0xFFFFFFFF, .fec_parity = 2}, 64, 10, 16, false},
  };
  for (const auto& c : cases) {
    const auto got = session_config(c.in);
    EXPECT_EQ(got.mtu, c.mtu);
    EXPECT_EQ(got.interval, c.interval);
    EXPECT_EQ(got.tick, std::chrono::milliseconds(c.interval));
    EXPECT_EQ(got.snd_wnd, c.snd_wnd);
    EXPECT_EQ(got.rcv_wnd, 16u);
    EXPECT_EQ(got.fec, c.fec) << c.in.fec_data << "/" << c.in.fec_parity;
  }
  auto direct = session_config({});
  direct.mtu = 63;
  EXPECT_EQ(KcpSession::create(1, nullptr, proto::kcp::PacketProtection::plain(), {}, direct).error(),
            KcpError::InvalidData);

  TestRuntime rt;
  std::string none;
  std::optional<base::SocketAddr> local;
  const KcpOptions defaults;
  rt.run([&]() -> io::Task<> {
    rt::HostLookup lookup(std::make_shared<EmptyResolver>());
    auto found = co_await KcpStream::dial(lookup, "nowhere.example:4000", defaults, kNoSocketOptions);
    none = found ? "ok" : found.error().message();
    auto v6 = KcpStream::connect(co_await asio::this_coro::executor, *base::SocketAddr::parse("[::1]:9"), defaults,
                                 kNoSocketOptions);
    if (v6) local = v6->get()->local_addr();
  }());
  EXPECT_EQ(none, "kcp: no address");
  EXPECT_TRUE(local && local->ip.is_v6());
}

}  // namespace
}  // namespace vexa::kcp

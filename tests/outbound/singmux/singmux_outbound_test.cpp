// The sing-mux outbound over a wrapped outbound whose every dial reaches an
// in-test acceptor: it checks that the carrier was dialled to the sing-mux
// marker, reads the session request and runs the server factory, echoing
// each stream's bytes and each UDP packet.
#include "outbound/singmux/outbound.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <atomic>

#include "io/duplex_conn.hpp"
#include "mux/singmux/session.hpp"
#include "mux/singmux_stream.hpp"
#include "outbound/conn.hpp"
#include "proto/markers.hpp"
#include "proto/socks/addr.hpp"
#include "proto/singmux/codec.hpp"
#include "stream/stream_io.hpp"
#include "support/test_runtime.hpp"

namespace vexa::outbound::singmux {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using Protocol = proto::singmux::Protocol;

// Echoes one accepted stream: TCP bytes back behind the status, UDP
// packets back to their sender in the packet-address form.
io::Task<> echo_stream(io::StreamConnPtr s) {
  // The stream opens with two flag bytes, then the destination. Both have to be consumed here
  // before the writer takes over the stream, or they would be echoed back as payload.
  base::Bytes head(2);
  if (auto ok = co_await stream::read_full(*s, head); !ok) co_return;
  base::Bytes scratch(proto::socks::kMaxAddrLen);
  auto dest = co_await stream::socks5::read_addr(*s, scratch);
  if (!dest) co_return;
  // The writer takes ownership of the stream, so `s` is empty from here on and both directions go
  // through `w`.
  mux::SingMuxResponseWriter w(std::move(s));
  if ((head[1] & proto::singmux::flags::kUdp) == 0) {
    base::Bytes buf(4096);
    for (;;) {
      auto n = co_await w.read(buf);
      if (!n || *n == 0) co_return;
      auto ok = co_await stream::write_all(w, base::ConstByteSpan(buf).first(*n));
      if (!ok) co_return;
    }
  }
  // A UDP stream carries a run of packets, each an address, a two-byte length and the payload. A
  // failed read at any of these points ends the echo.
  for (;;) {
    auto addr = co_await stream::socks5::read_addr(w, scratch);
    if (!addr) co_return;
    base::Bytes len(2);
    if (auto ok = co_await stream::read_full(w, len); !ok) co_return;
    // The length is big-endian: 1400 arrives as 0x05 0x78, and 5 * 256 + 120 gives 1400 again.
    base::Bytes payload(static_cast<std::size_t>(len[0]) << 8 | len[1]);
    // An empty packet has no payload to read but is still sent back below, which the zero-length
    // packets in the test rely on.
    if (!payload.empty()) {
      if (auto ok = co_await stream::read_full(w, payload); !ok) co_return;
    }
    const auto back = proto::singmux::encode_packet(*addr, payload);
    if (auto ok = co_await stream::write_all(w, back); !ok) co_return;
  }
}

// The far end of the carriers, and the switches and counters through which a test steers and
// observes them. `runtime` must be set before the first dial, since serve() hands it to the server
// factory.
struct Acceptor {
  std::atomic<int> dials{0};
  std::atomic<bool> stall{false};
  std::atomic<bool> wrong_destination{false};
  std::shared_ptr<mux::MuxServerSession> last;  // of the latest carrier, on the test's strand
  io::RuntimePtr runtime;

  io::Task<> serve(std::unique_ptr<io::DuplexConn> conn, asio::any_io_executor ex) {
    base::Bytes got;
    std::optional<proto::singmux::SessionRequest> req;
    while (!req) {
      // The decoder has three outcomes: an error ends the carrier, a value is the finished
      // request, and an empty result means that more bytes are needed.
      auto r = proto::singmux::decode_session_request(got);
      if (!r) co_return;
      if (*r) {
        req = **r;
        break;
      }
      // Reads a single byte per round so that nothing past the request is taken from the
      // connection. The mux session starts right behind it, and a byte read too far would be lost
      // to the factory.
      base::Bytes one(1);
      if (auto ok = co_await stream::read_full(*conn, one); !ok) co_return;
      got.push_back(one[0]);
    }
    mux::singmux::SingMuxServerFactory factory(runtime, std::make_shared<rt::SystemRand>());
    auto session = co_await factory.start_session(std::move(conn), req->protocol, req->padding, ex);
    if (!session) co_return;
    last = *session;
    for (;;) {
      // Fails once the session is closed, which ends this loop.
      auto s = co_await (*session)->accept();
      if (!s) break;
      // Each stream gets its own coroutine, so that a slow or idle one does not hold up accepting
      // the next.
      asio::co_spawn(ex, echo_stream(std::move(*s)), asio::detached);
    }
  }
};

// The wrapped outbound: each dial is a fresh in-memory carrier, its far
// end served by the acceptor.
class CarrierOutbound final : public OutboundAdapter {
 public:
  CarrierOutbound(Acceptor& acceptor, io::RuntimePtr runtime) : acceptor_(acceptor), runtime_(std::move(runtime)) {}
  std::string name() const override { return "carrier"; }
  AdapterType adapter_type() const override { return AdapterType::Socks5; }
  std::string addr() const override { return "127.0.0.1:1080"; }
  // Neither this nor listen_packet_context offers UDP, so any UDP that works in the tests must
  // have travelled as a mux stream over a dialled carrier.
  bool support_udp() const override { return false; }
  ProxyInfo proxy_info() const override { return {}; }
  io::Task<OutboundResult<OutboundConnPtr>> dial_context(Metadata m) override {
    // Counted before the stall, so a dial that never completes is counted too.
    ++acceptor_.dials;
    if (m.host != proto::markers::kSingMuxHost || m.destination_port != proto::markers::kSingMuxPort) {
      acceptor_.wrong_destination = true;
    }
    if (acceptor_.stall) {
      // Stands for a peer that never answers: the dial stays pending until the caller's timeout
      // cancels it.
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await forever.async_wait(asio::use_awaitable);
    }
    auto [ours, theirs] = io::DuplexConn::pair();
    auto ex = co_await asio::this_coro::executor;
    // Started in the background because the session request arrives only after this dial has
    // returned its connection. Awaiting serve() here would leave both sides waiting for each
    // other.
    asio::co_spawn(ex, acceptor_.serve(std::move(theirs), ex), asio::detached);
    co_return ChainedConn::create(io::StreamConnPtr(std::move(ours)), *this, runtime_);
  }
  io::Task<OutboundResult<OutboundPacketConnPtr>> listen_packet_context(Metadata) override {
    co_return outbound_fail(base::BaseError::message("no UDP here"));
  }

 private:
  // Held by reference, so the acceptor has to outlive this outbound.
  Acceptor& acceptor_;
  io::RuntimePtr runtime_;
};

Metadata to(std::string host, std::uint16_t port, constant::NetworkKind network = constant::NetworkKind::Tcp) {
  Metadata m;
  m.host = std::move(host);
  m.destination_port = port;
  m.network = network;
  return m;
}

// Runs each protocol with and without padding. Every combination gets its own acceptor, so its
// dial count starts at zero.
TEST(SingMuxOutbound, ManyStreamsShareOneCarrierAndUdpPacketsComeBack) {
  vexa::testing::TestRuntime t;
  for (Protocol protocol : {Protocol::Smux, Protocol::Yamux}) {
    for (bool padding : {false, true}) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(protocol) << " padding " << padding);
      Acceptor acceptor;
      acceptor.runtime = t.runtime_ptr();
      auto inner = std::make_shared<CarrierOutbound>(acceptor, t.runtime_ptr());
      auto out = std::make_shared<SingMuxOutbound>(inner, t.runtime_ptr(), std::make_shared<rt::SystemRand>(),
                                                   SingMuxSettings{protocol, padding, false});
      EXPECT_EQ(out->name(), "carrier");
      EXPECT_TRUE(out->proxy_info().smux);
      EXPECT_TRUE(out->support_udp());
      t.run([&]() -> io::Task<> {
        auto ex = co_await asio::this_coro::executor;
        std::atomic<int> echoed{0};
        std::atomic<int> finished{0};
        for (int i = 0; i < 10; ++i) {
          // The locals are captured by reference, which works because the loop below keeps this
          // frame alive until all ten are done. `i` is captured by value since it changes while
          // they run.
          asio::co_spawn(
              ex,
              [&, i]() -> io::Task<> {
                auto conn = co_await out->dial_context(to("nginx.test", 80));
                if (conn) {
                  const std::string msg = "hello " + std::to_string(i);
                  const base::ConstByteSpan bytes(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size());
                  base::Bytes back(bytes.size());
                  const auto sent = co_await stream::write_all(**conn, bytes);
                  const auto read = co_await stream::read_full(**conn, back);
                  if (sent && read && std::equal(back.begin(), back.end(), bytes.begin())) ++echoed;
                }
                // Counted whether or not the echo was right, so a failed stream shows up as a low
                // `echoed` instead of leaving the loop below waiting forever.
                ++finished;
              },
              asio::detached);
        }
        while (finished < 10) co_await vexa::testing::pause(milliseconds(10));
        EXPECT_EQ(echoed, 10);
        // The ten dials start together, before any carrier exists, so this also shows that
        // simultaneous first dials share one session rather than opening one each.
        EXPECT_EQ(acceptor.dials, 1) << "one carrier for every stream";
        EXPECT_FALSE(acceptor.wrong_destination);

        auto udp = co_await out->listen_packet_context(to("dns.test", 53, constant::NetworkKind::Udp));
        EXPECT_TRUE(udp);
        if (!udp) co_return;
        const auto dest = base::SocksAddr::from_ip(base::IpAddr::v4(127, 0, 0, 1), 5353);
        // Two empty packets in a row check that a zero length is neither taken for the end of the
        // stream nor allowed to shift the framing: the 1400-byte packet behind them must still
        // arrive whole.
        for (std::size_t size : {std::size_t{1}, std::size_t{0}, std::size_t{0}, std::size_t{1400}}) {
          io::Buffer packet = io::Buffer::from_bytes(base::Bytes(size, 0x7a));
          EXPECT_TRUE(co_await (*udp)->write_packet(std::move(packet), dest));
          auto back = co_await (*udp)->wait_read_packet();
          EXPECT_TRUE(back);
          if (!back) co_return;
          EXPECT_EQ(back->first.len(), size) << "a packet of " << size;
          // The acceptor sends each packet back under the address it was written to, so the sender
          // reported here must equal the destination.
          EXPECT_EQ(back->second, dest);
        }
      }());
    }
  }
}

// Goes through three states of one outbound: a working carrier, a carrier closed by the server,
// and a new dial that hangs. The order matters, since each step depends on the session the
// previous one left behind.
TEST(SingMuxOutbound, ADeadCarrierGivesAFreshSessionAndAStalledOneTimesOut) {
  vexa::testing::TestRuntime t;
  Acceptor acceptor;
  acceptor.runtime = t.runtime_ptr();
  auto inner = std::make_shared<CarrierOutbound>(acceptor, t.runtime_ptr());
  SingMuxSettings settings{Protocol::Smux, false, false};
  // Shortened so that the stalled dial gives up quickly.
  settings.connect_timeout = milliseconds(300);
  auto out = std::make_shared<SingMuxOutbound>(inner, t.runtime_ptr(), std::make_shared<rt::SystemRand>(), settings);
  t.run([&]() -> io::Task<> {
    auto first = co_await out->dial_context(to("a.test", 80));
    EXPECT_TRUE(first);
    EXPECT_EQ(acceptor.dials, 1);
    acceptor.last->close();
    // Gives the client time to notice that its session has ended. Dialling at once could still
    // pick the dying session.
    co_await vexa::testing::pause(milliseconds(50));
    auto second = co_await out->dial_context(to("a.test", 80));
    EXPECT_TRUE(second);
    EXPECT_EQ(acceptor.dials, 2);
    // The second session must be closed as well; while it lives, the next dial would open a stream
    // on it and never reach the stalled carrier.
    acceptor.last->close();
    co_await vexa::testing::pause(milliseconds(50));
    acceptor.stall = true;
    auto stalled = co_await out->dial_context(to("a.test", 80));
    // The message is compared literally. It reads 5s although the setting here is 300 ms, so the
    // duration in the text does not follow the setting.
    EXPECT_EQ(stalled ? std::string("no error") : stalled.error()->message(), "singmux: physical dial timeout 5s");
  }());
}

}  // namespace
}  // namespace vexa::outbound::singmux

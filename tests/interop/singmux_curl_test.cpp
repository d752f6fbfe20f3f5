// curl through vexa's mixed port, a `socks5` entry with `smux` to an
// in-test acceptor that plays the protocol server: it checks that the
// carrier asks for the sing-mux marker, reads the session request, hands
// the connection to our sing-mux server factory and relays every stream to
// nginx, and every UDP stream to a UDP echo. Ten concurrent downloads share
// one carrier; a carrier the acceptor cuts gives the next download a fresh
// session; a UDP association's datagrams come back through the session.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <atomic>
#include <mutex>
#include <thread>

#include "interop/door_listener.hpp"
#include "interop/mux_peers/socks5_acceptor.hpp"
#include "interop/proxy_peers.hpp"
#include "mux/singmux/session.hpp"
#include "mux/singmux_stream.hpp"
#include "net/listener.hpp"
#include "proto/markers.hpp"
#include "relay/relay.hpp"
#include "rt/dialer.hpp"
#include "rt/rand.hpp"
#include "support/bytes.hpp"
#include "support/nginx_peer.hpp"
#include "support/udp_echo.hpp"
#include "tunnel/tunnel_fixture.hpp"
#include "inbound/inbound_fixture.hpp"

namespace vexa::tunnel::test::singmux_curl {
namespace {

namespace asio = boost::asio;
using testing::AppliedVexa;
using testing::loopback;

// The sing-mux side of the acceptor.
class SingMuxDoor : public std::enable_shared_from_this<SingMuxDoor> {
 public:
  SingMuxDoor(testing::TestRuntime& t, std::uint16_t backend)
      : t_(t), backend_(backend), factory_(t.runtime_ptr(), std::make_shared<rt::SystemRand>()), door_(t.strand()) {}
  // Its tasks hold the door: it outlives them.
  void start(const asio::any_io_executor& ex) {
    asio::co_spawn(ex,
                   testing::accept_each(door_.listener,
                                        [self = shared_from_this()](io::StreamConnPtr conn) {
                                          return self->session(self, std::move(conn));
                                        }),
                   asio::detached);
  }
  // Stops taking carriers and ends every session.
  void stop() {
    (void)door_.listener->close();
    cut();
  }

  std::uint16_t port() const { return door_.port; }
  int sessions() const { return sessions_.load(); }
  int wrong_marker() const { return wrong_marker_.load(); }
  int wrong_request() const { return wrong_request_.load(); }
  // Ends every session so far, carriers and all.
  void cut() {
    std::lock_guard lock(mutex_);
    for (auto& s : live_) s->close();
    live_.clear();
  }

 private:
  io::Task<> session(std::shared_ptr<SingMuxDoor> self, io::StreamConnPtr conn) {
    auto dest = co_await testing::socks5_accept(*conn);
    const auto marker = proto::socks::name_addr(proto::markers::kSingMuxHost, proto::markers::kSingMuxPort);
    if (!dest || *dest != marker) {
      ++wrong_marker_;
      co_return;
    }
    base::Bytes got;
    std::optional<proto::singmux::SessionRequest> request;
    while (!request) {
      auto decoded = proto::singmux::decode_session_request(got);
      if (!decoded) break;
      if (*decoded) {
        request = **decoded;
        break;
      }
      base::Bytes one(1);
      auto read = co_await stream::read_full(*conn, one);
      if (!read) break;
      got.push_back(one[0]);
    }
    if (!request || request->protocol != protocol || request->padding != padding) {
      ++wrong_request_;
      co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    auto session = co_await factory_.start_session(std::move(conn), request->protocol, request->padding, ex);
    if (!session) co_return;
    ++sessions_;
    {
      std::lock_guard lock(mutex_);
      live_.push_back(*session);
    }
    for (;;) {
      auto s = co_await (*session)->accept();
      if (!s) break;
      asio::co_spawn(ex, relay(self, std::move(*s)), asio::detached);
    }
  }

  // Stream request: flags, the destination; TCP to the backend only, UDP
  // (with an address on every packet) to the echo only.
  io::Task<> relay(std::shared_ptr<SingMuxDoor> self, io::StreamConnPtr s) {
    const base::Bytes tcp{0, 0};
    const base::Bytes udp{0, proto::singmux::flags::kUdp | proto::singmux::flags::kPacketAddr};
    base::Bytes head(2);
    base::Bytes scratch(proto::socks::kMaxAddrLen);
    auto read = co_await stream::read_full(*s, head);
    if (!read || (head != tcp && head != udp)) co_return;
    auto dest = co_await stream::socks5::read_addr(*s, scratch);
    if (!dest || dest->size() < 2) co_return;
    if (head == udp) {
      co_await relay_udp(self, std::move(s));
      co_return;
    }
    const auto port = static_cast<std::uint16_t>((*dest)[dest->size() - 2] << 8 | (*dest)[dest->size() - 1]);
    if (port != backend_) co_return;
    rt::RuntimeDialer dialer(t_.runtime_ptr(), rt::RuntimeDialerOptions{});
    auto out = co_await dialer.dial_context("tcp", loopback(backend_));
    if (!out) co_return;
    mux::SingMuxResponseWriter answer(std::move(s));
    co_await relay::relay_streams(answer, **out);
  }

  // Each packet: address, length, payload; what the echo sends back goes
  // the same way with the echo as its address.
  io::Task<> relay_udp(std::shared_ptr<SingMuxDoor> self, io::StreamConnPtr s) {
    auto ex = co_await asio::this_coro::executor;
    const auto loop = asio::ip::make_address("127.0.0.1");
    const base::Bytes echo_addr{1, 127, 0, 0, 1, static_cast<std::uint8_t>(echo >> 8), static_cast<std::uint8_t>(echo)};
    auto answer = std::make_shared<mux::SingMuxResponseWriter>(std::move(s));
    auto socket = std::make_shared<asio::ip::udp::socket>(ex, asio::ip::udp::endpoint(loop, 0));
    asio::co_spawn(
        ex,
        [](std::shared_ptr<mux::SingMuxResponseWriter> answer, std::shared_ptr<asio::ip::udp::socket> socket,
           base::Bytes from) -> io::Task<> {
          base::Bytes buf(65536);
          for (;;) {
            auto [ec, n] = co_await socket->async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            const auto packet = proto::singmux::encode_packet(from, base::ConstByteSpan(buf).first(n));
            auto wrote = co_await stream::write_all(*answer, packet);
            if (!wrote) co_return;
          }
        }(answer, socket, echo_addr),
        asio::detached);
    base::Bytes scratch(proto::socks::kMaxAddrLen);
    for (;;) {
      auto to = co_await stream::socks5::read_addr(*answer, scratch);
      if (!to) break;
      base::Bytes len(2);
      auto got_len = co_await stream::read_full(*answer, len);
      if (!got_len) break;
      base::Bytes payload(base::wire::load_be16(len));
      auto got = co_await stream::read_full(*answer, payload);
      if (!got) break;
      if (*to != echo_addr) {
        ++wrong_request_;
        continue;
      }
      auto [ec, n] = co_await socket->async_send_to(asio::buffer(payload), asio::ip::udp::endpoint(loop, echo),
                                                    asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) break;
    }
    socket->close();
  }

 public:
  std::uint8_t protocol = 0;
  bool padding = false;
  std::uint16_t echo = 0;  // the UDP echo's port

 private:
  testing::TestRuntime& t_;
  std::uint16_t backend_;
  mux::singmux::SingMuxServerFactory factory_;
  testing::DoorListener door_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<mux::MuxServerSession>> live_;
  std::atomic<int> sessions_{0};
  std::atomic<int> wrong_marker_{0};
  std::atomic<int> wrong_request_{0};
};

TEST(SingMuxCurl, TenDownloadsShareOneCarrierAndACutCarrierIsReplaced) {
  if (!curl_path()) GTEST_SKIP() << "curl is not installed";
  auto nginx = testing::NginxPeer::start(testing::NginxOptions{});
  if (!nginx) GTEST_SKIP() << "nginx did not start";
  const std::string body = testing::patterned(1u << 20, 31);
  const std::string url = nginx->serve_file("big.bin", body);
  const std::uint16_t backend = nginx->http_port();

  // One of each for the whole test: the entries a row leaves behind are let
  // go by the next row's configuration, while their runtime still runs.
  testing::TestRuntime t;
  AppliedVexa vexa;
  struct Row {
    const char* protocol;
    std::uint8_t byte;
    bool padding;
  };
  for (const Row& row : {Row{"smux", 0, false}, Row{"smux", 0, true}, Row{"yamux", 1, false}, Row{"yamux", 1, true},
                         Row{"h2mux", 2, false}, Row{"h2mux", 2, true}}) {
    SCOPED_TRACE(std::string(row.protocol) + (row.padding ? " padded" : ""));
    auto held = std::make_shared<SingMuxDoor>(t, backend);
    auto& door = *held;
    door.protocol = row.byte;
    door.padding = row.padding;
    door.start(t.strand());
    const std::unique_ptr<SingMuxDoor, void (*)(SingMuxDoor*)> stop(&door, [](SingMuxDoor* d) { d->stop(); });
    ASSERT_TRUE(vexa.apply("proxies:\n  - {name: m, type: socks5, server: 127.0.0.1, port: " +
                           std::to_string(door.port()) + ", smux: {enabled: true, protocol: " + row.protocol +
                           ", padding: " + (row.padding ? "true" : "false") + "}}\nrules:\n  - MATCH,m\n")
                    .has_value());
    const auto download = [&] {
      return curl({"-S", "--noproxy", "", "-x", "socks5h://" + loopback(vexa.mixed_port()), url});
    };
    std::vector<testing::CommandResult> results(10);
    std::vector<std::thread> curls;
    for (auto& r : results) curls.emplace_back([&] { r = download(); });
    for (auto& c : curls) c.join();
    for (const auto& r : results) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(r.out == body) << "got " << r.out.size() << " bytes";
    }
    EXPECT_EQ(door.sessions(), 1);

    door.cut();
    const auto again = download();
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(again.out == body);
    EXPECT_EQ(door.sessions(), 2);
    EXPECT_EQ(door.wrong_marker(), 0);
    EXPECT_EQ(door.wrong_request(), 0);
  }
  // The last entry's session goes while its runtime still runs.
  EXPECT_TRUE(vexa.apply("rules:\n  - MATCH,DIRECT\n").has_value());
}

TEST(SingMuxCurl, UdpAssociateDatagramsOfEverySizeComeBackThroughTheSession) {
  // In-process: socat's echo passes an empty datagram to its program as
  // nothing, and nothing comes back.
  const testing::UdpEchoPeer echo;
  testing::TestRuntime t;
  AppliedVexa vexa;
  for (const char* protocol : {"smux", "yamux", "h2mux"}) {
    SCOPED_TRACE(protocol);
    auto held = std::make_shared<SingMuxDoor>(t, 0);
    auto& door = *held;
    door.protocol = static_cast<std::uint8_t>(std::string_view(protocol) == "smux" ? 0 : protocol[0] == 'y' ? 1 : 2);
    door.echo = echo.port();
    door.start(t.strand());
    const std::unique_ptr<SingMuxDoor, void (*)(SingMuxDoor*)> stop(&door, [](SingMuxDoor* d) { d->stop(); });
    ASSERT_TRUE(
        vexa.apply("proxies:\n  - {name: m, type: socks5, server: 127.0.0.1, port: " + std::to_string(door.port()) +
                   ", udp: true, smux: {enabled: true, protocol: " + protocol + "}}\nrules:\n  - MATCH,m\n")
            .has_value());
    Client control(vexa.mixed_port());
    control.send(testing::byte_string({5, 1, 0}));
    ASSERT_EQ(control.receive(2), testing::byte_string({5, 0}));
    control.send(testing::byte_string({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
    const std::string bound = control.receive(10);
    ASSERT_EQ(bound.size(), 10u);
    const auto relay =
        static_cast<std::uint16_t>((static_cast<unsigned char>(bound[8]) << 8) | static_cast<unsigned char>(bound[9]));
    inbound::test::UdpClient udp;
    const std::string header = testing::byte_string({0, 0, 0, 1, 0x7F, 0, 0, 1}) + testing::port_bytes(echo.port());
    // The first datagram opens the stream; an empty one as the first write
    // would only open it.
    for (const std::size_t size : {std::size_t{1}, std::size_t{0}, std::size_t{1400}}) {
      SCOPED_TRACE(size);
      const std::string payload = testing::patterned(size, 7);
      udp.send_to(relay, header + payload);
      EXPECT_EQ(udp.receive(), header + payload);
    }
    EXPECT_EQ(door.sessions(), 1);
    EXPECT_EQ(door.wrong_request(), 0);
  }
  EXPECT_TRUE(vexa.apply("rules:\n  - MATCH,DIRECT\n").has_value());
}

}  // namespace
}  // namespace vexa::tunnel::test::singmux_curl

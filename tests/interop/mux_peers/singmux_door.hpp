// An in-process acceptor that plays the sing-mux protocol server behind
// SOCKS5: it checks that the carrier asks for the sing-mux marker, reads
// the session request, hands the connection to our sing-mux server factory
// and relays every TCP stream to the backend, and every UDP stream to a UDP
// echo. With `plain` set it is a plain SOCKS5 server as well: a CONNECT to
// the backend goes straight there, the yardstick of a multiplexed entry.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/wire.hpp"
#include "interop/door_listener.hpp"
#include "interop/mux_peers/socks5_acceptor.hpp"
#include "mux/singmux/session.hpp"
#include "mux/singmux_stream.hpp"
#include "proto/markers.hpp"
#include "proto/singmux/codec.hpp"
#include "relay/relay.hpp"
#include "rt/dialer.hpp"
#include "rt/rand.hpp"
#include "support/test_runtime.hpp"

namespace vexa::testing {

class SingMuxDoor : public std::enable_shared_from_this<SingMuxDoor> {
 public:
  SingMuxDoor(TestRuntime& t, std::uint16_t backend)
      : t_(t), backend_(backend), factory_(t.runtime_ptr(), std::make_shared<rt::SystemRand>()), door_(t.strand()) {}
  // Its tasks hold the door: it outlives them.
  void start(const boost::asio::any_io_executor& ex) {
    boost::asio::co_spawn(ex,
                          accept_each(door_.listener,
                                      [self = shared_from_this()](io::StreamConnPtr conn) {
                                        return self->session(self, std::move(conn));
                                      }),
                          boost::asio::detached);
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
    auto dest = co_await socks5_accept(*conn);
    const auto marker = proto::socks::name_addr(proto::markers::kSingMuxHost, proto::markers::kSingMuxPort);
    if (dest && *dest != marker && plain) {
      co_await relay_to_backend(*dest, *conn);
      co_return;
    }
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
    auto ex = co_await boost::asio::this_coro::executor;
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
      boost::asio::co_spawn(relays ? *relays : ex, relay(self, std::move(*s)), boost::asio::detached);
    }
  }

  // `dest` (SOCKS5 address bytes) must name the backend's port.
  io::Task<> relay_to_backend(const base::Bytes& dest, io::StreamConn& in) {
    if (dest.size() < 2) co_return;
    const auto port = static_cast<std::uint16_t>(dest[dest.size() - 2] << 8 | dest[dest.size() - 1]);
    if (port != backend_) co_return;
    rt::RuntimeDialer dialer(t_.runtime_ptr(), rt::RuntimeDialerOptions{});
    auto out = co_await dialer.dial_context("tcp", "127.0.0.1:" + std::to_string(backend_));
    if (!out) co_return;
    co_await relay::relay_streams(in, **out);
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
    mux::SingMuxResponseWriter answer(std::move(s));
    co_await relay_to_backend(*dest, answer);
  }

  // Each packet: address, length, payload; what the echo sends back goes
  // the same way with the echo as its address.
  io::Task<> relay_udp(std::shared_ptr<SingMuxDoor> self, io::StreamConnPtr s) {
    namespace asio = boost::asio;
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
  bool plain = false;      // a CONNECT to the backend is relayed straight
  std::uint16_t echo = 0;  // the UDP echo's port
  // Where the streams' relays run; none: on their session's strand. A
  // bench gives another worker, so that reading the backend and writing
  // the carrier are not one thread's work.
  std::optional<boost::asio::any_io_executor> relays;

 private:
  TestRuntime& t_;
  std::uint16_t backend_;
  mux::singmux::SingMuxServerFactory factory_;
  DoorListener door_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<mux::MuxServerSession>> live_;
  std::atomic<int> sessions_{0};
  std::atomic<int> wrong_marker_{0};
  std::atomic<int> wrong_request_{0};
};

}  // namespace vexa::testing

// The VLESS outbound over XHTTP stream-one against a loopback HTTP/2 server
// that answers each POST with 200, the VLESS response header and the body
// it was sent: the request header is the first thing in the body, and the
// pool keeps one connection for every dial while the direct dial opens one
// each.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <mutex>

#include "h2/request_stream.hpp"
#include "net/tcp_conn.hpp"
#include "outbound/proxy_peer_support.hpp"
#include "outbound/vless/vless.hpp"
#include "support/accept_loop.hpp"
#include "support/hex.hpp"
#include "support/refusing_port.hpp"

namespace vexa::outbound::vless {
namespace {

namespace asio = boost::asio;
using io::Task;
using Tcp = asio::ip::tcp;

// The bytes count up from 1 to 16, so the id is easy to find in the expected header below, where
// it reads 01 to 10 in hex.
const proto::vless::UserId kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// serve() runs once per accepted socket and starts an echo() for each stream; the tests then read
// connections_ and heads() to see how the outbound dialled and what it asked for.
class VlessXhttpTest : public ::testing::Test {
 protected:
  Task<> serve(Tcp::socket sock) {
    // Counted before the handshake, so a socket that never gets as far as HTTP/2 still counts as a
    // connection.
    ++connections_;
    auto conn =
        co_await h2::Connection::handshake(h2::Role::Server, net::RuntimeTcpConn::create(std::move(sock), false));
    if (!conn) co_return;
    for (;;) {
      auto s = co_await (*conn)->accept();
      if (!s) co_return;
      // The echo runs as its own coroutine so that the loop goes straight back to accept();
      // awaiting it here would hold up a second request on the same connection until the first one
      // ended.
      asio::co_spawn(t_.strand(), echo(std::move(*s)), asio::detached);
    }
  }

  Task<> echo(h2::StreamPtr s) {
    const h2::Head& head = s->request_head();
    {
      // The inner block releases the lock before the first co_await, so the mutex is not held
      // while the coroutine is suspended.
      std::lock_guard lock(mutex_);
      heads_.push_back(*head.find(":method") + " " + *head.find(":path") + " " +
                       (head.find("content-type") ? *head.find("content-type") : "-"));
    }
    if (!s->respond({{":status", "200"}}, false)) co_return;
    const base::Bytes response = {0x00, 0x00};
    if (!co_await h2::send_body(*s, response, false, "test")) co_return;
    for (;;) {
      auto chunk = co_await s->next_chunk();
      // A read error and the end of the request body both leave the loop, and both then close the
      // response with an empty last piece.
      if (!chunk || !*chunk) break;
      s->release((*chunk)->size());
      if (!co_await h2::send_body(*s, **chunk, false, "test")) co_return;
    }
    (void)co_await h2::send_body(*s, {}, true, "test");
  }

  VlessOutbound outbound(bool pooled) {
    auto base = test::base_to(AdapterType::Vless, t_.runtime_ptr(), server_.endpoint().port());
    XhttpCarrier carrier{.upload = {.mode = "stream-one", .host = "x.test", .path = "x"},
                         .main = tcp_tls_connect(base.dialer, base.addr, std::nullopt),
                         .download = std::nullopt,
                         .upload_pool = nullptr,
                         .download_pool = nullptr};
    if (pooled) {
      // The pool wraps the same dial function the direct variant uses, so a difference in the
      // connection count comes from the pool alone.
      carrier.upload_pool =
          *h2::xhttp::ReuseManager::create({}, h2::xhttp::pooled_dial(carrier.main), std::make_shared<rt::SystemRand>(),
                                           [] { return std::chrono::steady_clock::now(); });
    }
    VlessParts parts{.id = kId,
                     .addons = {},
                     .tls = {},
                     .carrier = std::move(carrier),
                     .udp_form = UdpForm::Plain,
                     .rand = std::make_shared<rt::SystemRand>()};
    return VlessOutbound(std::move(base), std::move(parts));
  }

  // Returns a copy taken under the lock, so the caller can walk it while echo() may still be
  // appending.
  std::vector<std::string> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }

  std::mutex mutex_;
  std::vector<std::string> heads_;
  std::atomic<int> connections_{0};
  testing::TestRuntime t_;
  // Declared last because its handler uses the members above: it is built after them and destroyed
  // before them.
  testing::AcceptLoop server_{t_, [this](Tcp::socket sock) { return serve(std::move(sock)); }};
};

TEST_F(VlessXhttpTest, TheRequestHeaderLeadsThePostBodyDirectOrPooled) {
  // version, id, no addons, TCP, port 80, the name example.test
  const auto header = testing::hex(
      "00"
      "0102030405060708090a0b0c0d0e0f10"
      "00"
      "01"
      "0050"
      "02"
      "0c");
  // Built from a range rather than a C string, since the header holds zero bytes that would
  // otherwise end it early.
  std::string want(header.begin(), header.end());
  want += "example.test";
  for (const bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "pooled" : "direct");
    // The server lives through both passes and its count only grows, so each pass compares against
    // its own starting value.
    const int before = connections_.load();
    auto out = outbound(pooled);
    for (int i = 0; i < 2; ++i) {
      Metadata m;
      m.host = "example.test";
      m.destination_port = 80;
      // Failures come back as text, since the fatal gtest assertions use a plain return and cannot
      // stand in a coroutine.
      const std::string got = t_.run([&]() -> Task<std::string> {
        auto conn = co_await out.dial_context(m);
        if (!conn) co_return conn.error()->message();
        const std::string ping = "ping";
        auto w = co_await (*conn)->write(base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(ping.data()), 4));
        if (!w) co_return w.error().message();
        // The header is 23 bytes plus the 12 of the name, so with the ping 39 bytes are read. The
        // two response bytes that echo() sends first must already be stripped by the client, or
        // the comparison would be off by two.
        co_return co_await test::read_text(**conn, want.size() + 4);
      }());
      EXPECT_EQ(got, want + "ping");
    }
    // Each connection object is gone before the next dial, so a count of 1 shows that the pool
    // itself kept the connection open.
    EXPECT_EQ(connections_.load() - before, pooled ? 1 : 2);
  }
  // The configured path "x" must reach the server with a slash on both sides.
  for (const auto& h : heads()) EXPECT_EQ(h, "POST /x/ application/grpc");
}

TEST_F(VlessXhttpTest, AFailedDialNamesTheServer) {
  const testing::RefusingPort refusing;
  const std::uint16_t closed = refusing.port();
  for (const bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "pooled" : "direct");
    auto base = test::base_to(AdapterType::Vless, t_.runtime_ptr(), closed);
    // Copied because base is moved into the outbound before the expected prefix is put together.
    const std::string addr = base.addr;
    XhttpCarrier carrier{.upload = {.mode = "packet-up", .host = "x.test", .path = "/"},
                         .main = tcp_tls_connect(base.dialer, addr, std::nullopt),
                         .download = std::nullopt,
                         .upload_pool = nullptr,
                         .download_pool = nullptr};
    if (pooled)
      carrier.upload_pool =
          *h2::xhttp::ReuseManager::create({}, h2::xhttp::pooled_dial(carrier.main), std::make_shared<rt::SystemRand>(),
                                           [] { return std::chrono::steady_clock::now(); });
    VlessOutbound out(std::move(base),
                      VlessParts{.id = kId, .carrier = std::move(carrier), .rand = std::make_shared<rt::SystemRand>()});
    Metadata m;
    m.host = "example.test";
    m.destination_port = 80;
    const std::string got = test::dial_outcome(t_, out, m, 0);
    // A pooled failure names the address twice: the dial's own error is wrapped by the pool's
    // "xhttp reuse dial: ", and the outbound then puts its address in front of that.
    const std::string prefix =
        pooled ? addr + " connect error: xhttp reuse dial: " + addr + " connect error: " : addr + " connect error: ";
    // Only the prefix is compared; the rest is the text of the underlying connect error.
    EXPECT_TRUE(got.starts_with(prefix)) << got;
  }
}

}  // namespace
}  // namespace vexa::outbound::vless

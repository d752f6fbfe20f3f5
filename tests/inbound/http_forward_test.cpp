// The plain-forward client against a real upstream socket: how a big answer
// body is handed on.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <thread>

#include "inbound/http_forward.hpp"
#include "net/tcp_conn.hpp"
#include "support/test_runtime.hpp"

namespace vexa::inbound {
namespace {

namespace asio = boost::asio;

struct Pieces {
  std::size_t total = 0;
  std::size_t largest = 0;
  std::size_t count = 0;
};

// An upstream that has written all of a 1 MiB answer before the client
// reads: each read of the body should then fill most of what it is given.
// (A read buffer that never grew past Beast's 512-byte minimum once turned
// a 256 MiB download into half a million 512-byte writes.)
TEST(HttpForwarder, BigBodyComesInLargePieces) {
  constexpr std::size_t kBody = 1 << 20;
  testing::TestRuntime t;
  const Pieces pieces = t.run([&]() -> io::Task<Pieces> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(ex);
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    asio::ip::tcp::socket upstream = co_await acceptor.async_accept(asio::use_awaitable);
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n" + std::string(kBody, 'b');
    std::thread writer([fd = upstream.native_handle(), &answer] {
      std::size_t sent = 0;
      while (sent < answer.size()) {
        const ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
      }
    });
    ForwardRequest request;
    request.method = "GET";
    request.url = "http://127.0.0.1/big";
    auto response = co_await make_http_forwarder()->forward(std::move(request),
                                                            net::RuntimeTcpConn::create(std::move(client), false));
    Pieces p;
    if (response && response->body) {
      std::vector<std::uint8_t> buf(64 * 1024);
      for (;;) {
        auto n = co_await response->body->read(buf);
        if (!n || *n == 0) break;
        p.total += *n;
        p.largest = std::max(p.largest, *n);
        ++p.count;
      }
    }
    ::shutdown(upstream.native_handle(), SHUT_RDWR);  // frees a writer left blocked by a failure
    writer.join();
    co_return p;
  }());
  EXPECT_EQ(pieces.total, kBody);
  EXPECT_GE(pieces.largest, 16u * 1024) << pieces.count << " pieces";
  EXPECT_LE(pieces.count, kBody / 4096) << "largest piece " << pieces.largest;
}

}  // namespace
}  // namespace vexa::inbound

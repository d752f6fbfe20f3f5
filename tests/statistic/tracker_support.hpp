// Pieces of the tracker tests: a loopback TCP server, kernel sockets on
// loopback, an outbound connection over a bare kernel socket (so that
// the relay splices through the tracker), and bounded polling.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/net_test_support.hpp"
#include "net/tcp_conn.hpp"
#include "outbound/conn.hpp"
#include "support/test_runtime.hpp"

namespace vexa::statistic::test {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

// A connection of the proxy layer over a kernel TCP socket, with fixed
// chain lists; unlike a dialled ChainedConn it shows its kernel socket, so
// the relay splices through the tracker around it.
class KernelOutboundConn final
    : public io::ForwardingConnBase<outbound::OutboundConn, std::unique_ptr<net::RuntimeTcpConn>> {
 public:
  using ForwardingConnBase::ForwardingConnBase;
  io::Task<base::Result<std::size_t>> read(io::ByteSpan out) override { return inner_->read(out); }
  io::Task<base::Result<>> read_buffer(io::Buffer& buf) override { return inner_->read_buffer(buf); }
  io::Task<base::Result<std::size_t>> write(io::ConstByteSpan in) override { return inner_->write(in); }
  io::Task<base::Result<>> write_buffer(io::Buffer buf) override { return inner_->write_buffer(std::move(buf)); }
  io::Task<base::Result<>> wait_readable() override { return inner_->wait_readable(); }
  io::KernelStream* kernel_stream() override { return inner_->kernel_stream(); }
  base::Result<> close() override {
    closes.fetch_add(1);
    return inner_->close();
  }
  std::vector<std::string> chains() const override { return {"leaf", "group"}; }
  std::vector<std::string> provider_chains() const override { return {"", "p"}; }
  void append_to_chains(const outbound::OutboundAdapter&) override {}
  std::string remote_destination() const override { return "192.0.2.1"; }

  std::atomic<int> closes{0};
};

// A kernel TCP socket connected to a loopback peer that is let go at once.
inline std::unique_ptr<net::RuntimeTcpConn> kernel_conn(vexa::testing::TestRuntime& t) {
  return t.run(net::test::connect_pair()).dialled;
}

inline std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
  return s;
}

// The server side of one exchange: reads `up` bytes, answers with `down`
// bytes, then waits for the peer to end the connection.
inline io::Task<std::string> answer_once(Tcp::socket& socket, std::size_t up, std::size_t down) {
  std::string got(up, '\0');
  co_await asio::async_read(socket, asio::buffer(got), asio::use_awaitable);
  const std::string reply = pattern(down, 'a');
  co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);
  char c;
  boost::system::error_code ec;
  co_await socket.async_read_some(asio::buffer(&c, 1), asio::redirect_error(asio::use_awaitable, ec));
  co_return got;
}

using net::test::eventually;

}  // namespace vexa::statistic::test

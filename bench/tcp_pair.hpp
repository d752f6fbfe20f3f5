// Both ends of one loopback TCP connection as runtime connections, for
// benchmarks that put a carrier or a multiplexer on top.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/tcp_conn.hpp"

namespace vexa::bench {

struct ConnPair {
  io::StreamConnPtr client;
  io::StreamConnPtr server;
};

inline io::Task<ConnPair> tcp_pair(boost::asio::ip::tcp::acceptor& acceptor) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket client(ex);
  auto accepted = co_await (acceptor.async_accept(asio::use_awaitable) &&
                            client.async_connect(acceptor.local_endpoint(), asio::use_awaitable));
  co_return ConnPair{net::RuntimeTcpConn::create(std::move(client), false),
                     net::RuntimeTcpConn::create(std::move(accepted), false)};
}

}  // namespace vexa::bench

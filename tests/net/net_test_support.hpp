// Shared pieces of the kernel-connection tests: connected TCP pairs over a
// real loopback listener, descriptor checks, and a yield that lets tasks
// started on the same strand run up to their first wait.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "net/endpoint.hpp"
#include "net/listener.hpp"
#include "net/tcp_conn.hpp"
#include "support/bytes.hpp"
#include "support/descriptors.hpp"
#include "support/eventually.hpp"
#include "support/test_runtime.hpp"

namespace vexa::net::test {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

// The value of a result the test needs; an error ends the test coroutine
// with its text.
template <class T>
T must(base::Result<T> r) {
  if (!r) throw std::runtime_error("unexpected error: " + r.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The kind of an expected failure (Message when the result is a success,
// which also fails the test).
template <class T>
base::BaseError::Kind error_kind(const base::Result<T>& r) {
  if (r) ADD_FAILURE() << "expected an error";
  return r ? base::BaseError::Kind::Message : r.error().kind();
}

inline base::SocketAddr addr(std::string_view text) {
  auto a = base::SocketAddr::parse(text);
  if (!a) throw std::runtime_error("bad address in test");
  return *a;
}

using testing::byte_view;
using testing::text_of;

// Two posts to the current strand: anything started on it before has run up
// to its first real wait.
inline io::Task<> settle() {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 2; ++i) co_await asio::post(ex, asio::use_awaitable);
}

using testing::pause;

// Lets the operations started beside it reach their waits, then closes
// `conn` from a thread of its own.
template <class Conn>
io::Task<bool> close_from_another_thread(Conn& conn) {
  co_await settle();
  std::thread([&] { conn.close(); }).join();
  co_return true;
}

using testing::fd_cloexec;
using testing::fd_of;
using testing::fd_open;
using testing::int_option;
using testing::new_fds;
using testing::open_fds;
using testing::set_int_option;

using testing::eventually;

// A loopback connection through a real listener: the client's bare socket
// and the server side as accept hands it out.
inline io::Task<std::pair<Tcp::socket, io::StreamConnPtr>> connect_raw() {
  auto ex = co_await asio::this_coro::executor;
  DefaultTcpListenFactory factory(ex);
  auto listener = must(factory.listen_tcp(addr("127.0.0.1:0")));
  Tcp::socket client(ex);
  co_await client.async_connect(to_tcp(*listener->local_addr()), asio::use_awaitable);
  auto accepted = must(co_await listener->accept());
  co_return std::pair{std::move(client), std::move(accepted.first)};
}

struct TcpPair {
  std::unique_ptr<RuntimeTcpConn> dialled;  // drained on release
  io::StreamConnPtr accepted;
};

// The client side wrapped as the dialer wraps it.
inline io::Task<TcpPair> connect_pair() {
  auto [client, accepted] = co_await connect_raw();
  co_return TcpPair{RuntimeTcpConn::create(std::move(client), true), std::move(accepted)};
}

}  // namespace vexa::net::test

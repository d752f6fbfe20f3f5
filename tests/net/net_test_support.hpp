// Shared pieces of the kernel-connection tests: connected TCP pairs over a
// real loopback listener, descriptor checks, and a yield that lets tasks
// started on the same strand run up to their first wait.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "net/endpoint.hpp"
#include "net/listener.hpp"
#include "net/tcp_conn.hpp"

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

inline io::ConstByteSpan bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string text(io::ConstByteSpan b) { return std::string(b.begin(), b.end()); }

// Two posts to the current strand: anything started on it before has run up
// to its first real wait.
inline io::Task<> settle() {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 2; ++i) co_await asio::post(ex, asio::use_awaitable);
}

inline io::Task<> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Lets the operations started beside it reach their waits, then closes
// `conn` from a thread of its own.
template <class Conn>
io::Task<bool> close_from_another_thread(Conn& conn) {
  co_await settle();
  std::thread([&] { conn.close(); }).join();
  co_return true;
}

inline bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }
inline bool fd_cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

inline int int_option(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(fd, level, name, &v, &len);
  return v;
}

inline void set_int_option(int fd, int level, int name, int v) { ::setsockopt(fd, level, name, &v, sizeof v); }

inline std::set<int> open_fds() {
  std::set<int> fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
    }
    ::closedir(dir);
  }
  return fds;
}

// Descriptors opened since `before` (the directory listing's own one is gone
// again by the time it returns).
inline std::set<int> new_fds(const std::set<int>& before) {
  std::set<int> added;
  for (int fd : open_fds()) {
    if (!before.contains(fd)) added.insert(fd);
  }
  return added;
}

// Polls `done` every 10 ms until it holds or `limit` has passed.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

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

inline int fd_of(io::StreamConn& conn) { return conn.kernel_stream()->native_handle(); }

}  // namespace vexa::net::test

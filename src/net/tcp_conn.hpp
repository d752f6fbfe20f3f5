// RuntimeTcpConn: the stream connection over one connected kernel TCP socket,
// built by the dialer (drained on release) and by the listeners' accept (not
// drained). Its read, write, deadline and close logic is SplitStreamConn's
// over a TcpSocketStream.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <utility>
#include <memory>
#include <optional>
#include <semaphore>

#include "io/conn.hpp"
#include "net/socket_util.hpp"
#include "net/split_stream_conn.hpp"

namespace vexa::net {

// A kernel TCP socket as a SplitStream: non-blocking recv and send, reactor
// readiness, shutdown(SHUT_WR).
class TcpSocketStream final : public SplitStream {
 public:
  // With `shutdown_on_drop`, releasing the stream shuts the write direction
  // down first (unless close_write already did), so the peer sees the end of
  // the data before the descriptor goes away.
  TcpSocketStream(asio::ip::tcp::socket socket, bool shutdown_on_drop);
  ~TcpSocketStream() override;

  asio::any_io_executor get_executor() override { return socket_.get_executor(); }
  std::optional<Result<std::size_t>> try_read(io::ByteSpan out) override;
  std::optional<Result<std::size_t>> try_write(io::ConstByteSpan in) override;
  // The first wait moves the socket to the waiting task's context (see
  // follow_waiter).
  WaitTask wait(Direction dir, asio::cancellation_slot slot) override;
  // The same reactor wait, bound to `slot` and completing through `token`.
  // Awaited with a deferred token it needs no coroutine frame of its own,
  // which an idle connection would hold for as long as it stays idle.
  template <class Token>
  auto async_wait(Direction dir, asio::cancellation_slot slot, Token&& token) {
    const auto type = dir == Direction::Read ? asio::ip::tcp::socket::wait_read : asio::ip::tcp::socket::wait_write;
    // Started when the caller awaits it, on the caller's thread: the
    // handler's executor is the waiting task's.
    auto start = [this, type, slot](auto handler) {
      if (!std::exchange(waited_, true)) follow_waiter(asio::get_associated_executor(handler));
      socket_.async_wait(type, asio::bind_cancellation_slot(slot, std::move(handler)));
    };
    return asio::async_initiate<Token, void(boost::system::error_code)>(start, token);
  }
  bool readable_now() override;
  io::Task<Result<>> shutdown_write() override;

  int native_handle() { return socket_.native_handle(); }
  // Shuts the write direction down when still due and gives the socket away.
  asio::ip::tcp::socket release();

 private:
  // Registers the socket with the context behind `ex` when that is not the
  // one it was made on: an accepted socket arrives on the listener's worker,
  // but its wake-ups belong on the worker of the task that serves it. Done
  // before the first wait only, when no wait can be pending on the socket.
  void follow_waiter(const asio::any_io_executor& ex);

  asio::ip::tcp::socket socket_;
  bool shutdown_on_drop_;
  bool waited_ = false;
  // The descriptor, should the socket have failed to register anywhere on a
  // move: kept until release so that its number is not reused meanwhile.
  UniqueFd stranded_;
};

// Bounds the drain tasks alive at once across the process: each holds a
// descriptor for up to a second, and a burst of released connections must
// not run the process out of descriptors. Sized on first use from the soft
// RLIMIT_NOFILE (S / 8, between 1 and 1024; 128 when the limit is unknown).
using DrainPermits = std::counting_semaphore<1024>;
DrainPermits& drain_permits();

// What the creator of a connection already knows about its socket, so that
// creating the connection does not ask the kernel again: on small routers
// every system call of a connection's setup counts.
struct TcpSocketFacts {
  std::optional<SocketAddr> local;   // none: asked for
  std::optional<SocketAddr> remote;  // none: asked for
  bool close_on_exec = false;        // opened or accepted with SOCK_CLOEXEC
  bool nodelay = false;              // TCP_NODELAY set, or inherited from the listener
};

class RuntimeTcpConn final : public SplitStreamConn, public io::KernelStream {
 public:
  // Takes a connected TCP socket registered with the runtime; sets
  // TCP_NODELAY (and close-on-exec and non-blocking mode, should the creator
  // not have), records both addresses.
  static std::unique_ptr<RuntimeTcpConn> create(asio::ip::tcp::socket socket, bool drain_on_drop,
                                                const TcpSocketFacts& facts = {});
  ~RuntimeTcpConn() override;

  io::Task<Result<>> wait_readable() override { return wait_on_socket(Direction::Read); }
  io::Task<Result<>> wait_writable() override { return wait_on_socket(Direction::Write); }
  io::KernelStream* kernel_stream() override { return this; }
  int native_handle() const override { return fd_; }

 private:
  RuntimeTcpConn(std::unique_ptr<TcpSocketStream> stream, int fd, std::optional<SocketAddr> local,
                 std::optional<SocketAddr> remote, bool drain_on_drop);

  TcpSocketStream& socket_stream() { return static_cast<TcpSocketStream&>(stream()); }
  io::Task<Result<>> wait_on_socket(Direction dir);

  int fd_;
  bool drain_on_drop_;
};

}  // namespace vexa::net

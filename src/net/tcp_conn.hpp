// RuntimeTcpConn: the stream connection over one connected kernel TCP socket,
// built by the dialer (drained on release) and by the listeners' accept (not
// drained). Its read, write, deadline and close logic is SplitStreamConn's
// over a TcpSocketStream.
#pragma once

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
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
  // Over a connected socket not yet registered with any context: the first
  // wait registers it with the waiting task's. `ex` is the stream's executor
  // until then.
  TcpSocketStream(asio::any_io_executor ex, UniqueFd fd, asio::ip::tcp protocol, bool shutdown_on_drop);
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

  int native_handle() { return socket_.is_open() ? socket_.native_handle() : unregistered_.get(); }
  // Shuts the write direction down when still due and gives the socket away.
  // A socket known to be reset is not shut down: the call could only fail.
  asio::ip::tcp::socket release();
  // Whether nothing more can arrive, as far as the stream's own steps and its
  // release have seen without asking the kernel again: a read found the end
  // of the stream, or the connection was reset or has timed out. Splices
  // past the stream count only as far as note_input_end is told of them.
  bool input_ended() const { return (learnt_.load(std::memory_order_relaxed) & (kFinished | kGone)) != 0; }
  // What a read past the stream (a splice) found: the end of the stream
  // when `error_number` is 0, else the failure.
  void note_input_end(int error_number);

 private:
  // Registers the socket with the context behind `ex` when that is not the
  // one it was registered with, or when it was not registered yet: an
  // accepted socket arrives on the listener's worker, but its wake-ups
  // belong on the worker of the task that serves it. Done before the first
  // wait only, when no wait can be pending on the socket.
  void follow_waiter(const asio::any_io_executor& ex);
  // Registers `fd` with the context behind `ex`, else with the stream's own.
  void register_on(const asio::any_io_executor& ex, asio::ip::tcp protocol, int fd);
  // Records what a failed step's error number or a read's end tells about
  // the connection. A read step and a write step may run at once, so the
  // record is atomic.
  void learn(int error_number);

  static constexpr std::uint8_t kFinished = 1;  // the peer has finished sending
  static constexpr std::uint8_t kGone = 2;      // reset, timed out or not connected

  asio::ip::tcp::socket socket_;
  bool shutdown_on_drop_;
  bool waited_ = false;
  std::atomic<std::uint8_t> learnt_{0};
  bool v6_ = false;  // the family of an unregistered socket
  // The descriptor while `socket_` does not hold it: before the first wait
  // when the stream was made over an unregistered socket, and for good
  // should registering have failed (waits then fail on the closed socket
  // object). Kept until release so that its number is not reused meanwhile.
  UniqueFd unregistered_;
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
  std::optional<SocketAddr> local;   // none: asked for on the first local_addr()
  std::optional<SocketAddr> remote;  // none: asked for at creation
  bool close_on_exec = false;        // opened or accepted with SOCK_CLOEXEC
  bool nodelay = false;              // TCP_NODELAY set, or inherited from the listener
};

class RuntimeTcpConn final : public SplitStreamConn, public io::KernelStream {
 public:
  // Takes a connected TCP socket registered with the runtime; sets
  // TCP_NODELAY (and close-on-exec and non-blocking mode, should the creator
  // not have), records the remote address. The local address, which the
  // relay never asks for, is asked for only when somebody does.
  static std::unique_ptr<RuntimeTcpConn> create(asio::ip::tcp::socket socket, bool drain_on_drop,
                                                const TcpSocketFacts& facts = {});
  // The same over an accepted socket that no context has registered yet
  // (see TcpSocketStream): a connection served on another worker than the
  // listener's is then registered once, where it is served, instead of
  // being registered, given up and registered again. Not drained.
  static std::unique_ptr<RuntimeTcpConn> create_accepted(asio::any_io_executor ex, UniqueFd fd,
                                                         asio::ip::tcp protocol, const TcpSocketFacts& facts);
  ~RuntimeTcpConn() override;

  io::Task<Result<>> wait_readable() override { return wait_on_socket(Direction::Read); }
  io::Task<Result<>> wait_writable() override { return wait_on_socket(Direction::Write); }
  io::KernelStream* kernel_stream() override { return this; }
  int native_handle() const override { return fd_; }
  void spliced_end(int error_number) override { socket_stream().note_input_end(error_number); }
  // Asked of the kernel on the first call unless the creator knew it; like
  // every operation but close, called by the connection's user only.
  std::optional<SocketAddr> local_addr() const override;

 private:
  RuntimeTcpConn(std::unique_ptr<TcpSocketStream> stream, int fd, std::optional<SocketAddr> local,
                 std::optional<SocketAddr> remote, bool drain_on_drop);

  static std::unique_ptr<RuntimeTcpConn> assemble(std::unique_ptr<TcpSocketStream> stream, bool drain_on_drop,
                                                  const TcpSocketFacts& facts);
  TcpSocketStream& socket_stream() { return static_cast<TcpSocketStream&>(stream()); }
  io::Task<Result<>> wait_on_socket(Direction dir);

  int fd_;
  bool drain_on_drop_;
  mutable bool local_unasked_;
};

}  // namespace vexa::net

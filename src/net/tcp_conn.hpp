// RuntimeTcpConn: the stream connection over one connected kernel TCP socket,
// built by the dialer (drained on release) and by the listeners' accept (not
// drained). Its read, write, deadline and close logic is SplitStreamConn's
// over a TcpSocketStream.
#pragma once

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <semaphore>
#include <utility>

#include "io/conn.hpp"
#include "net/edge_reactor.hpp"
#include "net/socket_util.hpp"
#include "net/split_stream_conn.hpp"

namespace vexa::net {

// A kernel TCP socket as a SplitStream: non-blocking recv and send,
// readiness from the EdgeReactor of the loop it is registered with,
// shutdown(SHUT_WR).
class TcpSocketStream final : public SplitStream {
 public:
  // What release() hands over: the descriptor, its registration (possibly
  // none) and the executor of the loop that wakes it.
  struct Released {
    UniqueFd fd;
    EdgeRegistration registration;
    asio::any_io_executor executor;
  };

  // With `shutdown_on_drop`, releasing the stream shuts the write direction
  // down first (unless close_write already did), so the peer sees the end of
  // the data before the descriptor goes away.
  //
  // Over a connected socket that Asio holds (the socket gives it up).
  TcpSocketStream(asio::ip::tcp::socket socket, bool shutdown_on_drop);
  // Over a connected non-blocking socket, registered already or not: an
  // unregistered one is registered by its first wait, with the loop of the
  // waiting task. `ex` is the stream's executor until then.
  TcpSocketStream(asio::any_io_executor ex, UniqueFd fd, EdgeRegistration registration, bool shutdown_on_drop);
  ~TcpSocketStream() override;

  asio::any_io_executor get_executor() override;
  std::optional<Result<std::size_t>> try_read(io::ByteSpan out) override;
  std::optional<Result<std::size_t>> try_write(io::ConstByteSpan in) override;
  std::optional<Result<std::size_t>> try_write_gathered(std::span<const io::ConstByteSpan> parts) override;
  // The first wait moves the socket to the waiting task's loop (see
  // follow_waiter).
  WaitTask wait(Direction dir, asio::cancellation_slot slot) override;
  // The same readiness wait, bound to `slot` and completing through `token`.
  // Awaited with a deferred token it needs no coroutine frame of its own,
  // which an idle connection would hold for as long as it stays idle.
  template <class Token>
  auto async_wait(Direction dir, asio::cancellation_slot slot, Token&& token) {
    return async_wait_for(nullptr, dir, slot, std::forward<Token>(token));
  }
  // The same for a handler that does not run on the waiting task's
  // executor: `waiter` names that executor (needed only while the call
  // runs).
  template <class Token>
  auto async_wait_for(const asio::any_io_executor* waiter, Direction dir, asio::cancellation_slot slot, Token&& token) {
    // Started when the caller awaits it, on the caller's thread: the
    // handler's executor is the waiting task's unless `waiter` says.
    auto start = [this, dir, slot, waiter](auto handler) {
      if (!std::exchange(waited_, true)) {
        follow_waiter(waiter ? *waiter : asio::any_io_executor(asio::get_associated_executor(handler, ex_)));
      }
      if (!registration_) {
        const boost::system::error_code ec(unregistered_error_, boost::system::system_category());
        const auto ex = asio::get_associated_executor(handler, ex_);
        asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
        return;
      }
      registration_.async_wait(dir, asio::bind_cancellation_slot(slot, std::move(handler)));
    };
    return asio::async_initiate<Token, void(boost::system::error_code)>(start, token);
  }
  bool readable_now() override;
  // While the socket is registered and its read readiness clear: nothing
  // was left at the last step that found it dry, and what came since is
  // reported (see EdgeReactor).
  bool read_would_wait() override;
  // Checks a kept readiness for reads with the kernel: true when bytes (or
  // the end, or an error) are there; else the readiness is cleared. A read
  // that took less than was asked leaves it set (see EdgeReactor), and a
  // wait on it would end at once with nothing there: a relay direction that
  // takes a buffer once its wait ends would then hold it through a read
  // that waits after all. Asks the kernel only while the readiness is set
  // and no end of the input has been reported (a read cannot wait then);
  // false when it is not set.
  bool confirm_input_readiness();
  io::Task<Result<>> shutdown_write() override;
  // Moves the socket's wake-ups to the loop behind `ex`, as a first wait
  // from there would: for a new owner on another worker, with no wait
  // pending (see io::KernelStream::serve_from).
  void serve_from(const asio::any_io_executor& ex) {
    waited_ = true;
    follow_waiter(ex);
  }

  // See io::KernelStream::watch_input; nothing while unregistered.
  void watch_input(bool on) { registration_.watch_input(fd_.get(), on); }

  int native_handle() const { return fd_.get(); }
  // The socket's registration, for steps taken past the stream (splices).
  EdgeRegistration& readiness() { return registration_; }
  const EdgeRegistration& readiness() const { return registration_; }
  // Shuts the write direction down when still due and gives the socket away.
  // A socket known to be reset is not shut down (the call could only fail),
  // nor one whose input has ended: it is closed at once, which sends the
  // FIN itself.
  Released release();
  // Whether nothing more can arrive, as far as the stream's own steps and its
  // release have seen without asking the kernel again: a read found the end
  // of the stream, or the connection was reset or has timed out. Splices
  // past the stream count only as far as note_input_end is told of them.
  bool input_ended() const { return (learnt_.load(std::memory_order_relaxed) & (kFinished | kGone)) != 0; }
  // What a read past the stream (a splice) found: the end of the stream
  // when `error_number` is 0, else the failure.
  void note_input_end(int error_number);

 private:
  // Registers the socket with the loop behind `ex` when it is not
  // registered there: an accepted socket arrives on the listener's worker,
  // but its wake-ups belong on the worker of the task that serves it. Done
  // before the first wait only, when no wait can be pending on the socket.
  // Should the loop refuse it, the stream's own loop is tried; should that
  // refuse too, every wait fails with the error.
  void follow_waiter(const asio::any_io_executor& ex);
  // Records what a failed step's error number or a read's end tells about
  // the connection. A read step and a write step may run at once, so the
  // record is atomic.
  void learn(int error_number);

  static constexpr std::uint8_t kFinished = 1;  // the peer has finished sending
  static constexpr std::uint8_t kGone = 2;      // reset, timed out or not connected

  asio::any_io_executor ex_;
  UniqueFd fd_;
  // Declared after the descriptor, so ended before it is closed.
  EdgeRegistration registration_;
  bool shutdown_on_drop_;
  bool waited_ = false;
  int unregistered_error_ = EBADF;  // what waits fail with while unregistered
  std::atomic<std::uint8_t> learnt_{0};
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

class RuntimeTcpConn final : public SplitStreamConn, public io::KernelStream, public io::ParkedReadable {
 public:
  // Takes a connected non-blocking TCP socket, registered (by the dialer
  // that waited for its connect) or not; sets TCP_NODELAY (and
  // close-on-exec, should the creator not have), records the remote
  // address. The local address, which the relay never asks for, is asked
  // for only when somebody does.
  static std::unique_ptr<RuntimeTcpConn> create(asio::any_io_executor ex, UniqueFd fd, EdgeRegistration registration,
                                                bool drain_on_drop, const TcpSocketFacts& facts = {});
  // The same over a connected socket that Asio holds.
  static std::unique_ptr<RuntimeTcpConn> create(asio::ip::tcp::socket socket, bool drain_on_drop,
                                                const TcpSocketFacts& facts = {});
  // Over an accepted socket that no loop has registered yet (see
  // TcpSocketStream): a connection served on another worker than the
  // listener's is registered once, where it is served. Not drained.
  static std::unique_ptr<RuntimeTcpConn> create_accepted(asio::any_io_executor ex, UniqueFd fd,
                                                         const TcpSocketFacts& facts);
  ~RuntimeTcpConn() override;

  // Ends only once a read would not wait: bytes, the end of the stream or
  // an error are there.
  io::Task<Result<>> wait_readable() override {
    if (!is_closed() && socket_stream().confirm_input_readiness()) return settled(Result<>{});
    return wait_on_socket(Direction::Read);
  }
  void async_wait_readable(const asio::any_io_executor& waiter, Done done) override;
  io::Task<Result<>> wait_writable() override { return wait_on_socket(Direction::Write); }
  io::KernelStream* kernel_stream() override { return this; }
  io::ParkedReadable* parked_readable() override { return this; }
  int native_handle() const override { return fd_; }
  void spliced_end(int error_number) override { socket_stream().note_input_end(error_number); }
  std::uint32_t readiness_mark(Direction dir) const override { return socket_stream().readiness().mark(dir); }
  void would_block(Direction dir, std::uint32_t mark) override { socket_stream().readiness().would_block(dir, mark); }
  bool read_drained(std::uint32_t mark) override { return socket_stream().readiness().read_drained(mark); }
  bool closed() const override { return is_closed(); }
  void serve_from(const asio::any_io_executor& ex) override { socket_stream().serve_from(ex); }
  void watch_input(bool on) override { socket_stream().watch_input(on); }
  // Asked of the kernel on the first call unless the creator knew it; like
  // every operation but close, called by the connection's user only.
  std::optional<SocketAddr> local_addr() const override;
  // No drain at release; by the connection's user, as above.
  Result<> abort() override {
    drain_on_drop_ = false;
    return close();
  }

 private:
  RuntimeTcpConn(std::unique_ptr<TcpSocketStream> stream, int fd, std::optional<SocketAddr> local,
                 std::optional<SocketAddr> remote, bool drain_on_drop);

  static std::unique_ptr<RuntimeTcpConn> assemble(std::unique_ptr<TcpSocketStream> stream, bool drain_on_drop,
                                                  const TcpSocketFacts& facts);
  TcpSocketStream& socket_stream() { return static_cast<TcpSocketStream&>(stream()); }
  const TcpSocketStream& socket_stream() const { return static_cast<const TcpSocketStream&>(stream()); }
  io::Task<Result<>> wait_on_socket(Direction dir);

  int fd_;
  bool drain_on_drop_;
  mutable bool local_unasked_;
};

}  // namespace vexa::net

#include "net/tcp_conn.hpp"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>

#include "io/runtime.hpp"
#include "net/socket_util.hpp"

namespace vexa::net {

using Tcp = asio::ip::tcp;

TcpSocketStream::TcpSocketStream(Tcp::socket socket, bool shutdown_on_drop)
    : socket_(std::move(socket)), shutdown_on_drop_(shutdown_on_drop) {
  prepare_for_waits(socket_);
}

TcpSocketStream::~TcpSocketStream() { release(); }

Tcp::socket TcpSocketStream::release() {
  if (shutdown_on_drop_ && socket_.is_open()) ::shutdown(socket_.native_handle(), SHUT_WR);
  shutdown_on_drop_ = false;
  stranded_ = UniqueFd();
  return std::move(socket_);
}

std::optional<Result<std::size_t>> TcpSocketStream::try_read(io::ByteSpan out) {
  const int fd = socket_.native_handle();
  return syscall_step([&] { return ::recv(fd, out.data(), out.size(), MSG_DONTWAIT); });
}

std::optional<Result<std::size_t>> TcpSocketStream::try_write(io::ConstByteSpan in) {
  const int fd = socket_.native_handle();
  // MSG_NOSIGNAL: a send after the peer's reset must fail, not kill the process.
  return syscall_step([&] { return ::send(fd, in.data(), in.size(), MSG_DONTWAIT | MSG_NOSIGNAL); });
}

WaitTask TcpSocketStream::wait(Direction dir, asio::cancellation_slot slot) {
  return async_wait(dir, slot, asio::as_tuple(asio::use_awaitable));
}

void TcpSocketStream::follow_waiter(const asio::any_io_executor& ex) {
  if (!socket_.is_open()) return;
  if (&asio::query(ex, asio::execution::context) == &asio::query(socket_.get_executor(), asio::execution::context)) {
    return;
  }
  boost::system::error_code ec;
  const Tcp::endpoint local = socket_.local_endpoint(ec);
  if (ec) return;
  const asio::any_io_executor old_ex = socket_.get_executor();
  const int fd = socket_.release(ec);
  if (ec) return;
  for (const asio::any_io_executor& target : {ex, old_ex}) {
    Tcp::socket moved(target);
    moved.assign(local.protocol(), fd, ec);
    if (!ec) {
      prepare_for_waits(moved);
      socket_ = std::move(moved);
      return;
    }
  }
  // Waits now fail on the closed socket object; the descriptor stays ours.
  stranded_ = UniqueFd(fd);
}

bool TcpSocketStream::readable_now() {
  pollfd p{socket_.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

io::Task<Result<>> TcpSocketStream::shutdown_write() {
  if (::shutdown(socket_.native_handle(), SHUT_WR) != 0) co_return base::fail(last_socket_error());
  shutdown_on_drop_ = false;
  co_return Result<>{};
}

DrainPermits& drain_permits() {
  static DrainPermits permits([] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::ptrdiff_t{128};
    if (limit.rlim_cur == RLIM_INFINITY) return std::ptrdiff_t{1024};
    return static_cast<std::ptrdiff_t>(std::clamp<rlim_t>(limit.rlim_cur / 8, 1, 1024));
  }());
  return permits;
}

namespace {

// Returns its permit when the drain ends, also when the drain task is
// destroyed without having run.
class DrainPermit {
 public:
  DrainPermit() = default;
  DrainPermit(DrainPermit&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  DrainPermit& operator=(DrainPermit&&) = delete;
  ~DrainPermit() {
    if (held_) drain_permits().release();
  }
  static std::optional<DrainPermit> try_take() {
    if (!drain_permits().try_acquire()) return std::nullopt;
    DrainPermit p;
    p.held_ = true;
    return p;
  }

 private:
  bool held_ = false;
};

// Closing a socket with unread inbound data makes the kernel answer with a
// reset, which can destroy the last bytes we sent before the peer reads
// them. So a released dialled connection reads and discards for up to a
// second (or until the peer finishes) before the descriptor is closed.
// A peer that keeps sending must neither keep the descriptor past the end
// time nor hold a worker thread: the end is checked after every receive, and
// the task yields to other work every few receives.
io::Task<> drain_and_close(Tcp::socket socket, DrainPermit permit) {
  constexpr auto kDrainTime = std::chrono::seconds(1);
  constexpr int kReceivesPerYield = 16;
  const Duration end = io::monotonic_since_start() + kDrainTime;
  std::array<std::uint8_t, 1024> scratch;
  const int fd = socket.native_handle();
  auto receive = [&] { return syscall_step([&] { return ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT); }); };
  for (int received = 1;; ++received) {
    Result<std::size_t> n =
        co_await guarded_io<std::size_t>(nullptr, end, receive, socket_readiness(socket, Tcp::socket::wait_read));
    if (!n || *n == 0 || io::monotonic_since_start() >= end) break;
    if (received % kReceivesPerYield == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

// Draining needs a running runtime on this thread: during shutdown, or from
// a thread outside it, the spawned task would never run. A worker thread may
// release a connection registered with another worker's context, whose own
// thread then runs the drain.
// Executors of any other kind count as not running.
bool runtime_is_running_here(const asio::any_io_executor& ex) {
  asio::io_context* ctx = nullptr;
  if (auto* plain = ex.target<asio::io_context::executor_type>()) {
    ctx = &plain->context();
  } else if (auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    ctx = &strand->get_inner_executor().context();
  }
  return ctx && !ctx->stopped() && (ctx->get_executor().running_in_this_thread() || io::on_worker_thread());
}

// Whether the peer may still send: false once it has finished or the socket
// has failed, when draining is pointless. Consumes at most one byte.
bool peer_may_send(int fd) {
  std::uint8_t byte;
  std::optional<Result<std::size_t>> probe = syscall_step([&] { return ::recv(fd, &byte, 1, MSG_DONTWAIT); });
  return !probe || (*probe && **probe > 0);
}

}  // namespace

RuntimeTcpConn::RuntimeTcpConn(std::unique_ptr<TcpSocketStream> stream, int fd, std::optional<SocketAddr> local,
                               std::optional<SocketAddr> remote, bool drain_on_drop)
    : SplitStreamConn(std::move(stream), local, remote), fd_(fd), drain_on_drop_(drain_on_drop) {}

std::unique_ptr<RuntimeTcpConn> RuntimeTcpConn::create(Tcp::socket socket, bool drain_on_drop,
                                                       const TcpSocketFacts& facts) {
  const int fd = socket.native_handle();
  if (!facts.close_on_exec) set_close_on_exec(fd);
  if (!facts.nodelay) set_nodelay(fd);
  const auto local = facts.local ? facts.local : local_address(fd);
  const auto remote = facts.remote ? facts.remote : remote_address(fd);
  auto stream = std::make_unique<TcpSocketStream>(std::move(socket), true);
  return std::unique_ptr<RuntimeTcpConn>(new RuntimeTcpConn(std::move(stream), fd, local, remote, drain_on_drop));
}

io::Task<Result<>> RuntimeTcpConn::wait_on_socket(Direction dir) {
  TcpSocketStream* socket = &socket_stream();
  return wait_ready(dir, [socket, dir](asio::cancellation_slot slot) {
    return socket->async_wait(dir, slot, asio::as_tuple(asio::deferred));
  });
}

RuntimeTcpConn::~RuntimeTcpConn() {
  Tcp::socket socket = socket_stream().release();
  if (!drain_on_drop_ || !socket.is_open() || !runtime_is_running_here(socket.get_executor())) return;
  if (!peer_may_send(socket.native_handle())) return;
  std::optional<DrainPermit> permit = DrainPermit::try_take();
  if (!permit) return;
  auto strand = asio::make_strand(socket.get_executor());
  asio::co_spawn(strand, drain_and_close(std::move(socket), std::move(*permit)), asio::detached);
}

}  // namespace vexa::net

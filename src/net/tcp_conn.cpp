#include "net/tcp_conn.hpp"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>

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
#include <cerrno>
#include <chrono>

#include "io/runtime.hpp"
#include "net/socket_util.hpp"

namespace vexa::net {

using Tcp = asio::ip::tcp;

namespace {

// Takes the descriptor out of an Asio socket, in non-blocking mode: splices
// from a blocking socket would block whatever their flags say. The socket is
// left closed.
UniqueFd take_descriptor(Tcp::socket& socket) {
  if (!socket.is_open()) return UniqueFd();
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return UniqueFd();
  const int fd = socket.release(ec);
  return ec ? UniqueFd() : UniqueFd(fd);
}

}  // namespace

TcpSocketStream::TcpSocketStream(Tcp::socket socket, bool shutdown_on_drop)
    : ex_(socket.get_executor()), fd_(take_descriptor(socket)), shutdown_on_drop_(shutdown_on_drop) {
  // Registered where Asio had it, as Asio's own socket was.
  if (fd_) {
    if (Result<EdgeRegistration> added = EdgeReactor::register_with(ex_, fd_.get())) registration_ = std::move(*added);
  }
}

TcpSocketStream::TcpSocketStream(asio::any_io_executor ex, UniqueFd fd, EdgeRegistration registration,
                                 bool shutdown_on_drop)
    : ex_(std::move(ex)),
      fd_(std::move(fd)),
      registration_(std::move(registration)),
      shutdown_on_drop_(shutdown_on_drop) {}

TcpSocketStream::~TcpSocketStream() { release(); }

asio::any_io_executor TcpSocketStream::get_executor() {
  return registration_ ? registration_.reactor()->executor() : ex_;
}

using io::keeping_errno;

void TcpSocketStream::learn(int error_number) {
  // After these the kernel has torn the connection down: no byte can
  // arrive, and a shutdown would fail.
  if (error_number == ECONNRESET || error_number == ETIMEDOUT || error_number == ENOTCONN ||
      error_number == ECONNABORTED) {
    learnt_.fetch_or(kGone, std::memory_order_relaxed);
  }
}

void TcpSocketStream::note_input_end(int error_number) {
  if (error_number == 0) {
    learnt_.fetch_or(kFinished, std::memory_order_relaxed);
  } else {
    learn(error_number);
  }
}

TcpSocketStream::Released TcpSocketStream::release() {
  const int fd = native_handle();
  // Once the input has ended no release keeps the descriptor open (a drain
  // has nothing left to wait for), and with nothing unread the close sends
  // the same FIN a shutdown would: one system call less per connection.
  if (shutdown_on_drop_ && fd >= 0 && (learnt_.load(std::memory_order_relaxed) & (kGone | kFinished)) == 0) {
    if (::shutdown(fd, SHUT_WR) != 0) learn(errno);
  }
  shutdown_on_drop_ = false;
  asio::any_io_executor ex = get_executor();
  return Released{std::move(fd_), std::move(registration_), std::move(ex)};
}

std::optional<Result<std::size_t>> TcpSocketStream::try_read(io::ByteSpan out) {
  const int fd = native_handle();
  int error_number = 0;
  const std::uint32_t before = registration_.mark(Direction::Read);
  std::optional<Result<std::size_t>> step = registration_.step(Direction::Read, [&] {
    return syscall_step(keeping_errno(error_number, [&] { return ::recv(fd, out.data(), out.size(), MSG_DONTWAIT); }));
  });
  if (step && *step && **step > 0 && **step < out.size()) (void)registration_.read_drained(before);
  if (step && *step && **step == 0 && !out.empty()) learnt_.fetch_or(kFinished, std::memory_order_relaxed);
  if (step && !*step) learn(error_number);
  return step;
}

std::optional<Result<std::size_t>> TcpSocketStream::try_write(io::ConstByteSpan in) {
  const int fd = native_handle();
  int error_number = 0;
  // MSG_NOSIGNAL: a send after the peer's reset must fail, not kill the process.
  std::optional<Result<std::size_t>> step = registration_.step(Direction::Write, [&] {
    return syscall_step(
        keeping_errno(error_number, [&] { return ::send(fd, in.data(), in.size(), MSG_DONTWAIT | MSG_NOSIGNAL); }));
  });
  if (step && !*step) learn(error_number);
  return step;
}

std::optional<Result<std::size_t>> TcpSocketStream::try_write_gathered(std::span<const io::ConstByteSpan> parts) {
  const int fd = native_handle();
  int error_number = 0;
  // At most the 64 a gathered write hands over a step, well under IOV_MAX.
  std::array<iovec, 64> vec{};
  const std::size_t count = std::min(parts.size(), vec.size());
  for (std::size_t i = 0; i < count; ++i) {
    vec[i].iov_base = const_cast<std::uint8_t*>(parts[i].data());
    vec[i].iov_len = parts[i].size();
  }
  msghdr msg{};
  msg.msg_iov = vec.data();
  msg.msg_iovlen = count;
  std::optional<Result<std::size_t>> step = registration_.step(Direction::Write, [&] {
    return syscall_step(keeping_errno(error_number, [&] { return ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL); }));
  });
  if (step && !*step) learn(error_number);
  return step;
}

WaitTask TcpSocketStream::wait(Direction dir, asio::cancellation_slot slot) {
  return async_wait(dir, slot, asio::as_tuple(asio::use_awaitable));
}

void TcpSocketStream::follow_waiter(const asio::any_io_executor& ex) {
  if (!fd_) return;
  if (registration_) {
    if (&registration_.reactor()->get_io_context() == EdgeReactor::loop_of(ex)) return;
    // Off the old loop's set first: it would go on waking up for nothing.
    registration_.reset_and_unwatch(fd_.get());
  }
  for (const asio::any_io_executor* loop : std::initializer_list<const asio::any_io_executor*>{&ex, &ex_}) {
    Result<EdgeRegistration> added = EdgeReactor::register_with(*loop, fd_.get());
    if (added) {
      registration_ = std::move(*added);
      return;
    }
    const base::IoError* io = added.error().io_error();
    unregistered_error_ = io && io->raw_os_error() ? *io->raw_os_error() : EBADF;
  }
}

bool TcpSocketStream::read_would_wait() { return registration_ && !registration_.known_ready(Direction::Read); }

bool TcpSocketStream::readable_now() {
  pollfd p{native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

bool TcpSocketStream::confirm_input_readiness() {
  if (!registration_.known_ready(Direction::Read)) return false;
  // The end of the input stays there to be read (the bytes before it, then
  // the end): nothing to ask the kernel.
  if (registration_.input_end_reported()) return true;
  // Taken before the question: a report that comes meanwhile keeps the
  // readiness.
  const std::uint32_t before = registration_.mark(Direction::Read);
  if (readable_now()) return true;
  registration_.would_block(Direction::Read, before);
  return false;
}

io::Task<Result<>> TcpSocketStream::shutdown_write() {
  // A connection the kernel has torn down can only refuse, and says
  // ENOTCONN: the relay half-closes a client that has reset often enough
  // (its other direction learnt it) to spare the call.
  if ((learnt_.load(std::memory_order_relaxed) & kGone) != 0) co_return base::fail(BaseError::from_errno(ENOTCONN));
  if (::shutdown(native_handle(), SHUT_WR) != 0) {
    const int error_number = errno;
    learn(error_number);
    co_return base::fail(BaseError::from_errno(error_number));
  }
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
io::Task<> drain_and_close(UniqueFd socket, EdgeRegistration registration, DrainPermit permit) {
  constexpr auto kDrainTime = std::chrono::seconds(1);
  constexpr int kReceivesPerYield = 16;
  const Duration end = io::monotonic_since_start() + kDrainTime;
  const int fd = socket.get();
  if (!registration) {
    const auto ex = co_await asio::this_coro::executor;
    Result<EdgeRegistration> added = EdgeReactor::register_with(ex, fd);
    if (!added) co_return;
    registration = std::move(*added);
  }
  std::array<std::uint8_t, 1024> scratch;
  auto receive = [&] {
    return registration.step(Direction::Read, [&] {
      return syscall_step([&] { return ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT); });
    });
  };
  auto readable = [&registration](asio::cancellation_slot slot) {
    return registration.async_wait(Direction::Read, wait_token(slot));
  };
  for (int received = 1;; ++received) {
    Result<std::size_t> n = co_await guarded_io<std::size_t>(nullptr, end, receive, readable);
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
  asio::io_context* ctx = EdgeReactor::loop_of(ex);
  return ctx && !ctx->stopped() && (ctx->get_executor().running_in_this_thread() || io::on_worker_thread());
}

// Where a released socket's drain runs: serialised as the socket's own work
// was, on a strand of the loop's own executor type. A strand over the
// any_io_executor naming it would do the same, but does not fit in an
// any_io_executor's inline storage, so every copy the spawn and the drain's
// waits make would allocate. `ex` is one runtime_is_running_here accepted.
asio::any_io_executor drain_executor(const asio::any_io_executor& ex) {
  if (auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>()) return *strand;
  return asio::make_strand(*ex.target<asio::io_context::executor_type>());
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
    : SplitStreamConn(std::move(stream), local, remote),
      fd_(fd),
      drain_on_drop_(drain_on_drop),
      local_unasked_(!local) {}

std::unique_ptr<RuntimeTcpConn> RuntimeTcpConn::create(asio::any_io_executor ex, UniqueFd fd,
                                                       EdgeRegistration registration, bool drain_on_drop,
                                                       const TcpSocketFacts& facts) {
  return assemble(std::make_unique<TcpSocketStream>(std::move(ex), std::move(fd), std::move(registration), true),
                  drain_on_drop, facts);
}

std::unique_ptr<RuntimeTcpConn> RuntimeTcpConn::create(Tcp::socket socket, bool drain_on_drop,
                                                       const TcpSocketFacts& facts) {
  return assemble(std::make_unique<TcpSocketStream>(std::move(socket), true), drain_on_drop, facts);
}

std::unique_ptr<RuntimeTcpConn> RuntimeTcpConn::create_accepted(asio::any_io_executor ex, UniqueFd fd,
                                                                const TcpSocketFacts& facts) {
  return create(std::move(ex), std::move(fd), EdgeRegistration(), false, facts);
}

std::unique_ptr<RuntimeTcpConn> RuntimeTcpConn::assemble(std::unique_ptr<TcpSocketStream> stream, bool drain_on_drop,
                                                         const TcpSocketFacts& facts) {
  const int fd = stream->native_handle();
  if (!facts.close_on_exec) set_close_on_exec(fd);
  if (!facts.nodelay) set_nodelay(fd);
  const auto remote = facts.remote ? facts.remote : remote_address(fd);
  return std::unique_ptr<RuntimeTcpConn>(new RuntimeTcpConn(std::move(stream), fd, facts.local, remote, drain_on_drop));
}

std::optional<SocketAddr> RuntimeTcpConn::local_addr() const {
  // The address stays readable after a reset: asking late gives the same.
  if (std::exchange(local_unasked_, false)) remember_local_addr(local_address(fd_));
  return SplitStreamConn::local_addr();
}

io::Task<Result<>> RuntimeTcpConn::wait_on_socket(Direction dir) {
  TcpSocketStream* socket = &socket_stream();
  return wait_ready(dir, [socket, dir](asio::cancellation_slot slot) {
    return socket->async_wait(dir, slot, asio::as_tuple(asio::deferred));
  });
}

void RuntimeTcpConn::async_wait_readable(const asio::any_io_executor& waiter, Done done) {
  TcpSocketStream* socket = &socket_stream();
  (void)socket->confirm_input_readiness();
  park_ready(
      Direction::Read, waiter,
      [socket, &waiter](asio::cancellation_slot slot, auto handler) {
        socket->async_wait_for(&waiter, Direction::Read, slot, std::move(handler));
      },
      std::move(done));
}

RuntimeTcpConn::~RuntimeTcpConn() {
  TcpSocketStream::Released socket = socket_stream().release();
  if (!drain_on_drop_ || !socket.fd || !runtime_is_running_here(socket.executor)) return;
  if (socket_stream().input_ended() || !peer_may_send(socket.fd.get())) return;
  std::optional<DrainPermit> permit = DrainPermit::try_take();
  if (!permit) return;
  asio::co_spawn(drain_executor(socket.executor),
                 drain_and_close(std::move(socket.fd), std::move(socket.registration), std::move(*permit)),
                 asio::detached);
}

}  // namespace vexa::net

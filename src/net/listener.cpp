/*
 * Binds TCP and UDP sockets, registers them with an event loop and runs accepts on the TCP ones.
 * The factories choose a SocketSetup; bind_socket makes the descriptor, adopt_socket ties it to an
 * executor, and a listener or UDP connection object takes it over. An accept copies the shared
 * acceptor, tries accept4 as readiness arrives and wraps the new descriptor as a connection on the
 * same executor. close() can run beside an accept: the mutex covers the shared pointer, while the
 * close flag ends the wait. With several loops, each gets its own descriptor of one bound socket.
 */
#include "net/listener.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "net/bound_socket.hpp"
#include "net/endpoint.hpp"
#include "net/socket_util.hpp"
#include "net/tcp_conn.hpp"

namespace vexa::net {

using Tcp = asio::ip::tcp;
using Udp = asio::ip::udp;

namespace {

// Binds, registers and wraps: `wrap` turns the registered Socket into what
// the factory hands out.
template <class Socket, class Out, class Wrap>
Result<Out> listen_with(const asio::any_io_executor& ex, const SocketAddr& address, const SocketSetup& setup,
                        Wrap wrap) {
  Result<UniqueFd> fd = bind_socket(address, setup);
  if (!fd) return base::fail(fd.error());
  // The executor given here also becomes that of every accepted connection, which accept() reads
  // back from the acceptor.
  Result<Socket> socket = adopt_socket<Socket>(ex, address, std::move(*fd));
  if (!socket) return base::fail(socket.error());
  return wrap(std::move(*socket));
}

Result<SharedStreamListener> listen_tcp_with(const asio::any_io_executor& ex, const SocketAddr& address,
                                             const SocketSetup& setup) {
  return listen_with<Tcp::acceptor, SharedStreamListener>(
      ex, address, setup, [](Tcp::acceptor socket) { return KernelTcpListener::create(std::move(socket)); });
}

// The listening socket's setup of the default factory: SO_REUSEADDR only,
// which on Linux still refuses a second listener on a bound address.
constexpr SocketSetup kDefaultTcpSetup{.type = SOCK_STREAM, .reuse_addr = true, .v6_only = false, .listen = true};

// Starts from a descriptor that is already bound and listening, so no bind happens here;
// listen_tcp_shared calls it for each loop in turn.
Result<SharedStreamListener> adopt_listener(const asio::any_io_executor& ex, const SocketAddr& address, UniqueFd fd) {
  Result<Tcp::acceptor> socket = adopt_socket<Tcp::acceptor>(ex, address, std::move(fd));
  if (!socket) return base::fail(socket.error());
  return SharedStreamListener(KernelTcpListener::create(std::move(*socket), KernelTcpListener::Sharing::AmongLoops));
}

Result<SharedNetPacketConn> listen_udp_with(const asio::any_io_executor& ex, const SocketAddr& address,
                                            const SocketSetup& setup) {
  return listen_with<Udp::socket, SharedNetPacketConn>(
      ex, address, setup, [](Udp::socket socket) { return RuntimeUdpConn::create(std::move(socket)); });
}

}  // namespace

// local_ is declared before socket_ and so is initialised first: it must read the handle before
// the acceptor is moved away.
KernelTcpListener::KernelTcpListener(Tcp::acceptor socket, Sharing sharing)
    : local_(local_address(socket.native_handle())), socket_(std::make_shared<Tcp::acceptor>(std::move(socket))) {
  prepare_for_waits(*socket_);
  // A socket no other loop holds has nobody to leave the wake-ups to.
  if (sharing == Sharing::AmongLoops) wake_one_ = WakeOneRegistration::take(*socket_);
  // Set once here, the options are copied into every accepted socket by the
  // kernel, which spares four system calls per connection.
  enable_keepalive(socket_->native_handle());
  set_nodelay(socket_->native_handle());
}

std::shared_ptr<KernelTcpListener> KernelTcpListener::create(Tcp::acceptor socket, Sharing sharing) {
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<KernelTcpListener>(new KernelTcpListener(std::move(socket), sharing));
}

std::shared_ptr<Tcp::acceptor> KernelTcpListener::socket() const {
  std::lock_guard lock(mutex_);
  return socket_;
}

io::Task<Result<std::pair<io::StreamConnPtr, SocketAddr>>> KernelTcpListener::accept() {
  using Accepted = std::pair<int, Tcp::endpoint>;
  if (close_.is_closed()) co_return base::fail(BaseError::closed());
  // This copy keeps the descriptor open for the whole coroutine, so listen_fd cannot be closed and
  // its number reused while accept4 still needs it.
  std::shared_ptr<Tcp::acceptor> socket = this->socket();
  // close() empties socket_ before it raises the flag, so a call arriving between the two passes
  // the first check and is turned away here.
  if (!socket) co_return base::fail(BaseError::closed());
  const int listen_fd = socket->native_handle();
  auto try_accept = [listen_fd]() -> std::optional<Result<Accepted>> {
    Tcp::endpoint peer;
    socklen_t len = 0;
    std::optional<Result<std::size_t>> fd = syscall_step([&] {
      // accept4 overwrites len with the size of the peer's address, so the full capacity is set
      // again before each call.
      len = static_cast<socklen_t>(peer.capacity());
      return ::accept4(listen_fd, peer.data(), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    });
    // The outer optional is empty when there is no outcome yet and a wait is needed; a real
    // failure travels in the inner Result and ends the accept.
    if (!fd) return std::nullopt;
    if (!*fd) return base::fail(fd->error());
    // Trims the endpoint to what the kernel wrote: an IPv4 peer fills less than the IPv6-sized
    // buffer.
    peer.resize(len);
    return Accepted{static_cast<int>(**fd), peer};
  };
  // An exclusive registration keeps its readiness until an accept would
  // block.
  auto attempt = [this, &try_accept] { return wake_one_ ? wake_one_->step(try_accept) : try_accept(); };
  auto readiness = [this, &acceptor = *socket](asio::cancellation_slot slot) {
    if (wake_one_) return wake_one_->wait(slot);
    return acceptor.async_wait(Tcp::acceptor::wait_read, wait_token(slot));
  };
  Result<Accepted> accepted = co_await guarded_io<Accepted>(&close_, std::nullopt, attempt, readiness);
  if (!accepted) co_return base::fail(accepted.error());
  const auto [fd, peer] = *accepted;
  const SocketAddr peer_addr = from_endpoint(peer);
  // A listener bound to one address accepts on that address only.
  std::optional<SocketAddr> local;
  if (local_ && !local_->ip.is_unspecified()) local = local_;
  // UniqueFd takes ownership of the accepted descriptor here.
  io::StreamConnPtr conn =
      RuntimeTcpConn::create_accepted(socket->get_executor(), UniqueFd(fd),
                                      {.local = local, .remote = peer_addr, .close_on_exec = true, .nodelay = true});
  co_return std::pair{std::move(conn), peer_addr};
}

std::optional<SocketAddr> KernelTcpListener::local_addr() const {
  // The copy keeps the descriptor open during the query even if close() runs meanwhile.
  if (std::shared_ptr<Tcp::acceptor> socket = this->socket()) {
    if (auto now = local_address(socket->native_handle())) return now;
  }
  return local_;
}

Result<> KernelTcpListener::close() {
  std::shared_ptr<Tcp::acceptor> taken;
  {
    std::lock_guard lock(mutex_);
    // Leaves socket_ null, so a repeated close() finds nothing to withdraw or release and still
    // succeeds.
    taken = std::move(socket_);
    if (taken && wake_one_ && !close_.is_closed()) wake_one_->withdraw();
  }
  // The port goes now, not when an accept in progress lets go.
  if (taken && !close_.is_closed()) release_bound_address(taken->native_handle());
  // Comes after socket_ is emptied and the address released, so whoever sees the flag raised finds
  // both done.
  close_.close();
  return {};
}

// Ignores the loops, so callers must expect a vector of one listener however many they pass.
// Ipv6OnlyTcpBinder inherits this.
Result<std::vector<SharedStreamListener>> TcpListenFactory::listen_tcp_shared(
    const SocketAddr& address, const std::vector<asio::any_io_executor>&) const {
  Result<SharedStreamListener> one = listen_tcp(address);
  if (!one) return base::fail(one.error());
  return std::vector<SharedStreamListener>{std::move(*one)};
}

Result<SharedStreamListener> DefaultTcpListenFactory::listen_tcp(const SocketAddr& address) const {
  // SO_REUSEADDR lets a restarted process bind while old connections on the port are still in
  // TIME_WAIT.
  return listen_tcp_with(ex_, address, kDefaultTcpSetup);
}

Result<std::vector<SharedStreamListener>> DefaultTcpListenFactory::listen_tcp_shared(
    const SocketAddr& address, const std::vector<asio::any_io_executor>& loops) const {
  // With no second loop there is nothing to share: the result is the single listener on ex_,
  // without a wake-one registration.
  if (loops.size() < 2) return TcpListenFactory::listen_tcp_shared(address, loops);
  Result<UniqueFd> bound = bind_socket(address, kDefaultTcpSetup);
  if (!bound) return base::fail(bound.error());
  // A descriptor of the same socket for each loop: each one's readiness is
  // registered with its own loop's reactor, and the last one closed lets
  // the port go.
  std::vector<UniqueFd> fds;
  for (std::size_t i = 1; i < loops.size(); ++i) {
    // Close-on-exec belongs to the descriptor and is not inherited by a plain dup, so it is asked
    // for here. Non-blocking mode belongs to the shared open file and carries over.
    UniqueFd copy(::fcntl(bound->get(), F_DUPFD_CLOEXEC, 0));
    if (!copy) return base::fail(last_socket_error());
    fds.push_back(std::move(copy));
  }
  // For three loops the loop above made two copies; with the original put in front, fds[i] pairs
  // with loops[i].
  fds.insert(fds.begin(), std::move(*bound));
  std::vector<SharedStreamListener> out;
  for (std::size_t i = 0; i < loops.size(); ++i) {
    Result<SharedStreamListener> listener = adopt_listener(loops[i], address, std::move(fds[i]));
    if (!listener) {
      // All loops or none: listeners already made are closed before the error goes back, and
      // descriptors not yet adopted close with fds.
      for (auto& l : out) (void)l->close();
      return base::fail(listener.error());
    }
    out.push_back(std::move(*listener));
  }
  return out;
}

Result<SharedNetPacketConn> DefaultUdpListenFactory::listen_udp(const SocketAddr& address) const {
  // SO_REUSEADDR stays off: on Linux, two UDP sockets that both set it may bind the same port.
  return listen_udp_with(ex_, address, {.type = SOCK_DGRAM, .reuse_addr = false, .v6_only = false, .listen = false});
}

Result<SharedStreamListener> Ipv6OnlyTcpBinder::listen_tcp(const SocketAddr& address) const {
  // Checked before any socket exists, so a refused address leaves nothing to undo.
  if (Result<> ok = require_ipv6(address); !ok) return base::fail(ok.error());
  return listen_tcp_with(ex_, address, {.type = SOCK_STREAM, .reuse_addr = false, .v6_only = true, .listen = true});
}

Result<SharedNetPacketConn> Ipv6OnlyUdpBinder::listen_udp(const SocketAddr& address) const {
  if (Result<> ok = require_ipv6(address); !ok) return base::fail(ok.error());
  // No listen step, since datagram sockets have no accept queue.
  return listen_udp_with(ex_, address, {.type = SOCK_DGRAM, .reuse_addr = false, .v6_only = true, .listen = false});
}

}  // namespace vexa::net

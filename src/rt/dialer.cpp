#include "rt/dialer.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/socket_hook.hpp"
#include "io/slots.hpp"
#include "net/edge_reactor.hpp"
#include "net/endpoint.hpp"
#include "net/socket_util.hpp"
#include "net/socket_wait.hpp"
#include "net/tcp_conn.hpp"
#include "rt/dial_plan.hpp"
#include "rt/host_lookup.hpp"
#include "rt/sockopt.hpp"

namespace vexa::rt {
namespace {

namespace asio = boost::asio;
using base::BaseError;
using base::IoError;
using base::SocketAddr;
using Options = RuntimeDialerOptions;

template <class E>
std::unexpected<DialError> dial_error(E error) {
  return std::unexpected<DialError>(std::make_shared<const E>(std::move(error)));
}

std::unexpected<DialError> dialer_message(std::string text) {
  return dial_error(base::TextError("RuntimeDialer" + std::move(text)));
}

// Interface binding, routing mark, then the descriptor gate, whose refusal
// reads as a permission error with the caller's context.
base::Result<> prepare_socket(int fd, const Options& opts, const std::optional<SocketAddr>& destination,
                              std::string_view gate_context) {
  if (auto r = apply_socket_options(fd, opts.interface_name, opts.routing_mark, destination); !r) {
    return base::fail(BaseError::from_io(std::move(r.error())));
  }
  if (base::socket_hook::check_new_socket(fd)) {
    return base::fail(BaseError::from_io(
        IoError::with_message(base::IoErrorKind::PermissionDenied, base::socket_hook::refusal_message(gate_context))));
  }
  return {};
}

// Close-on-exec and non-blocking from the socket() call on: Asio's own
// open() would leave a window without close-on-exec.
base::Result<net::UniqueFd> open_socket(const SocketAddr& family_of, int type, int protocol) {
  net::UniqueFd fd(::socket(family_of.ip.is_v6() ? AF_INET6 : AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol));
  if (!fd) return base::fail(net::last_socket_error());
  return fd;
}

template <class Socket>
base::Result<Socket> adopt(const asio::any_io_executor& ex, const SocketAddr& family_of, net::UniqueFd fd) {
  Socket socket(ex);
  boost::system::error_code ec;
  socket.assign(family_of.ip.is_v6() ? Socket::protocol_type::v6() : Socket::protocol_type::v4(), fd.get(), ec);
  if (ec) return base::fail(net::error_from(ec));
  fd.release();
  return socket;
}

// How far a connect that returned EINPROGRESS has come. To a peer on this
// host (or one close by) the handshake often ends inside the connect call
// itself: a look then spares the dial a wait, which would let every other
// task of the worker run first, and, when the socket is writable with no
// error or hang-up (which a socket still connecting never is), the question
// for the handshake's error as well.
enum class Handshake { Pending, Connected, Ended };

Handshake handshake_state(int fd) {
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, 0) != 1) return Handshake::Pending;
  if ((p.revents & (POLLERR | POLLHUP)) != 0) return Handshake::Ended;
  return (p.revents & POLLOUT) != 0 ? Handshake::Connected : Handshake::Pending;
}

// A connected socket and, when its connect had to be waited for, its
// registration with the loop that waited.
struct ConnectedSocket {
  net::UniqueFd fd;
  net::EdgeRegistration registration;
};

io::Task<base::Result<ConnectedSocket>> connect_one(const Options& opts, const SocketAddr& candidate) {
  auto fd = open_socket(candidate, SOCK_STREAM, IPPROTO_TCP);
  if (!fd) co_return base::fail(fd.error());
  if (auto ok = prepare_socket(fd->get(), opts, candidate, "connect_tcp"); !ok) co_return base::fail(ok.error());
  // connect, wait until writable, read SO_ERROR unless the socket showed no
  // error. Written out rather than Asio's async_connect, which polls the
  // socket once more before reading SO_ERROR.
  ConnectedSocket connected{std::move(*fd), {}};
  const int fd_now = connected.fd.get();
  const auto peer = net::to_tcp(candidate);
  if (::connect(fd_now, peer.data(), static_cast<socklen_t>(peer.size())) != 0) {
    const int connect_error = errno;
    if (connect_error != EINPROGRESS && connect_error != EINTR) {
      co_return base::fail(BaseError::from_errno(connect_error));
    }
    // Registered after the connect has started: the socket then reports
    // nothing until the handshake ends. The registration stays with the
    // connection.
    // Named: co_await temporaries (README).
    const auto ex = co_await asio::this_coro::executor;
    auto registration = net::EdgeReactor::register_with(ex, fd_now);
    if (!registration) co_return base::fail(registration.error());
    connected.registration = std::move(*registration);
    // A readiness is a hint (see EdgeReactor): the handshake is looked at
    // again after each wait, which sleeps again while it is still under way.
    Handshake state = Handshake::Pending;
    for (;;) {
      const std::uint32_t mark = connected.registration.mark(net::Direction::Write);
      state = handshake_state(fd_now);
      if (state != Handshake::Pending) break;
      connected.registration.would_block(net::Direction::Write, mark);
      auto [ec] =
          co_await connected.registration.async_wait(net::Direction::Write, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        co_await io::throw_if_aborted();
        co_return base::fail(net::error_from(ec));
      }
    }
    if (state != Handshake::Connected) {
      int so_error = 0;
      socklen_t len = sizeof so_error;
      if (::getsockopt(fd_now, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
      if (so_error != 0) co_return base::fail(BaseError::from_errno(so_error));
    }
  }
  net::enable_keepalive(fd_now);
  co_return std::move(connected);
}

// The candidates kept for `network` and the preference, or the dial's error
// when none is left.
DialResult<std::vector<SocketAddr>> kept_candidates(std::vector<SocketAddr> found, const Options& opts,
                                                    DialNetwork network, const std::string& network_text,
                                                    const std::string& address) {
  auto list = order_candidates(std::move(found), network, opts.ip_preference);
  if (list.empty()) return dialer_message(".dial_context: " + address + "（" + network_text + "）解析无候选地址");
  return list;
}

io::Task<DialResult<std::vector<SocketAddr>>> dial_candidates(const Options& opts, const HostLookup& lookup,
                                                              DialNetwork network, const std::string& network_text,
                                                              const std::string& address) {
  // A literal is its own one candidate: neither resolver is asked for it,
  // and each road below would only parse it again (most dials name an
  // address their metadata already held).
  if (auto literal = SocketAddr::parse(address)) {
    co_return kept_candidates({*literal}, opts, network, network_text, address);
  }
  if (!opts.system_lookup_only) {
    if (auto hp = injectable_host(address)) {
      // Taken once per dial: a resolver replaced meanwhile serves later dials.
      auto resolver = opts.use_secondary_resolver ? io::secondary_ip_resolver() : io::default_ip_resolver();
      if (resolver) {
        const std::string host(hp->host);
        const auto ip = co_await resolver->lookup_ip(host);
        resolver.reset();
        if (!ip) co_return dialer_message(".dial_context: 注入 resolver 解析 host " + host + " 失败");
        // The resolver already answered for the preference: no filter here.
        co_return std::vector<SocketAddr>{SocketAddr{*ip, hp->port}};
      }
    }
  }
  auto looked = co_await lookup.lookup(address);
  if (!looked) co_return dial_error(std::move(looked.error()));
  co_return kept_candidates(std::move(*looked), opts, network, network_text, address);
}

// The guard's refusal of one address, as the descriptor gate's reads: a
// permission error.
std::optional<BaseError> refused_candidate(const DialAdmission& admission, const SocketAddr& candidate) {
  if (!admission.guard) return std::nullopt;
  auto why = admission.guard->refusal(admission.source, candidate);
  if (!why) return std::nullopt;
  return BaseError::from_io(
      IoError::with_message(base::IoErrorKind::PermissionDenied, "RuntimeDialer.dial_context: " + *why));
}

io::Task<DialResult<io::StreamConnPtr>> dial(HostLookupPtr lookup, std::shared_ptr<const Options> opts,
                                             std::string network_text, std::string address, DialAdmission admission) {
  const auto network = parse_dial_network(network_text);
  if (!network) co_return dialer_message(".dial_context: 仅支持 tcp/tcp4/tcp6，得 " + network_text);
  auto candidates = co_await dial_candidates(*opts, *lookup, *network, network_text, address);
  if (!candidates) co_return std::unexpected(std::move(candidates.error()));
  std::optional<BaseError> last_err;
  for (const SocketAddr& candidate : *candidates) {
    if (auto refused = refused_candidate(admission, candidate)) {
      last_err = std::move(refused);
      continue;
    }
    auto socket = co_await connect_one(*opts, candidate);
    if (!socket) {
      last_err = std::move(socket.error());
      continue;
    }
    const net::TcpSocketFacts facts{
        .local = std::nullopt, .remote = candidate, .close_on_exec = true, .nodelay = false};
    const auto ex = co_await asio::this_coro::executor;
    co_return net::RuntimeTcpConn::create(ex, std::move(socket->fd), std::move(socket->registration),
                                          /*drain_on_drop=*/true, facts);
  }
  co_return dial_error(std::move(*last_err));
}

io::Task<DialResult<net::NetPacketConnPtr>> listen(HostLookupPtr lookup, std::shared_ptr<const Options> opts,
                                                   std::string address, std::optional<SocketAddr> hint) {
  SocketAddr local;
  if (!address.empty()) {
    auto looked = co_await lookup->lookup(address);
    if (!looked) co_return dial_error(std::move(looked.error()));
    if (looked->empty()) co_return dialer_message(".listen_packet: " + address + " 解析无候选本地绑定地址");
    local = looked->front();
  } else {
    local.ip = hint && hint->ip.is_v6() ? base::IpAddr::v6_unspecified() : base::IpAddr::v4_unspecified();
  }
  // An IPv4-mapped hint is an IPv6 address here: it needs an IPv6 socket.
  if (hint && hint->ip.is_v6() != local.ip.is_v6()) {
    co_return dialer_message(".listen_packet: 本地 bind " + local.to_string() + " 与远端 hint " + hint->to_string() +
                             " 地址族不匹配");
  }
  auto fd = open_socket(local, SOCK_DGRAM, IPPROTO_UDP);
  if (!fd) co_return dial_error(std::move(fd.error()));
  const auto ep = net::to_udp(local);
  if (::bind(fd->get(), ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
    co_return dial_error(net::last_socket_error());
  }
  if (auto ok = prepare_socket(fd->get(), *opts, hint, "RuntimeUdpConn"); !ok) co_return dial_error(ok.error());
  const auto ex = co_await asio::this_coro::executor;
  auto socket = adopt<asio::ip::udp::socket>(ex, local, std::move(*fd));
  if (!socket) co_return dial_error(std::move(socket.error()));
  co_return net::RuntimeUdpConn::create(std::move(*socket));
}

}  // namespace

RuntimeDialer::RuntimeDialer(io::RuntimePtr /*runtime*/, RuntimeDialerOptions options, HostLookupPtr lookup)
    : options_(std::make_shared<const RuntimeDialerOptions>(std::move(options))),
      lookup_(lookup ? std::move(lookup) : HostLookup::system()) {}

io::Task<DialResult<io::StreamConnPtr>> RuntimeDialer::dial_context(std::string network, std::string address) {
  return dial(lookup_, options_, std::move(network), std::move(address), DialAdmission{});
}

io::Task<DialResult<io::StreamConnPtr>> RuntimeDialer::dial_admitted(std::string network, std::string address,
                                                                     DialAdmission admission) {
  return dial(lookup_, options_, std::move(network), std::move(address), std::move(admission));
}

io::Task<DialResult<net::NetPacketConnPtr>> RuntimeDialer::listen_packet(std::string network, std::string address,
                                                                         std::optional<base::SocketAddr> hint) {
  return listen(lookup_, options_, std::move(address), hint);
}

}  // namespace vexa::rt

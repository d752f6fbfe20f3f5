/*
 * Wraps a few system calls on socket descriptors: closing, address lookup, options and flags. Both
 * address lookups share one helper and differ only in the call they pass it. The option setters
 * ignore failure, whereas a lookup reports it as an absent value.
 */
#include "net/socket_util.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include "net/endpoint.hpp"

namespace vexa::net {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

template <class Query>
std::optional<base::SocketAddr> query_address(int fd, Query query) {
  // A TCP endpoint is only used as sockaddr storage; UDP addresses fit too.
  asio::ip::tcp::endpoint ep;
  socklen_t len = static_cast<socklen_t>(ep.capacity());
  if (query(fd, ep.data(), &len) != 0) return std::nullopt;
  const int family = ep.data()->sa_family;
  // The kernel reports an address's full length even when it had to cut it short, and resize would
  // throw on a length past the capacity.
  if ((family != AF_INET && family != AF_INET6) || len > ep.capacity()) return std::nullopt;
  ep.resize(len);
  return from_endpoint(ep);
}

void set_int_option(int fd, int level, int name, int value) { ::setsockopt(fd, level, name, &value, sizeof value); }

}  // namespace

std::optional<base::SocketAddr> local_address(int fd) { return query_address(fd, ::getsockname); }
std::optional<base::SocketAddr> remote_address(int fd) { return query_address(fd, ::getpeername); }

void enable_keepalive(int fd) {
  constexpr int kKeepAliveSeconds = 15;
  set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveSeconds);
  set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveSeconds);
}

void set_nodelay(int fd) { set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1); }

void set_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  // F_SETFD replaces the whole flag set, so the old flags go back in; a failed query returns -1
  // and changes nothing.
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

base::BaseError last_socket_error() { return base::BaseError::from_io(base::IoError::last_os_error()); }

}  // namespace vexa::net

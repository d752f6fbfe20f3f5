/*
 * Builds a socket in a fixed order, options, then bind, then listen, and can later put an unbound
 * socket under the same descriptor number to free the address.
 */
#include "net/bound_socket.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>

namespace vexa::net {

namespace {
constexpr int kBacklog = 128;

bool set_flag(int fd, int level, int name) {
  const int one = 1;
  return ::setsockopt(fd, level, name, &one, sizeof one) == 0;
}
}  // namespace

base::Result<UniqueFd> bind_socket(const base::SocketAddr& address, const SocketSetup& setup) {
  const boost::asio::ip::tcp::endpoint ep = to_tcp(address);
  UniqueFd fd(::socket(ep.data()->sa_family, setup.type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::fail(last_socket_error());
  // Options come before bind, which is where address conflicts are checked and the IPv6-only
  // choice becomes fixed.
  if (setup.reuse_addr && !set_flag(fd.get(), SOL_SOCKET, SO_REUSEADDR)) return base::fail(last_socket_error());
  if (setup.reuse_port && !set_flag(fd.get(), SOL_SOCKET, SO_REUSEPORT)) return base::fail(last_socket_error());
  if (setup.v6_only && !set_flag(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY)) return base::fail(last_socket_error());
  if (::bind(fd.get(), ep.data(), static_cast<socklen_t>(ep.size())) != 0) return base::fail(last_socket_error());
  if (setup.listen && ::listen(fd.get(), kBacklog) != 0) return base::fail(last_socket_error());
  return fd;
}

void release_bound_address(int fd) {
  UniqueFd placeholder(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  // dup3 closes what fd referred to and installs the placeholder in one atomic step, so no other
  // thread can be given that number in between. The placeholder's own descriptor closes on return;
  // if none could be made, fd keeps its address.
  if (placeholder) (void)::dup3(placeholder.get(), fd, O_CLOEXEC);
}

base::Result<> require_ipv6(const base::SocketAddr& address) {
  if (address.ip.is_v6()) return {};
  return base::fail(base::BaseError::from_io(
      base::IoError::with_message(base::IoErrorKind::InvalidInput, "IPv6-only binder requires an IPv6 address")));
}

}  // namespace vexa::net

// Binding listening sockets: the one place that creates, configures and
// binds them, and hands the descriptor to an Asio socket of the runtime.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "base/error.hpp"
#include "base/ip.hpp"
#include "net/endpoint.hpp"
#include "net/socket_util.hpp"
#include "net/socket_wait.hpp"

namespace vexa::net {

struct SocketSetup {
  int type;  // SOCK_STREAM or SOCK_DGRAM
  bool reuse_addr = false;
  bool v6_only = false;
  bool listen = false;
  bool reuse_port = false;
};

// A bound (and, for streams, listening) socket, close-on-exec and
// non-blocking from its creation; on any failure the socket is closed and
// the system error returned.
base::Result<UniqueFd> bind_socket(const base::SocketAddr& address, const SocketSetup& setup);

// Hands the descriptor to an Asio socket registered with `ex`; closes it on
// failure.
template <class Socket>
base::Result<Socket> adopt_socket(const boost::asio::any_io_executor& ex, const base::SocketAddr& address,
                                  UniqueFd fd) {
  Socket socket(ex);
  boost::system::error_code ec;
  const auto protocol = address.ip.is_v4() ? Socket::protocol_type::v4() : Socket::protocol_type::v6();
  socket.assign(protocol, fd.get(), ec);
  if (ec) return base::fail(error_from(ec));
  fd.release();
  return socket;
}

// Lets go of the address a socket is bound to at once, while its
// descriptor stays open until its owner closes it: a socket that can
// neither send to an IP address nor receive anything takes the
// descriptor's place. For a close on one thread while a reader parked on
// another (a busy worker, the closing one itself) still holds the value:
// the port must be free for a restart now, and a step racing the close
// then fails instead of sending from another port.
void release_bound_address(int fd);

// Fails with InvalidInput unless `address` is IPv6 (the IPv6-only binders).
base::Result<> require_ipv6(const base::SocketAddr& address);

}  // namespace vexa::net

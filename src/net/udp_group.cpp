#include "net/udp_group.hpp"

#include <linux/filter.h>
#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>
#include <iterator>

#include "net/bound_socket.hpp"

namespace vexa::net {

namespace {

using Udp = asio::ip::udp;

// Hands each datagram to one of the group's first `count` sockets, picked
// at random: an even share for each loop whatever the clients' ports.
bool steer_within(int fd, std::size_t count) {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_RANDOM)),
      BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, static_cast<std::uint32_t>(count)),
      BPF_STMT(BPF_RET | BPF_A, 0),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) == 0;
}

// `count` sockets sharing `address` (a concrete port), steered; none when
// the kernel refuses any part of it.
std::vector<UniqueFd> bind_group(const SocketAddr& address, std::size_t count, bool v6_only) {
  std::vector<UniqueFd> fds;
  const SocketSetup setup{.type = SOCK_DGRAM, .v6_only = v6_only, .reuse_port = true};
  for (std::size_t i = 0; i < count; ++i) {
    Result<UniqueFd> fd = bind_socket(address, setup);
    if (!fd) return {};
    fds.push_back(std::move(*fd));
  }
  if (!steer_within(fds.front().get(), count)) return {};
  return fds;
}

Result<PlacedPacketConn> place(const asio::any_io_executor& ex, const SocketAddr& address, UniqueFd fd) {
  Result<Udp::socket> socket = adopt_socket<Udp::socket>(ex, address, std::move(fd));
  if (!socket) return base::fail(socket.error());
  return PlacedPacketConn{RuntimeUdpConn::create(std::move(*socket)), ex};
}

}  // namespace

ReusePortUdpBinder::ReusePortUdpBinder(std::vector<asio::any_io_executor> loops, bool v6_only)
    : loops_(std::move(loops)), v6_only_(v6_only) {}

Result<std::vector<PlacedPacketConn>> ReusePortUdpBinder::listen_udp_group(const SocketAddr& address) const {
  if (loops_.empty()) {
    return base::fail(base::BaseError::from_io(
        base::IoError::with_message(base::IoErrorKind::InvalidInput, "UDP group binder has no event loop")));
  }
  if (v6_only_) {
    if (Result<> ok = require_ipv6(address); !ok) return base::fail(ok.error());
  }
  const SocketSetup plain{.type = SOCK_DGRAM, .v6_only = v6_only_};
  // A plain bind first: it fails wherever the port is taken, a group of
  // SO_REUSEPORT sockets of this user included.
  Result<UniqueFd> probe = bind_socket(address, plain);
  if (!probe) return base::fail(probe.error());
  std::vector<UniqueFd> fds;
  SocketAddr bound = address;
  if (loops_.size() > 1) {
    if (auto local = local_address(probe->get())) bound = *local;
    *probe = UniqueFd();
    fds = bind_group(bound, loops_.size(), v6_only_);
    if (fds.empty()) {
      probe = bind_socket(bound, plain);
      if (!probe) return base::fail(probe.error());
    }
  }
  if (fds.empty()) fds.push_back(std::move(*probe));
  std::vector<PlacedPacketConn> out;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    Result<PlacedPacketConn> placed = place(loops_[i], bound, std::move(fds[i]));
    if (!placed) return base::fail(placed.error());
    out.push_back(std::move(*placed));
  }
  return out;
}

}  // namespace vexa::net

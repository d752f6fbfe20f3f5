// One UDP port served by every event loop of the process: a socket for each
// loop, all bound to the same address with SO_REUSEPORT, so that each loop
// reads and answers its own share of the datagrams without waking the
// others.
//
// SO_REUSEPORT lets any later socket of the same user join the port. Two
// things keep such a stray socket (a second daemon started on the same
// configuration, say) from taking a share:
//   - the port is first bound without SO_REUSEPORT, so a port some other
//     socket holds is refused exactly as a plain bind would refuse it;
//   - a steering program on the group hands each datagram to one of the
//     group's first sockets, which are ours; a socket that joins later is
//     never picked.
// A process of the same user can still replace the program; it could as
// well trace this one, so no more is attempted. Where the kernel refuses
// SO_REUSEPORT or the program, the port gets one plain socket.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <vector>

#include "net/udp_conn.hpp"

namespace vexa::net {

struct PlacedPacketConn {
  SharedNetPacketConn conn;
  // The loop the socket is registered with: its reader runs there.
  asio::any_io_executor executor;
};

class UdpGroupListenFactory {
 public:
  virtual ~UdpGroupListenFactory() = default;
  // At least one socket bound to `address`; every datagram to it reaches one
  // of them.
  virtual Result<std::vector<PlacedPacketConn>> listen_udp_group(const SocketAddr& address) const = 0;
};

class ReusePortUdpBinder final : public UdpGroupListenFactory {
 public:
  // One socket per loop (at least one loop); `v6_only`: IPV6_V6ONLY
  // sockets, for an IPv6 companion beside an IPv4 socket on the same port.
  ReusePortUdpBinder(std::vector<asio::any_io_executor> loops, bool v6_only);
  Result<std::vector<PlacedPacketConn>> listen_udp_group(const SocketAddr& address) const override;

 private:
  std::vector<asio::any_io_executor> loops_;
  bool v6_only_;
};

}  // namespace vexa::net

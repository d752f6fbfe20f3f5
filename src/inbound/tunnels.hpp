// `tunnels` forwards: a local TCP listener or UDP socket whose every
// connection or datagram goes to one fixed target through the tunnel,
// optionally forced through a named proxy. An apply keeps the forwards it
// still lists, closes the others and creates the new ones.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/tunnel_entry.hpp"
#include "inbound/inbound.hpp"
#include "net/udp_conn.hpp"

namespace vexa::inbound {

struct TunnelKey {
  std::string network;  // "tcp" or "udp"
  std::string address;
  std::string target;
  std::string proxy;
  // "address/target/proxy"
  std::string text() const { return address + "/" + target + "/" + proxy; }
  friend auto operator<=>(const TunnelKey&, const TunnelKey&) = default;
};

// The datagram side of one forward: replies go back to the sender as they
// are.
io::Task<> tunnel_udp_forward(base::Bytes target, net::SharedNetPacketConn socket, ModifierList modifiers,
                              std::shared_ptr<tunnel::TunnelHandler> tunnel);

// Failures are logged as "tunnel {}/{}/{} create err: {}" and skipped.
void patch_tunnels(const std::vector<config::TunnelEntry>& entries, std::shared_ptr<tunnel::TunnelHandler> tunnel,
                   const ListenDeps& deps);

struct BoundTunnel {
  std::string label;  // "tcp/{key}" or "udp/{key}"
  base::SocketAddr addr;
};
// TCP forwards first, then UDP.
std::vector<BoundTunnel> bound_tunnels();
void close_all_tunnels();

}  // namespace vexa::inbound

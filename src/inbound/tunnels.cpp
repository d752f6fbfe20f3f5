/*
 * Keeps one process-wide table of running forwards in step with the configured list. An apply
 * closes what is no longer listed, then binds what is new, and each forward holds its socket
 * together with the task serving it. Accepted connections reach the tunnel through a detached
 * task, datagrams straight from the receive loop. Patching, listing and closing all take the
 * table's mutex, so none of them sees a half-done apply.
 */
#include "inbound/tunnels.hpp"

#include <map>
#include <mutex>
#include <set>

#include "inbound/socks_udp.hpp"
#include "log/log.hpp"
#include "net/accept_loop.hpp"
#include "proto/socks5.hpp"
#include "tunnel/udp_packet.hpp"

namespace vexa::inbound {

namespace {

class ForwardPacket final : public UdpInboundPacket {
 public:
  using UdpInboundPacket::UdpInboundPacket;
  // The reply as it is, whoever sent it.
  base::Result<> write_back(base::ConstByteSpan reply, const base::SocketAddr&) override { return send(reply); }
};

// Once created, a forward has either listener or socket set, never both; which one it is tells TCP
// from UDP.
struct Forward {
  io::TaskHandle task;
  net::SharedStreamListener listener;  // TCP
  net::SharedNetPacketConn socket;     // UDP
  std::shared_ptr<const void> listed;  // TCP: the entry in the own-listener list
  void close() {
    listed.reset();
    task.abort();
    if (listener) (void)listener->close();
    if (socket) (void)socket->close();
  }
  // Without a listener the socket is used unchecked, so this is for forwards that create() has
  // filled in.
  std::optional<base::SocketAddr> local_addr() const {
    return listener ? listener->local_addr() : socket->local_addr();
  }
};

struct Forwards {
  std::mutex mutex;
  std::map<TunnelKey, Forward> running;
};

Forwards& forwards() {
  static Forwards f;
  return f;
}

// Hands an accepted connection to the tunnel from a worker the runtime
// picks: the tunnel serves it on the worker that hands it over, and called
// from the accept loop that would be the loop's one worker for all of them.
io::Task<> hand_over(std::shared_ptr<tunnel::TunnelHandler> tunnel, io::StreamConnPtr stream, constant::Metadata md) {
  tunnel->handle_tcp(std::move(stream), md);
  co_return;
}

// An empty name gives a null list; otherwise one list is shared by all the traffic of the forward.
ModifierList proxy_modifiers(const std::string& proxy) {
  if (proxy.empty()) return nullptr;
  return std::make_shared<const std::vector<MetadataModifier>>(
      std::vector<MetadataModifier>{{MetadataModifier::Field::SpecialProxy, proxy}});
}

// Both addresses are parsed before anything is bound, so a malformed entry fails without having
// opened a socket.
Result<Forward> create(const TunnelKey& key, const std::shared_ptr<tunnel::TunnelHandler>& tunnel,
                       const ListenDeps& deps) {
  const auto addr = base::SocketAddr::parse(key.address);
  if (!addr)
    return base::fail(
        base::BaseError::message("invalid tunnel listen address " + key.address + ": invalid socket address syntax"));
  const auto target = proto::socks5::parse_addr(key.target);
  if (!target) return base::fail(base::BaseError::message("invalid target address " + key.target));
  const auto modifiers = proxy_modifiers(key.proxy);
  Forward f;
  if (key.network == "udp") {
    auto socket = deps.udp->listen_udp(*addr);
    if (!socket) return base::fail(socket.error());
    f.socket = *socket;
    f.task = deps.runtime->spawn(tunnel_udp_forward(*target, f.socket, modifiers, tunnel));
    return f;
  }
  // Reached for every network value other than "udp", not just for "tcp".
  auto listener = deps.tcp->listen_tcp(*addr);
  if (!listener) return base::fail(listener.error());
  f.listener = *listener;
  // Registers the bound address rather than the configured one, as they differ when port 0 lets
  // the system choose. This comes before the accept loop is spawned.
  if (auto bound = f.listener->local_addr(); bound && deps.own_listeners) f.listed = deps.own_listeners->add({*bound});
  // Captures copies because the handler outlives this call, while key and deps are only references
  // to the caller's objects.
  auto handler =
      std::make_shared<const net::ConnectionHandler>([target = *target, modifiers, tunnel, runtime = deps.runtime](
                                                         io::StreamConnPtr stream, const base::SocketAddr& client) {
        const auto local = stream->local_addr().value_or(base::SocketAddr{});
        auto md = for_inbound(target, client, local, constant::InboundType::Tunnel, modifiers);
        runtime->spawn_detached(hand_over(tunnel, std::move(stream), std::move(md)));
      });
  f.task = deps.runtime->spawn(net::accept_loop(f.listener, std::move(handler), deps.runtime));
  return f;
}

}  // namespace

io::Task<> tunnel_udp_forward(base::Bytes target, net::SharedNetPacketConn socket, ModifierList modifiers,
                              std::shared_ptr<tunnel::TunnelHandler> tunnel) {
  const auto local = socket->local_addr();
  // Capturing by reference works because the parameters live in this coroutine's frame, which
  // stays suspended here while the loop calls the lambda.
  co_await receive_datagrams(socket, [&](base::ConstByteSpan dgram, const base::SocketAddr& client) {
    auto md = for_inbound_packet(target, client, local, constant::InboundType::Tunnel, modifiers);
    // The datagram is copied since its view ends with this call, and the next receive reuses the
    // buffer.
    tunnel->handle_udp(std::make_shared<ForwardPacket>(base::Bytes(dgram.begin(), dgram.end()), client, socket), md);
  });
}

// A forward that is kept goes on with the tunnel handler it was created with; the one passed here
// reaches new forwards only.
void patch_tunnels(const std::vector<config::TunnelEntry>& entries, std::shared_ptr<tunnel::TunnelHandler> tunnel,
                   const ListenDeps& deps) {
  auto& f = forwards();
  std::lock_guard lock(f.mutex);
  // Whole keys are compared, never their joined text: a target or proxy
  // holding a '/' is still the same forward on the next apply.
  std::vector<TunnelKey> wanted;
  // An entry listing both tcp and udp becomes two keys, which are bound, kept and closed
  // independently.
  for (const auto& e : entries)
    for (const auto& network : e.network) wanted.push_back({network, e.address, e.target, e.proxy});
  const std::set<TunnelKey> wanted_set(wanted.begin(), wanted.end());
  for (auto it = f.running.begin(); it != f.running.end();) {
    if (wanted_set.contains(it->first)) {
      ++it;
      continue;
    }
    // Closing comes before any new bind: an entry whose target alone changed has a new key on the
    // same address, which the old forward still occupies.
    it->second.close();
    it = f.running.erase(it);
  }
  std::set<TunnelKey> kept;
  // A snapshot from before the loop below adds to the table, so a key created in this apply does
  // not count as kept.
  for (const auto& [key, forward] : f.running) kept.insert(key);
  // A key listed twice is tried twice: the second bind fails and says so.
  for (const auto& key : wanted) {
    if (kept.contains(key)) continue;
    auto created = create(key, tunnel, deps);
    // A failed key is not stored, so the next apply that lists it tries again.
    if (!created) {
      log::emit_log(log::LogLevel::Error, "tunnel " + key.text() + " create err: " + created.error().message());
      continue;
    }
    f.running.emplace(key, std::move(*created));
  }
}

std::vector<BoundTunnel> bound_tunnels() {
  auto& f = forwards();
  std::lock_guard lock(f.mutex);
  std::vector<BoundTunnel> out;
  // Sorts with the same test as create(): whatever is not "udp" is listed as tcp. A forward whose
  // address cannot be read is left out.
  for (const char* network : {"tcp", "udp"})
    for (const auto& [key, forward] : f.running)
      if ((key.network == "udp") == (std::string_view(network) == "udp"))
        if (auto a = forward.local_addr()) out.push_back({std::string(network) + "/" + key.text(), *a});
  return out;
}

void close_all_tunnels() {
  auto& f = forwards();
  std::lock_guard lock(f.mutex);
  // Forward has no destructor that calls close(), so clearing the table alone would skip these
  // steps.
  for (auto& [key, forward] : f.running) forward.close();
  f.running.clear();
}

}  // namespace vexa::inbound

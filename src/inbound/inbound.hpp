// A configured HTTP, SOCKS or mixed listener: `listen` binds every address
// of its list (TCP, plus UDP for SOCKS when `udp` is on) and starts the
// kind's server on each, all or none; `close` stops all of it. Connections
// already handed to their own tasks run on.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "access/access.hpp"
#include "inbound/http_forward.hpp"
#include "inbound/listener_common.hpp"
#include "inbound/metadata_build.hpp"
#include "io/runtime.hpp"
#include "net/listener.hpp"
#include "rt/dial_guard.hpp"
#include "tls/stream/server_accept.hpp"
#include "stream/websocket/upgrader.hpp"
#include "tunnel/engine.hpp"

namespace vexa::mux::singmux {
class SingMuxServerFactory;
}
namespace vexa::mux::muxcool {
class MuxCoolServerFactory;
}

namespace vexa::inbound {

enum class ServerKind : std::uint8_t { Http, Socks, Mixed };

struct ServerConfig {
  std::string name;
  ServerKind kind = ServerKind::Mixed;
  std::vector<base::SocketAddr> addresses;
  // Absent: the process-wide table; empty: no authentication.
  std::optional<std::vector<access::AuthUser>> users;
  bool udp = true;
  std::string rule;
  std::string proxy;
};

// What every listener binds and spawns with.
struct ListenDeps {
  std::shared_ptr<const net::TcpListenFactory> tcp;
  std::shared_ptr<const net::UdpListenFactory> udp;
  io::RuntimePtr runtime;
  std::shared_ptr<HttpForwarder> forwarder;  // optional
  // The deadline of the handshake and of each HTTP head and buffered body.
  io::Duration handshake_timeout = kHandshakeTimeout;
  // Shared by every listener of the process; none bounds nothing.
  std::shared_ptr<rt::ByteBudget> head_bytes;
  // Where bound addresses are listed for the direct dials to refuse
  // (optional).
  std::shared_ptr<rt::OwnListeners> own_listeners = {};
  // Builds the TLS server side of the inbounds that terminate TLS, over the
  // default crypto provider (optional).
  std::shared_ptr<const tls::stream::ServerTlsFactory> server_tls = {};
  // The servers of the multiplexed sessions that arrive as proxied streams
  // to their marker destinations (optional: without one, such a stream is
  // closed).
  std::shared_ptr<const mux::singmux::SingMuxServerFactory> singmux = {};
  std::shared_ptr<const mux::muxcool::MuxCoolServerFactory> muxcool = {};
  // Builds the WebSocket upgrader of a listener with a `ws-path`.
  std::shared_ptr<const stream::websocket::ServerWsUpgraderFactory> ws_upgraders =
      std::make_shared<const stream::websocket::ServerWsUpgraderFactory>();
};

class ServerInbound {
 public:
  ServerInbound(ServerConfig config, ListenDeps deps) : config_(std::move(config)), deps_(std::move(deps)) {}
  ~ServerInbound();
  ServerInbound(const ServerInbound&) = delete;
  ServerInbound& operator=(const ServerInbound&) = delete;

  const std::string& name() const { return config_.name; }
  const ServerConfig& config() const { return config_; }
  Result<> listen(std::shared_ptr<tunnel::TunnelHandler> tunnel);
  void close();
  // Waits (blocking, up to `limit`) until the tasks stopped by close() have
  // unwound: only then are their sockets released and their ports free to
  // bind again. False when some task is still running.
  bool wait_closed(std::chrono::milliseconds limit) const;
  // The local addresses of the bound TCP listeners.
  std::vector<base::SocketAddr> addresses() const;

 private:
  // One bound address: a listener (and its accept loop) for each event
  // loop, all over the one socket; the first one tells the address.
  struct Bound {
    std::vector<io::TaskHandle> tasks;
    std::vector<net::SharedStreamListener> listeners;
  };
  struct BoundUdp {
    io::TaskHandle task;
    net::SharedNetPacketConn socket;
  };
  struct BoundPair {
    std::vector<net::SharedStreamListener> listeners;
    net::SharedNetPacketConn udp;  // null when the listener serves no UDP
  };
  // The TCP listeners on `addr` and, `with_udp`, a UDP socket on the same port.
  Result<BoundPair> bind_pair(const base::SocketAddr& addr, const std::vector<boost::asio::any_io_executor>& loops,
                              bool with_udp) const;
  static void stop(std::vector<Bound>& bound, std::vector<BoundUdp>& udp);
  // stop(), then a wait until the stopped tasks have let their sockets go.
  static void roll_back(std::vector<Bound>& bound, std::vector<BoundUdp>& udp);

  ServerConfig config_;
  ListenDeps deps_;
  mutable std::mutex mutex_;
  std::vector<Bound> bound_;
  std::vector<BoundUdp> udp_;
  std::vector<io::TaskHandle> closed_;
  std::shared_ptr<const void> listed_;  // the entry in deps_.own_listeners
};

}  // namespace vexa::inbound

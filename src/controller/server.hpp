// The controller's HTTP/1.1 server on the `external-controller` address:
// one accept task, one task per connection (keep-alive, upgrades handed to
// the route that asked for them), and the process-wide running slot.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/ip.hpp"
#include "controller/cors.hpp"
#include "controller/request_reader.hpp"
#include "controller/route_context.hpp"
#include "controller/router.hpp"
#include "io/conn.hpp"
#include "rt/runtime_services.hpp"

namespace vexa::controller {

// A request head (and body) must arrive within this long of the previous
// answer or of the accept; over HTTP/2, each stream's request within this
// long of its first frame.
inline constexpr std::chrono::seconds kHeadReadLimit{30};
// What a request in progress gets to finish once the controller stops.
inline constexpr std::chrono::seconds kStopGrace{1};

struct ControllerSettings {
  std::string listen;  // "host:port"; empty: no controller
  std::string secret;  // empty: no credential check
  CorsSettings cors;
};

// Stops a running controller first, then binds and serves. Failures are
// logged ("External controller listen error: ...") and leave no
// controller; the process runs on. The routes read `context`.
io::Task<> start_controller(ControllerSettings settings, RouteContextPtr context);

// Closes the listener, cuts the connections that streams took over and
// idle keep-alive connections, and gives requests in progress up to
// kStopGrace before closing them too. Nothing when none runs.
io::Task<> stop_controller();

// The bound address of the running controller.
std::optional<base::SocketAddr> controller_address();

// Serves one accepted connection with the router until it closes. Exposed
// for tests that drive a router over their own sockets (and may shorten
// the time a request gets to arrive).
class ServerState;
std::shared_ptr<ServerState> make_server_state(std::shared_ptr<const Router> router, io::RuntimePtr runtime,
                                               io::Duration request_limit = kHeadReadLimit);
io::Task<> serve_connection(io::StreamConnPtr conn, std::shared_ptr<ServerState> state);

// A literal "ip:port" as its address; a "name:port" as the empty list (to
// be resolved); refused without a port or without a host (":9090"), so the
// controller never binds the wildcard by accident.
base::Result<std::vector<base::SocketAddr>> check_listen_address(const std::string& listen);

}  // namespace vexa::controller

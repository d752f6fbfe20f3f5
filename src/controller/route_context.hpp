// What the controller's routes work with, handed to every route family
// when the route table is built: the runtime, and the parts other areas
// may fill in (the persistence of group selections, the geodata update
// run, the DNS readiness, the fake-IP flush, the listeners' ports). A part
// left empty is answered as the program does without it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "controller/router.hpp"
#include "rt/runtime_services.hpp"

namespace vexa::controller {

// Records (group, member) after a selection changed; "" for no fixed choice.
using SelectionRecorder = std::function<void(std::string_view group, std::string_view member)>;

// Whether the DNS server listens on IPv4 and on IPv6 (health route).
struct DnsReadiness {
  bool ipv4_ready = false;
  bool ipv6_ready = false;
};

struct RouteContext {
  explicit RouteContext(rt::RuntimeServices services) : services(std::move(services)) {}

  rt::RuntimeServices services;
  // Empty: selections are not recorded.
  SelectionRecorder selection_recorder;
  // POST /configs/geo. Empty: the route runs the process's geodata updater.
  Handler geo_update;
  // Empty: the readiness of the running DNS server's listeners.
  std::function<DnsReadiness()> dns_readiness_source;
  // POST /cache/fakeip/flush: the error texts joined by line feeds, or none.
  // Empty: flushes the published fake-IP pools.
  std::function<std::optional<std::string>()> fake_ip_flusher;
  // GET /configs: the port the listener of that name is bound on, 0 when
  // none runs. Empty: the program runs no listener.
  std::function<std::uint16_t(std::string_view name)> listener_port_source;

  void record_selection(std::string_view group, std::string_view member) const;
  DnsReadiness dns_readiness() const;
  std::optional<std::string> flush_fake_ip() const;
  std::uint16_t listener_port(std::string_view name) const;
};

using RouteContextPtr = std::shared_ptr<const RouteContext>;

// A route whose handler also takes the context; the handler keeps its own
// reference to it for as long as a request runs.
template <class F>
Handler with_context(RouteContextPtr context, F handle) {
  return [context = std::move(context), handle](const Request& req, const Params& params) {
    return handle(context, req, params);
  };
}

}  // namespace vexa::controller

// The listeners of the running process: built from `listeners:` and the
// legacy port keys on every apply and reconciled with the running ones, so
// that an unchanged listener keeps its sockets and its connections.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/node.hpp"
#include "inbound/inbound.hpp"
#include "inbound/listener_config.hpp"

namespace vexa::inbound {

// In list order; the first refused entry fails the whole build with
// "listener {i}: {message}" or "listener {name} is the duplicate name".
std::expected<std::vector<ListenerConfig>, std::string> build_listener_configs(std::span<const config::Node> entries);

// DEFAULT-HTTP, DEFAULT-SOCKS, DEFAULT-MIXED for the non-zero keys; bad
// values and entries that do not build are logged and skipped.
std::vector<ListenerConfig> legacy_port_listeners(std::int64_t port, std::int64_t socks_port, std::int64_t mixed_port,
                                                  bool allow_lan, const std::string& bind_address);

// Adds the legacy listeners whose name no configured entry takes (a taken
// name is logged and the legacy listener dropped).
void add_legacy_listeners(std::vector<ListenerConfig>& set, std::vector<ListenerConfig> legacy);

// Keeps every running listener whose configuration is the same, closes the
// changed and removed ones, starts the new ones. A listener that fails to
// bind is logged ("listener {} listen err: {}") and skipped.
void start_listeners(std::vector<ListenerConfig> set, std::shared_ptr<tunnel::TunnelHandler> tunnel,
                     const ListenDeps& deps);

struct BoundListener {
  std::string name;
  std::vector<base::SocketAddr> addrs;
};
std::vector<BoundListener> bound_listeners();
// The port of the named listener's first address; 0 when no listener of
// that name runs.
std::uint16_t bound_port(std::string_view name);

// Closes and forgets every listener (shutdown).
void close_all_listeners();

}  // namespace vexa::inbound

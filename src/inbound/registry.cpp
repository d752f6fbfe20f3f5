/*
 * Reconciles the wanted listeners with the running ones, matching them by name.
 * build_listener_configs and legacy_port_listeners yield parsed configurations,
 * add_legacy_listeners merges the second list into the first, and start_listeners takes a finished
 * set and changes what runs. The running set lives in one process-wide Registry behind a mutex,
 * held for the whole of start_listeners, the queries and the shutdown. That mutex is not
 * recursive, so code called under it must not call back into these functions.
 */
#include "inbound/registry.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "log/log.hpp"

namespace vexa::inbound {

using log::LogLevel;

namespace {

// How long an apply waits for a replaced listener to let go of its port.
constexpr std::chrono::milliseconds kRebindWait{1000};

// The configuration an inbound was started with stays beside it, so that the next apply can
// compare the new one against it.
struct Running {
  ListenerConfig config;
  std::unique_ptr<ServerInbound> inbound;
};

struct Registry {
  std::mutex mutex;
  std::map<std::string, Running> listeners;
};

Registry& registry() {
  static Registry r;
  return r;
}

ServerConfig server_config(const ListenerConfig& c, std::vector<base::SocketAddr> addrs) {
  ServerConfig s;
  s.name = c.name;
  s.kind = c.kind;
  s.addresses = std::move(addrs);
  s.users = c.users;
  s.udp = c.udp;
  s.rule = c.rule;
  s.proxy = c.proxy;
  return s;
}

// An error at either step is handed back, and a half-started inbound is destroyed with its
// unique_ptr.
Result<std::unique_ptr<ServerInbound>> listen(const ListenerConfig& c, std::shared_ptr<tunnel::TunnelHandler> tunnel,
                                              const ListenDeps& deps) {
  auto addrs = socket_addresses(c);
  if (!addrs) return base::fail(addrs.error());
  auto inbound = std::make_unique<ServerInbound>(server_config(c, std::move(*addrs)), deps);
  if (auto r = inbound->listen(std::move(tunnel)); !r) return base::fail(r.error());
  return inbound;
}

}  // namespace

std::expected<std::vector<ListenerConfig>, std::string> build_listener_configs(std::span<const config::Node> entries) {
  std::vector<ListenerConfig> out;
  std::set<std::string> names;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto c = parse_listener(entries[i]);
    if (!c) return std::unexpected("listener " + std::to_string(i) + ": " + c.error());
    // Names must be unique because the registry is keyed by them; the check reads c->name before
    // the move below empties it.
    if (!names.insert(c->name).second) return std::unexpected("listener " + c->name + " is the duplicate name");
    out.push_back(std::move(*c));
  }
  return out;
}

std::vector<ListenerConfig> legacy_port_listeners(std::int64_t port, std::int64_t socks_port, std::int64_t mixed_port,
                                                  bool allow_lan, const std::string& bind_address) {
  std::string listen = "127.0.0.1";
  if (allow_lan) listen = bind_address == "*" ? "0.0.0.0" : bind_address == "localhost" ? "127.0.0.1" : bind_address;
  const std::tuple<const char*, const char*, std::int64_t> rows[] = {
      {"http", "DEFAULT-HTTP", port}, {"socks", "DEFAULT-SOCKS", socks_port}, {"mixed", "DEFAULT-MIXED", mixed_port}};
  std::vector<ListenerConfig> out;
  for (const auto& [kind, name, value] : rows) {
    if (value == 0) continue;
    const std::string key = std::string(kind) + "-port";
    if (value < 0 || value > 65535) {
      log::emit_log(LogLevel::Error, "legacy top-level `" + key + "` " + std::to_string(value) +
                                         " is outside 1-65535; listener skipped ([L-IIIG-LEGACY-PORTS])");
      continue;
    }
    using config::Node;
    // The key is rewritten as a `listeners:` entry so that parse_listener applies the same checks
    // to both; a mixed_port of 7890 gives type mixed, name DEFAULT-MIXED, port 7890.
    const Node entry = Node::mapping({{Node::string("type"), Node::string(kind)},
                                      {Node::string("name"), Node::string(name)},
                                      {Node::string("listen"), Node::string(listen)},
                                      {Node::string("port"), Node::integer(value)}});
    auto c = parse_listener(entry);
    if (!c) {
      log::emit_log(LogLevel::Error, "legacy top-level `" + key + "` " + std::to_string(value) +
                                         " inbound synthesis err: " + c.error() + " (skipped; [L-IIIG-LEGACY-PORTS])");
      continue;
    }
    out.push_back(std::move(*c));
  }
  return out;
}

void add_legacy_listeners(std::vector<ListenerConfig>& set, std::vector<ListenerConfig> legacy) {
  for (auto& l : legacy) {
    // The search covers the growing set, so a legacy name is also checked against legacy listeners
    // added before it.
    const bool taken = std::any_of(set.begin(), set.end(), [&](const ListenerConfig& c) { return c.name == l.name; });
    if (taken) {
      log::emit_log(LogLevel::Warning, "legacy top-level port listener " + l.name +
                                           " collides with a `listeners:` entry name; legacy listener skipped "
                                           "([L-IIIG-LEGACY-PORTS])");
      continue;
    }
    set.push_back(std::move(l));
  }
}

// With A, B and C running and a set of A unchanged, B changed and D new: A is left alone, B and C
// are closed, then B and D are started.
void start_listeners(std::vector<ListenerConfig> set, std::shared_ptr<tunnel::TunnelHandler> tunnel,
                     const ListenDeps& deps) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  std::set<std::string> names;
  std::vector<ListenerConfig> to_start;
  std::vector<std::unique_ptr<ServerInbound>> removed;
  std::vector<const ServerInbound*> closed;
  for (auto& c : set) {
    names.insert(c.name);
    auto running = reg.listeners.find(c.name);
    if (running != reg.listeners.end()) {
      if (running->second.config.same_as(c)) continue;
      running->second.inbound->close();
      // The raw pointer stays valid: the old inbound remains in the map until insert_or_assign
      // replaces it, after the wait.
      closed.push_back(running->second.inbound.get());
    }
    to_start.push_back(std::move(c));
  }
  for (auto it = reg.listeners.begin(); it != reg.listeners.end();) {
    if (names.contains(it->first)) {
      ++it;
      continue;
    }
    it->second.inbound->close();
    // Ownership moves out before the erase, which would otherwise destroy the inbound that
    // wait_closed still has to use.
    removed.push_back(std::move(it->second.inbound));
    closed.push_back(removed.back().get());
    it = reg.listeners.erase(it);
  }
  // A changed listener often binds the port its old self held: that port is
  // free once the old accept loop and relay have unwound.
  for (const auto* inbound : closed) (void)inbound->wait_closed(kRebindWait);
  for (auto& c : to_start) {
    auto started = listen(c, tunnel, deps);
    if (!started) {
      log::emit_log(LogLevel::Error, "listener " + c.name + " listen err: " + started.error().message());
      continue;
    }
    // Copied first, since c is moved into the Running of the same call that needs the key.
    std::string name = c.name;
    reg.listeners.insert_or_assign(std::move(name), Running{std::move(c), std::move(*started)});
  }
}

std::vector<BoundListener> bound_listeners() {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  std::vector<BoundListener> out;
  for (const auto& [name, running] : reg.listeners) out.push_back({name, running.inbound->addresses()});
  return out;
}

std::uint16_t bound_port(std::string_view name) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  const auto it = reg.listeners.find(std::string(name));
  if (it == reg.listeners.end()) return 0;
  const auto addrs = it->second.inbound->addresses();
  // An inbound without addresses also gives 0, as front() on an empty list would be undefined.
  return addrs.empty() ? 0 : addrs.front().port;
}

void close_all_listeners() {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  for (auto& [name, running] : reg.listeners) running.inbound->close();
  reg.listeners.clear();
}

}  // namespace vexa::inbound

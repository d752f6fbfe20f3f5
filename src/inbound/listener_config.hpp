// One `listeners:` entry (or a legacy port key) read into the description
// of a listener, its JSON view, and the comparison an apply uses to keep a
// running listener.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "config/node.hpp"
#include "access/access.hpp"
#include "inbound/inbound.hpp"

namespace vexa::inbound {

struct ListenerConfig {
  std::string type;  // "socks", "http", "mixed"
  ServerKind kind = ServerKind::Mixed;
  std::string name;
  std::string listen;  // as written
  std::string port;    // as written, numbers as text
  std::string rule;
  std::string proxy;
  bool udp = false;
  // Every listen address, "host:port", in order.
  std::vector<std::string> addresses;
  std::optional<std::vector<access::AuthUser>> users;

  // {"name":..,"listen":..,"port":..,"special_rules":..,"special_proxy":..,"type":..,"udp":..}
  std::string render() const;
  // Same view and same users: a running listener can stay as it is.
  bool same_as(const ListenerConfig& other) const;
  // The address list joined by ",".
  std::string address_text() const;
};

// Option keys match exactly first, then with '_' as '-' and ASCII case
// folded.
const config::Node* lookup_option(const config::Node& map, std::string_view key);
std::expected<std::string, std::string> scalar_string(const config::Node* value);
std::string number_text(const config::Node& number);
std::expected<bool, std::string> option_bool(const config::Node& map, std::string_view key, bool fallback);
std::expected<std::optional<std::vector<access::AuthUser>>, std::string> parse_users(const config::Node& entry);

// The message of a refused entry, without the "listener {i}: " prefix.
std::expected<ListenerConfig, std::string> parse_listener(const config::Node& entry);

// The listen addresses as socket addresses; a text that is none (a zone
// index among them) gives "invalid listen address {}: invalid socket
// address syntax".
Result<std::vector<base::SocketAddr>> socket_addresses(const ListenerConfig& config);

}  // namespace vexa::inbound

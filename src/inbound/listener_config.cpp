/*
 * Turns one listener entry of the configuration into a ListenerConfig, or into the text of the
 * first error found. parse_listener drives the work: it finds options through lookup_option, turns
 * scalars into text, expands the ports into one address string each, and refuses types and TLS
 * options that are not served. The result renders to JSON text, which same_as uses together with
 * the users to compare two configurations. socket_addresses turns the address strings into values
 * that can be bound.
 */
#include "inbound/listener_config.hpp"

#include "base/float_text.hpp"
#include "constant/int_ranges.hpp"
#include "proto/socks5.hpp"

namespace vexa::inbound {

using config::Node;

namespace {

// Folds a key for comparison: `Private_Key` becomes `private-key`. Only ASCII letters change case,
// whatever the locale.
std::string loose_key(std::string_view key) {
  std::string out(key);
  for (auto& c : out) {
    if (c == '_') c = '-';
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Appends `s` as a quoted JSON string. The loop variable is unsigned so that bytes from 0x80 up,
// such as those of UTF-8 text, do not compare below 0x20 and are copied unchanged.
void json_string(std::string& out, std::string_view s) {
  out += '"';
  for (const unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          static constexpr char hex[] = "0123456789abcdef";
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::optional<ServerKind> server_kind(std::string_view type) {
  if (type == "socks") return ServerKind::Socks;
  if (type == "http") return ServerKind::Http;
  if (type == "mixed") return ServerKind::Mixed;
  return std::nullopt;
}

// Wider than server_kind: a type listed here but not there, such as `trojan`, passes this check
// and is refused later with a different message.
bool known_type(std::string_view type) {
  for (auto t : {"socks", "http", "mixed", "shadowsocks", "trojan", "vless", "vmess", "tuic", "hysteria2"})
    if (type == t) return true;
  return false;
}

std::expected<std::string, std::string> listen_ip(const std::string& listen) {
  const std::string text = listen.empty() ? "0.0.0.0" : listen;
  const auto refuse = [&] { return std::unexpected("ParseAddr(\"" + listen + "\"): unable to parse IP"); };
  const auto pct = text.find('%');
  if (pct == std::string::npos) {
    auto ip = base::IpAddr::parse(text);
    if (!ip) return refuse();
    return ip->to_string();
  }
  const auto zone = std::string_view(text).substr(pct + 1);
  auto ip = base::IpAddr::parse_v6(std::string_view(text).substr(0, pct));
  if (zone.empty() || !ip) return refuse();
  return ip->to_string() + "%" + std::string(zone);
}

}  // namespace

// An exact key wins over a loosely matching one; among loose matches the first entry is taken. The
// result points into `map` and is valid no longer than the map is.
const Node* lookup_option(const Node& map, std::string_view key) {
  if (const Node* exact = map.find(key)) return exact;
  const std::string want = loose_key(key);
  for (const auto& e : map.entries())
    if (e.key.is_string() && loose_key(e.key.as_string()) == want) return &e.value;
  return nullptr;
}

// Expects a numeric node, since every kind but the two integer ones is read as a float.
std::string number_text(const Node& n) {
  switch (n.kind()) {
    case Node::Kind::UInt: return std::to_string(n.as_uint());
    case Node::Kind::Int: return std::to_string(n.as_int());
    default: {
      // Shortest round-trip digits in exponent form: 1.5E+00, 8.08E+03.
      std::string out = base::shortest_scientific(n.as_float());
      for (auto& c : out)
        if (c == 'e') c = 'E';
      return out;
    }
  }
}

// A missing or null value gives an empty string, not an error. Booleans, lists and maps are
// refused.
std::expected<std::string, std::string> scalar_string(const Node* value) {
  if (!value || value->is_null()) return std::string();
  switch (value->kind()) {
    case Node::Kind::String: return std::string(value->as_string());
    case Node::Kind::Int:
    case Node::Kind::UInt:
    case Node::Kind::Float: return number_text(*value);
    default: return std::unexpected("expected a string scalar, got " + config::debug_text(*value));
  }
}

// Missing or null gives `fallback`, but an empty string gives false. Strings are matched by exact
// case, so "True" is an error, and floats are refused even when they are 1.0.
std::expected<bool, std::string> option_bool(const Node& map, std::string_view key, bool fallback) {
  const Node* v = lookup_option(map, key);
  if (!v || v->is_null()) return fallback;
  const std::string k(key);
  switch (v->kind()) {
    case Node::Kind::Bool: return v->as_bool();
    case Node::Kind::Int: return v->as_int() != 0;
    case Node::Kind::UInt: return v->as_uint() != 0;
    case Node::Kind::Float: return std::unexpected("`" + k + "` must be a bool, got float " + config::debug_text(*v));
    case Node::Kind::String: {
      const auto& s = v->as_string();
      if (s.empty() || s == "false" || s == "0") return false;
      if (s == "true" || s == "1") return true;
      return std::unexpected("`" + k + "` must be a bool, got string " + base::debug_quote(s));
    }
    default: return std::unexpected("`" + k + "` must be a bool, got " + config::debug_text(*v));
  }
}

// Keeps two cases apart: missing or null `users` gives an empty optional, which selects the
// process-wide table, while an empty list gives an optional holding no users, which turns
// authentication off.
std::expected<std::optional<std::vector<access::AuthUser>>, std::string> parse_users(const Node& entry) {
  const Node* users = lookup_option(entry, "users");
  if (!users || users->is_null()) return std::optional<std::vector<access::AuthUser>>{};
  if (!users->is_seq()) return std::unexpected("inbound `users` must be a list of {username, password}");
  std::vector<access::AuthUser> out;
  for (const auto& item : users->items()) {
    if (!item.is_map()) return std::unexpected("inbound `users` entry must be a mapping {username, password}");
    auto user = scalar_string(lookup_option(item, "username"));
    if (!user) return std::unexpected(user.error());
    auto pass = scalar_string(lookup_option(item, "password"));
    if (!pass) return std::unexpected(pass.error());
    out.push_back({std::move(*user), std::move(*pass)});
  }
  return std::optional{std::move(out)};
}

std::expected<ListenerConfig, std::string> parse_listener(const Node& entry) {
  // Matched by its exact spelling, unlike the other options, which go through lookup_option.
  const Node* type = entry.find("type");
  if (!type) return std::unexpected("inbound listener missing `type` field");
  if (!type->is_string()) return std::unexpected("inbound `type` must be a string, got " + config::debug_text(*type));
  const std::string type_text(type->as_string());
  if (!known_type(type_text))
    return std::unexpected("unsupported inbound type: " + type_text +
                           " ([L-IIIG-INBOUND-TYPE-DEFERRED]; only "
                           "socks/http/mixed/shadowsocks/trojan/vless/vmess/tuic/hysteria2 wired)");
  ListenerConfig c;
  c.type = type_text;
  // `texts` and `keys` run in parallel, and index 2 must stay `port`, which has its own error
  // message. Dereferencing `v` there is valid because scalar_string does not fail on a null
  // pointer.
  std::string* texts[] = {&c.name, &c.listen, &c.port, &c.rule, &c.proxy};
  const char* keys[] = {"name", "listen", "port", "rule", "proxy"};
  for (std::size_t i = 0; i < 5; ++i) {
    const Node* v = lookup_option(entry, keys[i]);
    auto text = scalar_string(v);
    if (!text) {
      if (i == 2) return std::unexpected("port must be an int or string, got " + config::debug_text(*v));
      return std::unexpected(text.error());
    }
    *texts[i] = std::move(*text);
  }
  auto ip = listen_ip(c.listen);
  if (!ip) return std::unexpected(ip.error());
  auto ranges = constant::IntRanges<std::uint16_t>::parse(c.port);
  if (!ranges) return std::unexpected(ranges.error());
  // IPv6 needs brackets to keep its colons apart from the port's: `::1` with port 80 becomes
  // `[::1]:80`.
  const std::string host = ip->find(':') != std::string::npos ? "[" + *ip + "]" : *ip;
  // With no port range given, port 0 lets the kernel pick one.
  if (ranges->empty()) c.addresses.push_back(host + ":0");
  // Both ends are included, so 8000 to 8002 gives three addresses. The counter is wider than the
  // 16-bit ports: a 16-bit one would wrap from 65535 to 0 and never leave a range that ends there.
  for (const auto& r : ranges->ranges())
    for (std::uint32_t p = r.first; p <= r.last; ++p) c.addresses.push_back(host + ":" + std::to_string(p));

  const auto kind = server_kind(type_text);
  if (!kind) return std::unexpected("inbound type " + type_text + " is not built yet");
  c.kind = *kind;
  // Null and the empty string count as not set; any other value, even false, refuses the listener.
  for (auto key : {"certificate", "private-key", "client-auth-type", "client-auth-cert", "ech-key"}) {
    const Node* v = lookup_option(entry, key);
    if (!v || v->is_null() || (v->is_string() && v->as_string().empty())) continue;
    return std::unexpected(std::string("inbound server-side TLS field `") + key +
                           "` not yet supported ([L-IIIG-INBOUND-TLS-DEFERRED]); vexa-tls is client-only");
  }
  if (const Node* v = lookup_option(entry, "reality-config");
      v && !v->is_null() && !(v->is_map() && v->entries().empty()))
    return std::unexpected("inbound `reality-config` not yet supported ([L-IIIG-INBOUND-TLS-DEFERRED])");
  auto users = parse_users(entry);
  if (!users) return std::unexpected(users.error());
  c.users = std::move(*users);
  // An HTTP listener's `udp` is not read at all, so even a malformed value there raises no error.
  if (c.kind != ServerKind::Http) {
    auto udp = option_bool(entry, "udp", true);
    if (!udp) return std::unexpected(udp.error());
    c.udp = *udp;
  }
  return c;
}

std::string ListenerConfig::render() const {
  std::string out;
  out.reserve(128);
  const std::pair<const char*, const std::string*> fields[] = {{"name", &name},           {"listen", &listen},
                                                               {"port", &port},           {"special_rules", &rule},
                                                               {"special_proxy", &proxy}, {"type", &type}};
  out += '{';
  for (const auto& [key, value] : fields) {
    json_string(out, key);
    out += ':';
    json_string(out, *value);
    out += ',';
  }
  json_string(out, "udp");
  out += udp ? ":true}" : ":false}";
  return out;
}

bool ListenerConfig::same_as(const ListenerConfig& other) const {
  return render() == other.render() && users == other.users;
}

std::string ListenerConfig::address_text() const {
  std::string out;
  for (const auto& a : addresses) {
    if (!out.empty()) out += ',';
    out += a;
  }
  return out;
}

// All or nothing: the first address that does not parse fails the whole list.
Result<std::vector<base::SocketAddr>> socket_addresses(const ListenerConfig& config) {
  std::vector<base::SocketAddr> out;
  for (const auto& a : config.addresses) {
    auto parsed = base::SocketAddr::parse(a);
    if (!parsed)
      return base::fail(base::BaseError::message("invalid listen address " + a + ": invalid socket address syntax"));
    out.push_back(*parsed);
  }
  return out;
}

}  // namespace vexa::inbound
